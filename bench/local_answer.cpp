// How long a streamed piece of a local answer takes from the model server's
// write to its reader, over streams of 200 pieces 2 ms apart from the
// stand-in model server on loopback:
//   client       our model server client (generate_stream), in process
//   curl         /usr/bin/curl -sN reading the same stand-in stream
//   route        curl -sN reading the bus's chat route, which streams the
//                stand-in through our client as server-sent events
// Each row's time is the mean delay per piece; the ratios compare ours with
// curl reading the stand-in directly.
//
// Run: build/bench/bench_local_answer

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/process.hpp"
#include "velk_terminal/ollama.hpp"
#include "velk_terminal/service_bus/bus.hpp"
#include "velk_terminal/service_bus/llm.hpp"
#include "velk_testing/model_server.hpp"

namespace {

namespace ollama = velk_terminal::ollama;
namespace bus = velk_terminal::service_bus;
using Clock = std::chrono::steady_clock;
using velk_testing::ModelServer;
using velk_testing::ModelTurn;

constexpr std::size_t pieces_per_stream = 200;
constexpr std::chrono::milliseconds gap{2};
const std::string token(64, 'b');

ModelServer& stand_in() {
    static ModelServer server;
    return server;
}

void script_a_stream() {
    stand_in().script({.pieces = std::vector<std::string>(pieces_per_stream, "tok "), .piece_delay = gap});
}

// The mean delay of the last stream's pieces, matched in order with the
// times they reached the reader.
double mean_delay(const std::vector<Clock::time_point>& arrived) {
    const auto written = stand_in().piece_times();
    if (arrived.size() < pieces_per_stream || written.size() < pieces_per_stream) return 0;
    const auto first = written.end() - static_cast<std::ptrdiff_t>(pieces_per_stream);
    double total = 0;
    for (std::size_t i = 0; i < pieces_per_stream; ++i) {
        total += std::chrono::duration<double>(arrived[i] - first[static_cast<std::ptrdiff_t>(i)]).count();
    }
    return total / pieces_per_stream;
}

// Reads the child's output as it comes and notes when each piece ended:
// every `delimiter` after the first `skip` ones.
std::vector<Clock::time_point> arrivals_from(base::process::Child& child, std::string_view delimiter, std::size_t skip) {
    std::vector<Clock::time_point> arrived;
    std::string pending;
    std::size_t seen = 0;
    char buffer[65536];
    for (;;) {
        pollfd wait{child.stdout_fd(), POLLIN, 0};
        if (::poll(&wait, 1, 10000) <= 0) break;
        const ssize_t n = ::read(child.stdout_fd(), buffer, sizeof buffer);
        if (n <= 0) break;
        const auto now = Clock::now();
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto at = pending.find(delimiter); at != std::string::npos; at = pending.find(delimiter)) {
            if (seen++ >= skip && arrived.size() < pieces_per_stream) arrived.push_back(now);
            pending.erase(0, at + delimiter.size());
        }
    }
    (void)child.wait();
    return arrived;
}

void report(benchmark::State& state, double delay) {
    if (delay <= 0) {
        state.SkipWithError("the stream did not arrive whole");
        return;
    }
    state.SetIterationTime(delay);
}

void BM_Client(benchmark::State& state) {
    const ollama::Client client(ollama::server_address(stand_in().url()).value());
    const std::string request = ollama::generation_request("deepseek-r1:8b", "go", ollama::Delivery::streamed).value();
    for (auto _ : state) {
        script_a_stream();
        std::vector<Clock::time_point> arrived;
        arrived.reserve(pieces_per_stream);
        (void)client.generate_stream(request, {.on_item = [&](ollama::Item item) {
                                         if (item && !item->done) arrived.push_back(Clock::now());
                                         return ollama::Next::go_on;
                                     }});
        report(state, mean_delay(arrived));
    }
}

void BM_Curl(benchmark::State& state) {
    for (auto _ : state) {
        script_a_stream();
        auto curl = base::process::Child::spawn(
            {.program = "/usr/bin/curl",
             .args = {"-sN", "-H", "Content-Type: application/json", "-d", R"({"model":"deepseek-r1:8b","prompt":"go"})",
                      stand_in().url() + "/api/generate"},
             .discard_stderr = true});
        if (!curl) return state.SkipWithError(curl.error().message.c_str());
        curl->close_stdin();
        report(state, mean_delay(arrivals_from(*curl, "\n", 0)));
    }
}

void BM_Route(benchmark::State& state) {
    auto started = bus::ServiceBus::start(
        token, bus::build_router(bus::Router{}, bus::Router{},
                                 bus::llm::routes({.server = ollama::server_address(stand_in().url()).value()})));
    if (!started) return state.SkipWithError(started.error().message.c_str());
    const std::string url = "http://127.0.0.1:" + std::to_string(started->port()) + "/v1/chat/completions";
    for (auto _ : state) {
        script_a_stream();
        auto curl = base::process::Child::spawn(
            {.program = "/usr/bin/curl",
             .args = {"-sN", "-H", "Content-Type: application/json", "-H", "x-velk-token: " + token, "-d",
                      R"({"model":"deepseek-r1:8b","stream":true,"messages":[{"role":"user","content":"go"}]})", url},
             .discard_stderr = true});
        if (!curl) return state.SkipWithError(curl.error().message.c_str());
        curl->close_stdin();
        // The opening event comes before any piece.
        report(state, mean_delay(arrivals_from(*curl, "\n\n", 1)));
    }
}

BENCHMARK(BM_Client)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Curl)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Route)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

// Keeps each row's time for the ratios printed after the table.
class KeepingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto time_of = [&](const char* name) {
        const auto found = reporter.times.find(std::string(name) + "/iterations:5/manual_time");
        return found == reporter.times.end() ? 0.0 : found->second;
    };
    const double client = time_of("BM_Client");
    const double curl = time_of("BM_Curl");
    const double route = time_of("BM_Route");
    if (curl > 0 && client > 0) std::printf("delay per piece, client / curl: %.2f\n", client / curl);
    if (curl > 0 && route > 0) std::printf("delay per piece, bus route via curl / curl direct: %.2f\n", route / curl);
    benchmark::Shutdown();
    return 0;
}
