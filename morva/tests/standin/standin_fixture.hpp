#pragma once
// What the stand-in's tests share: a bare WebSocket client speaking the
// protocol through our codec, and a fixture that starts the stand-in on
// 127.0.0.1 port 0 with its database in a fresh folder and signs accounts in.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "morva/proto/codec.hpp"
#include "morva/standin/server.hpp"

namespace standin_testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace v0 = morva::proto::v0;
using Code = v0::Status::Code;
inline constexpr auto generous = std::chrono::seconds(30);
inline constexpr const char* test_code = "424242";

// A bare client: every read is bounded, so a missing frame fails the test.
class Wire {
public:
    // Throws when the connection or the upgrade fails or takes too long.
    explicit Wire(std::uint16_t port) : ws_(io_) {
        const net::ip::tcp::endpoint at(net::ip::address_v4::loopback(), port);
        auto& stream = beast::get_lowest_layer(ws_);
        stream.expires_after(generous);
        beast::error_code error;
        stream.async_connect(at, [&](beast::error_code result) {
            if (result)
                error = result;
            else
                ws_.async_handshake("127.0.0.1", "/v0/ws", [&](beast::error_code shaken) { error = shaken; });
        });
        io_.run();
        if (error) throw beast::system_error(error);
        ws_.binary(true);
    }
    // A failed write shows as the next read's end of the connection.
    void send(const v0::Frame& frame) {
        beast::error_code ignored;
        ws_.write(net::buffer(morva::proto::codec::encode_frame(frame)), ignored);
    }
    void send_raw(const std::vector<std::uint8_t>& bytes) { ws_.write(net::buffer(bytes)); }
    // The next frame, or none when the connection ended.
    std::optional<v0::Frame> read() {
        // Asynchronous, since only asynchronous reads honour the stream's deadline.
        beast::get_lowest_layer(ws_).expires_after(generous);
        beast::flat_buffer buffer;
        beast::error_code error;
        ws_.async_read(buffer, [&error](beast::error_code result, std::size_t) { error = result; });
        io_.restart();
        io_.run();
        if (error) return std::nullopt;
        auto data = buffer.cdata();
        auto frame = morva::proto::codec::decode_frame({static_cast<const std::uint8_t*>(data.data()), data.size()});
        if (!frame) return std::nullopt;
        return frame.value();
    }
    // The answer to `request`, skipping pushes.
    v0::Response ask(v0::Request request) {
        v0::Frame frame;
        frame.req_id = ++last_id_;
        frame.body.set_request(std::move(request));
        send(frame);
        for (;;) {
            auto got = read();
            if (!got) return {};
            if (got->req_id == frame.req_id && got->body.response()) return *got->body.response();
        }
    }
    std::optional<v0::Push> next_push() {
        for (;;) {
            auto got = read();
            if (!got) return std::nullopt;
            if (got->body.push()) return *got->body.push();
        }
    }

private:
    net::io_context io_;
    beast::websocket::stream<beast::tcp_stream> ws_;
    std::uint64_t last_id_ = 0;
};

// The refusal's code; CODE_UNSPECIFIED for an answer that is not a refusal.
inline Code refusal_code(const v0::Response& answer) {
    return answer.kind.error() ? answer.kind.error()->code : Code::CODE_UNSPECIFIED;
}
inline v0::Frame hello_with(v0::Hello::Auth auth) {
    v0::Frame frame;
    frame.body.set_hello().auth = std::move(auth);
    return frame;
}
inline v0::Frame anonymous_hello() {
    v0::Hello::Auth auth;
    auth.set_anonymous();
    return hello_with(auth);
}
inline v0::Frame session_hello(const std::string& token) {
    v0::Hello::Auth auth;
    auth.set_session().token = token;
    return hello_with(auth);
}

class StandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() / ("standin-" + base::uuid_v4_simple());
        std::filesystem::create_directories(folder_);
        restart();
    }
    void TearDown() override {
        server_.reset();
        std::filesystem::remove_all(folder_);
    }
    void restart() {
        server_.reset();
        auto started = morva::standin::Server::start(
            {.database = folder_ / "standin.db", .port = 0, .service = service_, .record_frames = true});
        ASSERT_TRUE(started) << started.error().message;
        server_ = std::move(*started);
    }
    // On the fixture's server, or the one at `port` when that is not 0.
    std::unique_ptr<Wire> greeted(const v0::Frame& hello, v0::Welcome* welcome = nullptr, std::uint16_t port = 0) {
        auto wire = std::make_unique<Wire>(port != 0 ? port : server_->port());
        wire->send(hello);
        auto answer = wire->read();
        EXPECT_TRUE(answer && answer->body.welcome());
        if (welcome && answer && answer->body.welcome()) *welcome = *answer->body.welcome();
        return wire;
    }
    // RequestCode then VerifyCode with the test code, on a new anonymous connection.
    v0::Response verify(const std::string& phone, std::uint16_t port = 0) {
        auto wire = greeted(anonymous_hello(), nullptr, port);
        v0::Request code;
        code.kind.set_request_code().phone = phone;
        EXPECT_TRUE(wire->ask(code).kind.code_sent());
        v0::Request verify;
        auto& ask = verify.kind.set_verify_code();
        ask.phone = phone;
        ask.code = test_code;
        ask.device = v0::DeviceInfo{.kind = v0::DeviceKind::DEVICE_KIND_DESKTOP, .name = "desk", .platform = "linux"};
        return wire->ask(verify);
    }
    // Signs a new device in by phone; answers the session token and account id.
    std::pair<std::string, std::string> sign_in(const std::string& phone, std::uint16_t port = 0) {
        auto answer = verify(phone, port);
        const auto* done = answer.kind.signed_in();
        EXPECT_TRUE(done);
        if (!done) return {};
        return {done->session_token, done->account->account_id};
    }

    std::filesystem::path folder_;
    morva::standin::ServiceOptions service_{.fixed_code = test_code};
    std::unique_ptr<morva::standin::Server> server_;
};

}  // namespace standin_testing
