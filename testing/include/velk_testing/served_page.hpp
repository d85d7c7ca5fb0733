#pragma once
// A page of the served mode without a browser: a raw WebSocket client that
// speaks the documented wire format, for tests that drive a running core.

#include <sys/socket.h>

#include <expected>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace velk_testing {

// A raw WebSocket page: no browser, the wire format as documented.
class Page {
public:
    boost::beast::error_code connect(std::uint16_t port, const std::string& origin, const std::string& host) {
        boost::beast::error_code ec;
        ws_.next_layer().connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
        if (ec) return ec;
        // A read that waits longer than this fails the test instead of hanging it.
        const timeval timeout{5, 0};
        setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ws_.set_option(boost::beast::websocket::stream_base::decorator([origin](boost::beast::websocket::request_type& request) {
            if (!origin.empty()) request.set(boost::beast::http::field::origin, origin);
        }));
        ws_.handshake(host, "/ipc", ec);
        return ec;
    }

    // A failed write shows up as the next receive's error.
    void send(const nlohmann::ordered_json& frame) {
        boost::beast::error_code ignored;
        ws_.write(boost::asio::buffer(frame.dump()), ignored);
    }

    // Text sent as it is, for frames no JSON value would dump to.
    void send_text(std::string_view text) {
        boost::beast::error_code ignored;
        ws_.write(boost::asio::buffer(text.data(), text.size()), ignored);
    }

    // The next frame, or the read error (closed, timed out).
    std::expected<nlohmann::ordered_json, boost::beast::error_code> receive() {
        boost::beast::flat_buffer buffer;
        boost::beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return std::unexpected(ec);
        return nlohmann::ordered_json::parse(boost::beast::buffers_to_string(buffer.data()));
    }

    // The next frame, or {"read_error": ...} naming why there was none.
    nlohmann::ordered_json next() {
        auto frame = receive();
        return frame ? *frame : nlohmann::ordered_json{{"read_error", frame.error().message()}};
    }

    boost::beast::websocket::close_reason close_reason() const { return ws_.reason(); }

private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
};


}  // namespace velk_testing
