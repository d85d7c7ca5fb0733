#pragma once
// What the messaging benchmarks share: the account stand-in in this process
// on 127.0.0.1, accounts signed in on it by phone, and the peer they are
// measured beside, a bare Beast WebSocket client speaking the same frames.
// Any failure ends the program with a line naming it: a benchmark that cannot
// set up has nothing to measure.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/fs.hpp"
#include "morva/client/client.hpp"
#include "morva/client/signin.hpp"
#include "morva/proto/codec.hpp"
#include "morva/standin/server.hpp"

namespace bench_support {

namespace standin_net = boost::asio;
namespace standin_beast = boost::beast;

[[noreturn]] inline void give_up(const std::string& what) {
    std::fprintf(stderr, "benchmark set-up failed: %s\n", what.c_str());
    std::exit(1);
}

// The value of a messaging result that must have succeeded.
template <class T>
T needed(morva::client::Result<T> result) {
    if (!result) give_up(result.error().display());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

class StandinAccounts {
public:
    static constexpr const char* code = "424242";

    struct Session {
        std::string token;
        std::string account_id;
    };

    // `record_frames`: the stand-in keeps every frame it receives, so a
    // benchmark can have its peer ask exactly what ours asked.
    explicit StandinAccounts(bool record_frames = false) {
        auto made = base::PrivateTempDir::create();
        if (!made) give_up("no temporary folder");
        folder_.emplace(std::move(*made));
        auto started = morva::standin::Server::start({.database = folder_->path() / "standin.db",
                                                      .port = 0,
                                                      .service = {.fixed_code = code},
                                                      .record_frames = record_frames});
        if (!started) give_up(started.error().message);
        server_ = std::move(*started);
        url_ = "ws://127.0.0.1:" + std::to_string(server_->port()) + "/v0/ws";
    }

    // Signs this number in from one more desktop called `device`.
    Session sign_in(const std::string& phone, const std::string& device = "bench") const {
        namespace v0 = morva::proto::v0;
        standin_net::io_context io;
        auto work = standin_net::make_work_guard(io);
        std::jthread network([&] { io.run(); });
        auto signin = morva::client::signin::PhoneSignIn::create(io.get_executor(), {url_}, std::nullopt, {});
        if (!signin) give_up(signin.error().display());
        v0::Request::Kind ask_code;
        ask_code.set_request_code().phone = phone;
        if (!signin->call(ask_code, 1)) give_up("no code for " + phone);
        v0::Request::Kind verify;
        auto& ask = verify.set_verify_code();
        ask.phone = phone;
        ask.code = code;
        ask.device = v0::DeviceInfo{.kind = v0::DeviceKind::DEVICE_KIND_DESKTOP, .name = device, .platform = "linux"};
        auto answer = signin->call(verify, 1);
        if (!answer || !answer->signed_in()) give_up("no sign-in for " + phone);
        Session session{.token = answer->signed_in()->session_token,
                        .account_id = answer->signed_in()->account->account_id};
        signin = std::unexpected(morva::client::Error::closed());  // its connection goes before the network thread
        work.reset();
        return session;
    }

    morva::client::Config config(const Session& session) const {
        morva::client::Config config;
        config.hosts = {url_};
        config.auth.set_session().token = session.token;
        return config;
    }

    // A running client of this session, welcomed.
    morva::client::Started start(const Session& session) const {
        auto started = morva::client::Client::start(config(session), {});
        if (!started || !started->client->welcome()) give_up("the client did not connect");
        return std::move(*started);
    }

    morva::standin::Server& server() const { return *server_; }
    // The stand-in's database, for benchmarks that fill it directly.
    std::filesystem::path database() const { return folder_->path() / "standin.db"; }
    std::uint16_t port() const { return server_->port(); }
    const std::string& url() const { return url_; }

private:
    std::optional<base::PrivateTempDir> folder_;
    std::unique_ptr<morva::standin::Server> server_;
    std::string url_;
};

// The peer: Beast's synchronous WebSocket client on a connection of its own,
// plain or, given the root to trust, over TLS as every real service is.
class BareClient {
public:
    BareClient(std::uint16_t port, const std::string& token) {
        auto& socket = *socket_.emplace<Plain>(std::make_unique<PlainWs>(io_));
        open(socket, standin_beast::get_lowest_layer(socket), port, token);
    }
    BareClient(std::uint16_t port, const std::string& token, const std::string& root_pem) {
        tls_.add_certificate_authority(standin_net::buffer(root_pem));
        tls_.set_verify_mode(standin_net::ssl::verify_peer);
        auto& socket = *socket_.emplace<Secure>(std::make_unique<TlsWs>(io_, tls_));
        open(socket, standin_beast::get_lowest_layer(socket), port, token);
    }

    // Asks each in turn, as the load asked them; a refusal ends the benchmark.
    void ask_all(const std::vector<morva::proto::v0::Request::Kind>& asked) {
        for (const auto& kind : asked) {
            if (ask(kind).body.response()->kind.error()) give_up("the bare client was refused");
        }
    }

    // The answer to this request; pushes and other answers are passed over.
    morva::proto::v0::Frame ask(morva::proto::v0::Request::Kind kind) {
        morva::proto::v0::Frame frame;
        frame.req_id = ++last_id_;
        frame.body.set_request().kind = std::move(kind);
        write(frame);
        for (;;) {
            auto got = read();
            if (got.req_id == frame.req_id && got.body.response()) return got;
        }
    }

private:
    using PlainWs = standin_beast::websocket::stream<standin_beast::tcp_stream>;
    using TlsWs = standin_beast::websocket::stream<standin_beast::ssl_stream<standin_beast::tcp_stream>>;
    using Plain = std::unique_ptr<PlainWs>;
    using Secure = std::unique_ptr<TlsWs>;

    template <class Ws>
    void open(Ws& socket, standin_beast::tcp_stream& tcp, std::uint16_t port, const std::string& token) {
        tcp.connect(standin_net::ip::tcp::endpoint(standin_net::ip::address_v4::loopback(), port));
        tcp.socket().set_option(standin_net::ip::tcp::no_delay(true));  // as the client does
        if constexpr (std::is_same_v<Ws, TlsWs>) socket.next_layer().handshake(standin_net::ssl::stream_base::client);
        socket.handshake("127.0.0.1", "/v0/ws");
        socket.binary(true);
        morva::proto::v0::Frame hello;
        hello.body.set_hello().auth.set_session().token = token;
        write(hello);
        if (!read().body.welcome()) give_up("the bare client was not welcomed");
    }
    void write(const morva::proto::v0::Frame& frame) {
        const auto bytes = morva::proto::codec::encode_frame(frame);
        std::visit([&](auto& socket) { socket->write(standin_net::buffer(bytes)); }, socket_);
    }
    morva::proto::v0::Frame read() {
        buffer_.clear();
        std::visit([&](auto& socket) { socket->read(buffer_); }, socket_);
        const auto data = buffer_.cdata();
        auto decoded = morva::proto::codec::decode_frame({static_cast<const std::uint8_t*>(data.data()), data.size()});
        if (!decoded) give_up("the bare client read garbage");
        return std::move(decoded.value());
    }

    standin_net::io_context io_;
    standin_net::ssl::context tls_{standin_net::ssl::context::tls_client};
    std::variant<Plain, Secure> socket_;
    standin_beast::flat_buffer buffer_;
    std::uint64_t last_id_ = 0;
};

}  // namespace bench_support
