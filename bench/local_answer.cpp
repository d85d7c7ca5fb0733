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
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/process.hpp"
#include "velk_terminal/core/ollama.hpp"
#include "velk_terminal/service_bus/bus.hpp"
#include "velk_terminal/service_bus/llm.hpp"
#include "stream_timing.hpp"
#include "velk_testing/model_server.hpp"

namespace {

namespace ollama = velk_terminal::ollama;
namespace bus = velk_terminal::service_bus;
using velk_bench::arrivals_from;
using velk_bench::Clock;
using velk_bench::pieces_per_stream;
using velk_bench::report;
using velk_testing::ModelServer;
using velk_testing::ModelTurn;

const std::string token(64, 'b');

ModelServer& stand_in() {
    static ModelServer server;
    return server;
}

void BM_Client(benchmark::State& state) {
    const ollama::Client client(ollama::server_address(stand_in().url()).value());
    const std::string request = ollama::generation_request("deepseek-r1:8b", "go", ollama::Delivery::streamed).value();
    for (auto _ : state) {
        velk_bench::script_a_stream(stand_in());
        std::vector<Clock::time_point> arrived;
        arrived.reserve(pieces_per_stream);
        (void)client.generate_stream(request, {.on_item = [&](ollama::Item item) {
                                         if (item && !item->done) arrived.push_back(Clock::now());
                                         return ollama::Next::go_on;
                                     }});
        report(state, velk_bench::mean_delay(stand_in(), arrived));
    }
}

void BM_Curl(benchmark::State& state) {
    for (auto _ : state) {
        velk_bench::script_a_stream(stand_in());
        auto curl = base::process::Child::spawn(
            {.program = "/usr/bin/curl",
             .args = {"-sN", "-H", "Content-Type: application/json", "-d", R"({"model":"deepseek-r1:8b","prompt":"go"})",
                      stand_in().url() + "/api/generate"},
             .discard_stderr = true});
        if (!curl) return state.SkipWithError(curl.error().message.c_str());
        curl->close_stdin();
        report(state, velk_bench::mean_delay(stand_in(), arrivals_from(*curl, "\n", 0)));
    }
}

void BM_Route(benchmark::State& state) {
    auto started = bus::ServiceBus::start(
        token, bus::build_router(bus::Router{}, bus::Router{},
                                 bus::llm::routes({.server = ollama::server_address(stand_in().url()).value()})));
    if (!started) return state.SkipWithError(started.error().message.c_str());
    const std::string url = "http://127.0.0.1:" + std::to_string(started->port()) + "/v1/chat/completions";
    for (auto _ : state) {
        velk_bench::script_a_stream(stand_in());
        auto curl = base::process::Child::spawn(
            {.program = "/usr/bin/curl",
             .args = {"-sN", "-H", "Content-Type: application/json", "-H", "x-velk-token: " + token, "-d",
                      R"({"model":"deepseek-r1:8b","stream":true,"messages":[{"role":"user","content":"go"}]})", url},
             .discard_stderr = true});
        if (!curl) return state.SkipWithError(curl.error().message.c_str());
        curl->close_stdin();
        // The opening event comes before any piece.
        report(state, velk_bench::mean_delay(stand_in(), arrivals_from(*curl, "\n\n", 1)));
    }
}

BENCHMARK(BM_Client)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Curl)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Route)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    velk_bench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double client = reporter.stream_row("BM_Client");
    const double curl = reporter.stream_row("BM_Curl");
    const double route = reporter.stream_row("BM_Route");
    if (curl > 0 && client > 0) std::printf("delay per piece, client / curl: %.2f\n", client / curl);
    if (curl > 0 && route > 0) std::printf("delay per piece, bus route via curl / curl direct: %.2f\n", route / curl);
    benchmark::Shutdown();
    return 0;
}
