// The local service bus under load, over a vault of 2,000 logins: one client's
// round trip on a kept-alive connection for /health, match and fill, then
// `wrk` with 50 concurrent connections for requests/s and tail latency of
// /health and /v1/vault/match.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "velk_terminal/service_bus/vault.hpp"

namespace {

namespace bus = velk_terminal::service_bus;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using drusk::manager::VaultManager;

const std::string token(64, 'f');
constexpr int logins = 2'000;
constexpr std::string_view master_password = "correct horse battery staple";

struct Fixture {
    bus::BusState state;
    std::string filled_id;
    std::optional<bus::ServiceBus> bus;

    Fixture() {
        base::log::init("warn");
        const drusk::crypto::ByteView password(reinterpret_cast<const std::uint8_t*>(master_password.data()),
                                               master_password.size());
        auto manager = VaultManager::open_in_memory({.kdf = {.m_kib = 8, .t_cost = 1, .p_lanes = 1}});
        if (!manager || !manager->init(password) || !manager->unlock(password)) std::abort();
        for (int i = 0; i < logins; ++i) {
            drusk::entries::Login login;
            login.name = fmt::format("site {}", i);
            login.username = "ada";
            login.password = "s3cret";
            login.urls = {fmt::format("https://site{}.example", i)};
            auto id = manager->add_login(login);
            if (!id) std::abort();
            if (i == logins / 2) filled_id = *id;
        }
        state.vault = std::make_shared<velk_terminal::SharedVault>(std::move(*manager));
        auto started = bus::ServiceBus::start(token, bus::build_router(bus::Router{}, bus::vault::routes(state)));
        if (!started) std::abort();
        bus.emplace(std::move(*started));
    }
};

Fixture& fixture() {
    static Fixture made;
    return made;
}

void round_trips(benchmark::State& state, http::verb method, std::string target, std::string body) {
    boost::asio::io_context context;
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), fixture().bus->port()));
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(bus::token_header, token);
    if (!body.empty()) request.set(http::field::content_type, "application/json");
    request.body() = std::move(body);
    request.prepare_payload();
    boost::beast::flat_buffer buffer;
    for (auto _ : state) {
        http::write(socket, request);
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        if (response.result_int() != 200) state.SkipWithError("not answered 200");
        benchmark::DoNotOptimize(response);
    }
}

void BM_Health(benchmark::State& state) {
    round_trips(state, http::verb::get, "/health", "");
}
BENCHMARK(BM_Health)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_MatchAmong2000(benchmark::State& state) {
    round_trips(state, http::verb::post, "/v1/vault/match", R"({"url":"https://site1000.example/login"})");
}
BENCHMARK(BM_MatchAmong2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FillAmong2000(benchmark::State& state) {
    round_trips(state, http::verb::post, "/v1/vault/fill",
                fmt::format(R"({{"id":"{}","url":"https://site1000.example/login"}})", fixture().filled_id));
}
BENCHMARK(BM_FillAmong2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void run_wrk(std::string_view path, std::optional<std::filesystem::path> script) {
    std::vector<std::string> args = {"-t4",       "-c50", "-d5s",
                                     "--latency", "-H",   std::string(bus::token_header) + ": " + token};
    if (script) {
        args.push_back("-s");
        args.push_back(script->string());
    }
    args.push_back(fmt::format("http://127.0.0.1:{}{}", fixture().bus->port(), path));
    auto output = base::process::run({.program = "/usr/bin/wrk", .args = args, .time_limit = std::chrono::seconds(30)});
    if (!output) {
        std::printf("wrk failed: %s\n", output.error().message.c_str());
        return;
    }
    std::printf("wrk, 50 connections, %.*s:\n%s\n", static_cast<int>(path.size()), path.data(),
                output->stdout_data.c_str());
}

void run_wrk_runs() {
    if (!std::filesystem::exists("/usr/bin/wrk")) {
        std::puts("wrk not installed: skipping the 50-connection runs");
        return;
    }
    auto folder = base::PrivateTempDir::create();
    if (!folder) return;
    const auto script = folder->path() / "match.lua";
    std::ofstream(script) << "wrk.method = \"POST\"\n"
                          << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                          << "wrk.body = '{\"url\":\"https://site1000.example/login\"}'\n";
    run_wrk("/health", std::nullopt);
    run_wrk("/v1/vault/match", script);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    run_wrk_runs();
    return 0;
}
