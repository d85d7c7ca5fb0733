// How long a streamed piece of an added model server's answer takes from the
// server's write to its reader, over streams of 200 pieces 2 ms apart from
// the stand-in model server on loopback (with a key, as an added server has):
//   stream       socket::stream, our chat-completions client, in process
//   command      the whole ask_answer command with the server added (a real
//                velk.db and vault), measured at the emitted "ask-answer" event
//   curl         /usr/bin/curl -sN reading the same stand-in stream
// Each row's time is the mean delay per piece; the ratios compare ours with
// curl reading the stand-in directly.
//
// Also the wall time of one model_servers_here call, which probes its two
// addresses one after the other: with nothing listening at either (refused at
// once), and with a listener at each that takes the connection but never
// answers (each probe waits out its 600 ms limit).
//
// Run: build/bench/bench_added_answer

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/url.hpp"
#include "asking_doubles.hpp"
#include "command_calls.hpp"
#include "velk_terminal/commands/ask/answer.hpp"
#include "velk_terminal/commands/socket/endpoints.hpp"
#include "stream_timing.hpp"
#include "velk_testing/model_server.hpp"
#include "velk_testing/refusing_port.hpp"

namespace {

namespace ask = velk_terminal::commands::ask;
namespace socket = velk_terminal::commands::socket;
using base::sqlite::Connection;
using velk_bench::arrivals_from;
using velk_bench::Clock;
using velk_bench::pieces_per_stream;
using velk_bench::report;
using drusk::manager::VaultManager;
using velk_testing::ModelServer;

constexpr std::string_view key = "sk-bench-key";
constexpr std::string_view model = "qwen-plus";

ModelServer& stand_in() {
    static ModelServer server({std::string(model)});
    static const bool keyed = (server.set_key(std::string(key)), true);
    (void)keyed;
    return server;
}

std::string base_url() { return stand_in().url() + "/v1"; }

void BM_Stream(benchmark::State& state) {
    const socket::Endpoint endpoint{.id = "bench", .name = "Qwen", .base_url = base_url(), .model = std::string(model),
                                     .key_id = std::nullopt};
    for (auto _ : state) {
        velk_bench::script_a_stream(stand_in());
        std::vector<Clock::time_point> arrived;
        arrived.reserve(pieces_per_stream);
        socket::stream(
            endpoint, std::string(key), "go", {},
            [&](std::string_view, bool done) {
                if (!done) arrived.push_back(Clock::now());
            },
            {});
        report(state, velk_bench::mean_delay(stand_in(), arrived));
    }
}

// The "ask-answer" events of one turn as they come, with when each came.
class Arrivals {
public:
    void begin(std::string turn) {
        const std::lock_guard lock(lock_);
        turn_ = std::move(turn);
        arrived_.clear();
        done_ = false;
    }
    void note(const nlohmann::ordered_json& payload) {
        const auto now = Clock::now();
        const std::lock_guard lock(lock_);
        if (payload.value("turn", "") != turn_) return;
        if (payload.value("done", false)) {
            done_ = true;
            changed_.notify_all();
        } else {
            arrived_.push_back(now);
        }
    }
    // The turn's piece arrivals once its done event has come; what came in time otherwise.
    std::vector<Clock::time_point> wait_for_done() {
        std::unique_lock lock(lock_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; });
        return arrived_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::string turn_;
    std::vector<Clock::time_point> arrived_;
    bool done_ = false;
};

drusk::crypto::ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void BM_Command(benchmark::State& state) {
    auto folder = base::PrivateTempDir::create();
    if (!folder) return state.SkipWithError("no temp folder");
    const auto velk_db = folder->path() / "velk.db";

    // The key lives in the vault, as an added server's does.
    auto manager = VaultManager::open_in_memory({.kdf = {.m_kib = 8, .t_cost = 1, .p_lanes = 1}});
    if (!manager || !manager->init(bytes_of("correct horse battery staple"))) return state.SkipWithError("no vault");
    auto vault = std::make_shared<velk_terminal::SharedVault>(std::move(*manager));
    drusk::entries::Login login;
    login.name = "key";
    login.username = std::string(socket::key_username);
    login.password = std::string(key);
    login.urls = {base::Url::parse(base_url()).value().origin()};
    const auto key_id = vault->with([&](VaultManager& m) { return m.add_login(login); });
    if (!key_id || !*key_id) return state.SkipWithError("the key was not kept");

    auto db = Connection::open(velk_db, {});
    if (!db || !socket::ensure(*db)) return state.SkipWithError("no velk.db");
    const auto id = socket::add(*db, "Qwen", base_url(), model, **key_id, 1);
    if (!id) return state.SkipWithError(id.error().message.c_str());

    Arrivals arrivals;
    velk_bench::Commands commands;
    base::Runtime reports{1};
    const auto registered = ask::register_ask_commands(
        commands.router,
        {.app = nullptr,
         .mail = {},
         .korvex_db_path = [&] { return folder->path() / "korvex.db"; },
         .home = [] { return std::optional<std::filesystem::path>("/home/bench"); },
         .local = velk_bench::no_local_models(),
         .gate = velk_bench::no_team_file(),
         .emit = [&](std::string_view, const nlohmann::ordered_json& payload) { arrivals.note(payload); },
         .open_db = [velk_db] { return Connection::open(velk_db, {}); },
         .vault = vault,
         .reach = {},
         .signed_in = [] { return false; },
         .held = [] { return std::expected<std::shared_ptr<velk_terminal::velk_chat::account_link::live::Held>, std::string>(
                          std::unexpected(std::string("not signed in"))); },
         .team_in_force = [] { return false; },
         .runtime = &reports});
    if (!registered) return state.SkipWithError(registered.error().message.c_str());

    const std::string answerer = "endpoint:" + *id;
    std::size_t turns = 0;
    for (auto _ : state) {
        velk_bench::script_a_stream(stand_in());
        const std::string turn = fmt::format("t{}", ++turns);
        arrivals.begin(turn);
        const auto began = commands.call("ask_answer", {{"question", "go"},
                                                        {"facts", nlohmann::json::array()},
                                                        {"model", answerer},
                                                        {"turn", turn}});
        if (!began) return state.SkipWithError(began.error().c_str());
        report(state, velk_bench::mean_delay(stand_in(), arrivals.wait_for_done()));
    }
}

void BM_Curl(benchmark::State& state) {
    const std::string body = nlohmann::ordered_json{{"model", model},
                                                    {"stream", true},
                                                    {"messages", {{{"role", "user"}, {"content", "go"}}}}}
                                 .dump();
    for (auto _ : state) {
        velk_bench::script_a_stream(stand_in());
        auto curl = base::process::Child::spawn(
            {.program = "/usr/bin/curl",
             .args = {"-sN", "-H", "Content-Type: application/json", "-H", "Authorization: Bearer " + std::string(key),
                      "-d", body, base_url() + "/chat/completions"},
             .discard_stderr = true});
        if (!curl) return state.SkipWithError(curl.error().message.c_str());
        curl->close_stdin();
        report(state, velk_bench::mean_delay(stand_in(), arrivals_from(*curl, "\n\n", 0)));
    }
}

// A loopback listener that is never accepted from: the kernel completes the
// connection, the request is taken in, and no answer ever comes.
class SilentListener {
public:
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        (void)::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        (void)::listen(fd_, 128);
        (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

std::string v1_at(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }

void servers_here(benchmark::State& state, std::vector<std::pair<std::string, std::string>> here) {
    velk_bench::Commands commands;
    auto folder = base::PrivateTempDir::create();
    if (!folder) return state.SkipWithError("no temp folder");
    const auto velk_db = folder->path() / "velk.db";
    const auto registered = socket::register_endpoint_commands(
        commands.router, {.vault = nullptr,
                          .app = nullptr,
                          .open_db = [velk_db] { return Connection::open(velk_db, {}); },
                          .reach = {},
                          .here = std::move(here)});
    if (!registered) return state.SkipWithError(registered.error().message.c_str());
    for (auto _ : state) {
        const auto found = commands.call("model_servers_here");
        if (!found) return state.SkipWithError(found.error().c_str());
        if (!found->empty()) return state.SkipWithError("a server was found where none should be");
    }
}

void BM_ServersHereNothingListening(benchmark::State& state) {
    const velk_testing::RefusingPort first;
    const velk_testing::RefusingPort second;
    servers_here(state, {{"LM Studio", v1_at(first.port())}, {"llama.cpp / MLX", v1_at(second.port())}});
}

void BM_ServersHereSilentListeners(benchmark::State& state) {
    const SilentListener first;
    const SilentListener second;
    servers_here(state, {{"LM Studio", v1_at(first.port())}, {"llama.cpp / MLX", v1_at(second.port())}});
}

BENCHMARK(BM_Stream)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Command)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Curl)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServersHereNothingListening)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServersHereSilentListeners)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    base::log::init("error");  // a refused probe's log line would measure the terminal
    benchmark::Initialize(&argc, argv);
    velk_bench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double stream = reporter.stream_row("BM_Stream");
    const double command = reporter.stream_row("BM_Command");
    const double curl = reporter.stream_row("BM_Curl");
    if (curl > 0 && stream > 0) std::printf("delay per piece, stream / curl: %.2f\n", stream / curl);
    if (curl > 0 && command > 0) std::printf("delay per piece, ask_answer event / curl: %.2f\n", command / curl);
    benchmark::Shutdown();
    return 0;
}
