// What loading an account's 50 devices as rows costs through the messaging
// client (one ListDevices round trip to the stand-in on 127.0.0.1, then the
// rows worded), beside a bare Beast WebSocket client sending the same
// request on its own connection and decoding the answer.

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "base/fs.hpp"
#include "base/time.hpp"
#include "morva/client/client.hpp"
#include "morva/client/signin.hpp"
#include "morva/proto/codec.hpp"
#include "morva/standin/server.hpp"
#include "ratio_reporter.hpp"
#include "velk_terminal/velk_chat/devices.hpp"

namespace {

namespace v0 = morva::proto::v0;
namespace devices = velk_terminal::velk_chat::devices;
namespace net = boost::asio;
namespace beast = boost::beast;

constexpr const char* fixed_code = "424242";
constexpr const char* phone = "+447700900777";
constexpr int device_count = 50;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_chat_devices: %s\n", what.c_str());
    std::exit(1);
}

// One stand-in and one account signed in on 50 computers.
struct Service {
    Service() {
        auto made = base::PrivateTempDir::create();
        if (!made) fail("no temporary folder");
        folder.emplace(std::move(*made));
        auto started = morva::standin::Server::start(
            {.database = folder->path() / "standin.db", .port = 0, .service = {.fixed_code = fixed_code}});
        if (!started) fail(started.error().message);
        server = std::move(*started);
        url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/v0/ws";
        for (int i = 0; i < device_count; ++i) token = sign_in(i);
    }

    std::string sign_in(int i) const {
        net::io_context io;
        auto work = net::make_work_guard(io);
        std::jthread network([&] { io.run(); });
        auto signin = morva::client::signin::PhoneSignIn::create(io.get_executor(), {url}, std::nullopt, {});
        if (!signin) fail(signin.error().display());
        v0::Request::Kind code;
        code.set_request_code().phone = phone;
        if (!signin->call(code, 1)) fail("no code");
        v0::Request::Kind verify;
        auto& ask = verify.set_verify_code();
        ask.phone = phone;
        ask.code = fixed_code;
        ask.device = v0::DeviceInfo{
            .kind = v0::DeviceKind::DEVICE_KIND_DESKTOP, .name = "desk " + std::to_string(i), .platform = "linux"};
        auto answer = signin->call(verify, 1);
        if (!answer || !answer->signed_in()) fail("no sign-in");
        std::string session = answer->signed_in()->session_token;
        signin = std::unexpected(morva::client::Error::closed());  // its connection goes before the network thread
        work.reset();
        return session;
    }

    std::optional<base::PrivateTempDir> folder;
    std::unique_ptr<morva::standin::Server> server;
    std::string url, token;
};

Service& service() {
    static Service the_service;
    return the_service;
}

void DevicesLoad(benchmark::State& state) {
    morva::client::Config config;
    config.hosts = {service().url};
    config.auth.set_session().token = service().token;
    auto started = morva::client::Client::start(std::move(config), {});
    if (!started || !started->client->welcome()) fail("the client did not connect");
    for (auto _ : state) {
        auto rows = devices::load(*started->client, base::unix_millis());
        if (!rows || rows->size() != device_count) fail("the rows did not load");
        benchmark::DoNotOptimize(rows);
    }
}

// The peer: Beast's synchronous WebSocket client asking the same.
void BareBeastListDevices(benchmark::State& state) {
    net::io_context io;
    beast::websocket::stream<beast::tcp_stream> socket(io);
    beast::get_lowest_layer(socket).connect(
        net::ip::tcp::endpoint(net::ip::address_v4::loopback(), service().server->port()));
    beast::get_lowest_layer(socket).socket().set_option(net::ip::tcp::no_delay(true));  // as the client does
    socket.handshake("127.0.0.1", "/v0/ws");
    socket.binary(true);
    beast::flat_buffer buffer;
    // Writes the frame and reads up to its answer; pushes between are passed over.
    const auto exchange = [&](const v0::Frame& frame) {
        socket.write(net::buffer(morva::proto::codec::encode_frame(frame)));
        for (;;) {
            buffer.clear();
            socket.read(buffer);
            const auto data = buffer.cdata();
            auto decoded =
                morva::proto::codec::decode_frame({static_cast<const std::uint8_t*>(data.data()), data.size()});
            if (!decoded) fail("the bare client read garbage");
            if (!decoded.value().body.push()) return std::move(decoded.value());
        }
    };
    v0::Frame hello;
    hello.body.set_hello().auth.set_session().token = service().token;
    if (!exchange(hello).body.welcome()) fail("the bare client was not welcomed");
    std::uint64_t req_id = 0;
    for (auto _ : state) {
        v0::Frame ask;
        ask.req_id = ++req_id;
        ask.body.set_request().kind.set_list_devices();
        auto answer = exchange(ask);
        const auto* response = answer.body.response();
        if (!response || !response->kind.devices() || response->kind.devices()->devices.size() != device_count)
            fail("the bare client got no device list");
        benchmark::DoNotOptimize(answer);
    }
}

BENCHMARK(DevicesLoad)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BareBeastListDevices)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench_support::run_with_ratio(argc, argv, "DevicesLoad", "BareBeastListDevices");
}
