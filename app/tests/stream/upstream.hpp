#pragma once
// A media server on 127.0.0.1 port 0 for the HLS proxy's tests. It records
// every request's target and headers and answers by path:
//   /p/index.m3u8  a playlist (as application/vnd.apple.mpegurl)
//   /seg.ts        3 MB of bytes, honouring "bytes=a-b"
//   /ignore        the same 3 MB as a 200, whatever the Range
//   /hop/N         a redirect to /hop/N-1; /hop/0 is /seg.ts
//   /private       a redirect to http://10.0.0.1/x
//   /stall         the head, then nothing until the server goes
// Dropping it stops it and ends every connection.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "base/ascii.hpp"

namespace velk_testing {

class MediaUpstream {
public:
    struct Seen {
        std::string target;
        std::map<std::string, std::string> headers;  // names lower-cased
    };

    static constexpr std::size_t segment_bytes = 3'000'000;

    MediaUpstream() {
        for (std::size_t i = 0; i < segment_bytes; ++i) segment_[i] = static_cast<char>('a' + i % 26);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~MediaUpstream() {
        stopping_ = true;
        boost::system::error_code ignored;
        // A blocked accept does not wake when the socket closes: knock once.
        tcp::socket knock(io_);
        knock.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
        acceptor_.close(ignored);
        {
            const std::lock_guard lock(mutex_);
            for (auto& socket : open_) socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        }
        for (std::thread& worker : workers_) worker.join();
    }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
    }
    std::vector<Seen> seen() const {
        const std::lock_guard lock(mutex_);
        return seen_;
    }
    const std::string& segment() const { return segment_; }

    static constexpr std::string_view playlist =
        "#EXTM3U\r\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\",IV=0x1\n  #EXTINF:4.0,  \nseg1.ts\n   \n"
        "https://cdn.example/abs.ts\n";

private:
    using tcp = boost::asio::ip::tcp;

    void accept_loop() {
        while (!stopping_) {
            auto socket = std::make_shared<tcp::socket>(io_);
            boost::system::error_code error;
            acceptor_.accept(*socket, error);
            if (error || stopping_) return;
            const std::lock_guard lock(mutex_);
            open_.push_back(socket);
            workers_.emplace_back([this, socket] { serve(*socket); });
        }
    }

    void serve(tcp::socket& socket) {
        namespace http = boost::beast::http;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        boost::system::error_code error;
        http::read(socket, buffer, request, error);
        if (error) return;
        Seen seen{std::string(request.target()), {}};
        for (const auto& field : request)
            seen.headers[base::ascii_lower(field.name_string())] = std::string(field.value());
        {
            const std::lock_guard lock(mutex_);
            seen_.push_back(seen);
        }
        const std::string target = seen.target;
        http::response<http::string_body> response{http::status::ok, 11};
        if (target == "/p/index.m3u8") {
            response.set(http::field::content_type, "application/vnd.apple.mpegurl");
            response.body() = std::string(playlist);
        } else if (target == "/seg.ts" || target == "/hop/0") {
            std::size_t first = 0, last = segment_bytes - 1;
            if (std::sscanf(seen.headers["range"].c_str(), "bytes=%zu-%zu", &first, &last) >= 1) {
                last = std::min(last, segment_bytes - 1);
                response.result(http::status::partial_content);
                response.set(http::field::content_range, "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                             "/" + std::to_string(segment_bytes));
            }
            response.set(http::field::content_type, "video/mp2t");
            response.body() = segment_.substr(first, last - first + 1);
        } else if (target == "/ignore") {
            response.set(http::field::content_type, "video/mp2t");
            response.body() = segment_;
        } else if (target.starts_with("/hop/")) {
            response.result(http::status::found);
            response.set(http::field::location, "/hop/" + std::to_string(std::stoi(target.substr(5)) - 1));
        } else if (target == "/private") {
            response.result(http::status::found);
            response.set(http::field::location, "http://10.0.0.1/x");
        } else if (target == "/stall") {
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
            boost::asio::write(socket, boost::asio::buffer(head), error);
            char byte = 0;
            socket.read_some(boost::asio::buffer(&byte, 1), error);  // until the client or the server goes
            return;
        } else {
            response.result(http::status::not_found);
        }
        response.prepare_payload();
        http::write(socket, response, error);
        socket.shutdown(tcp::socket::shutdown_both, error);
    }

    boost::asio::io_context io_;
    tcp::acceptor acceptor_{io_, {boost::asio::ip::address_v4::loopback(), 0}};
    std::string segment_ = std::string(segment_bytes, '\0');
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::vector<std::shared_ptr<tcp::socket>> open_;
    std::vector<std::thread> workers_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace velk_testing
