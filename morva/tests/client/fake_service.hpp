#pragma once
// A stand-in messaging service on 127.0.0.1 port 0 for the client's tests: it
// accepts one WebSocket connection (plain, or TLS with a certificate made by
// the test) and runs the test's script against it on its own thread, with
// blocking calls bounded by a socket timeout.

#include <chrono>
#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <sys/socket.h>

#include "morva/client/connection.hpp"
#include "morva/proto/codec.hpp"

namespace morva::client::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace v0 = proto::v0;

// The service's end of one connection.
class Peer {
public:
    virtual ~Peer() = default;
    // The next data message decoded, or none when the client went away.
    virtual std::optional<v0::Frame> read_frame() = 0;
    virtual void send_bytes(const std::vector<std::uint8_t>& bytes) = 0;
    virtual void send_text(const std::string& text) = 0;
    virtual void send_ping() = 0;
    virtual void close() = 0;

    void send(const v0::Frame& frame) { send_bytes(proto::codec::encode_frame(frame)); }

    // Reads the Hello and answers with a Welcome naming `principal`.
    std::optional<v0::Hello> greet(const std::string& principal = "account-1") {
        auto hello = read_frame();
        if (!hello || !hello->body.hello()) return std::nullopt;
        v0::Frame welcome;
        welcome.body.set_welcome().principal_id = principal;
        send(welcome);
        return *hello->body.hello();
    }
};

template <class Ws>
class PeerOver : public Peer {
public:
    explicit PeerOver(Ws& ws) : ws_(ws) {}
    std::optional<v0::Frame> read_frame() override {
        for (;;) {
            beast::flat_buffer buffer;
            beast::error_code ec;
            ws_.read(buffer, ec);
            if (ec) return std::nullopt;
            if (ws_.got_text()) continue;
            auto data = buffer.cdata();
            auto frame = proto::codec::decode_frame({static_cast<const std::uint8_t*>(data.data()), data.size()});
            if (!frame) return std::nullopt;
            return frame.value();
        }
    }
    void send_bytes(const std::vector<std::uint8_t>& bytes) override {
        beast::error_code ec;
        ws_.binary(true);
        ws_.write(net::buffer(bytes), ec);
    }
    void send_text(const std::string& text) override {
        beast::error_code ec;
        ws_.text(true);
        ws_.write(net::buffer(text), ec);
    }
    void send_ping() override {
        beast::error_code ec;
        ws_.ping({}, ec);
    }
    void close() override {
        beast::error_code ec;
        ws_.close(websocket::close_code::normal, ec);
    }

private:
    Ws& ws_;
};

class FakeService {
public:
    using Script = std::function<void(Peer&)>;

    // `tls`, when given, must outlive the service.
    explicit FakeService(Script script, net::ssl::context* tls = nullptr)
        : acceptor_(context_, {net::ip::make_address("127.0.0.1"), 0}), tls_(tls) {
        thread_ = std::thread([this, script = std::move(script)] { serve(script); });
    }
    ~FakeService() {
        if (!accepted_) {
            // Nobody came: knock once so the blocking accept returns.
            net::ip::tcp::socket knock(context_);
            beast::error_code ec;
            knock.connect(acceptor_.local_endpoint(), ec);
        }
        thread_.join();
    }

    std::string url(const std::string& scheme = "ws") const {
        return scheme + "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v0/ws";
    }

private:
    void serve(const Script& script) {
        beast::error_code ec;
        net::ip::tcp::socket socket(context_);
        acceptor_.accept(socket, ec);
        accepted_ = true;
        if (ec) return;
        // Every blocking call gives up after a while, so a broken client
        // cannot hang the test.
        const timeval limit{30, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (tls_) {
            websocket::stream<beast::ssl_stream<net::ip::tcp::socket>> ws(std::move(socket), *tls_);
            ws.next_layer().handshake(net::ssl::stream_base::server, ec);
            if (ec) return;
            run(ws, script);
        } else {
            websocket::stream<net::ip::tcp::socket> ws(std::move(socket));
            run(ws, script);
        }
    }

    template <class Ws>
    static void run(Ws& ws, const Script& script) {
        beast::error_code ec;
        ws.read_message_max(8 * 1024 * 1024);
        ws.accept(ec);
        if (ec) return;
        PeerOver<Ws> peer(ws);
        script(peer);
    }

    net::io_context context_;
    net::ip::tcp::acceptor acceptor_;
    net::ssl::context* tls_;
    std::atomic<bool> accepted_{false};
    std::thread thread_;
};

// Runs client coroutines on a thread of their own.
class ClientLoop {
public:
    // `lent`: threads that ask may run the loop themselves, as in the client.
    explicit ClientLoop(bool lent = true)
        : work_(net::make_work_guard(context_)),
          runner_(lent ? &net::use_service<connection::Runner>(context_) : nullptr),
          thread_([this] {
              if (runner_) {
                  runner_->serve();
              } else {
                  context_.run();
              }
          }) {}
    ~ClientLoop() {
        work_.reset();
        if (runner_) runner_->stop();
        context_.stop();
        thread_.join();
    }
    net::any_io_executor executor() { return context_.get_executor(); }

    // Runs `coroutine` to its end, waiting at most a generous bound.
    template <class T>
    T run(net::awaitable<T> coroutine) {
        // co_spawn's future wants a default-constructible value.
        auto wrapped = [](net::awaitable<T> inner) -> net::awaitable<std::optional<T>> {
            co_return co_await std::move(inner);
        };
        auto future = net::co_spawn(context_, wrapped(std::move(coroutine)), net::use_future);
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            throw std::runtime_error("the client did not finish in time");
        }
        return std::move(*future.get());
    }

private:
    net::io_context context_;
    net::executor_work_guard<net::io_context::executor_type> work_;
    connection::Runner* runner_;
    std::thread thread_;
};

}  // namespace morva::client::testing
