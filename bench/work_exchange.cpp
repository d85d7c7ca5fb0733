// The work sign-in's code exchange: one form POST to a token endpoint and its
// JSON answer read, ours (base's libcurl client) beside the curl program
// posting the same form with -d to the same stand-in endpoint on 127.0.0.1.
// Both sides pay for a new connection per exchange, as the sign-in does; the
// curl side also pays for starting a process, which is what a script doing
// the same work would pay.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "morva/client/work.hpp"
#include "ratio_reporter.hpp"
#include "velk_testing/https_server.hpp"

namespace {

namespace work = morva::client::work;

const std::string& token_answer() {
    static const std::string answer = nlohmann::json{
        {"id_token", std::string(900, 'x')},
        {"access_token", std::string(180, 'a')},
        {"refresh_token", std::string(100, 'r')},
        {"expires_in", 3599},
        {"token_type", "Bearer"}}.dump();
    return answer;
}

velk_testing::HttpsServer& endpoint() {
    static velk_testing::HttpsServer server([](const velk_testing::HttpsRequest&) {
        return velk_testing::HttpsReply{.headers = {{"Content-Type", "application/json"}}, .body = token_answer()};
    });
    return server;
}

const std::string& exchange_body() {
    static const std::string body = work::exchange_form("velk-dev", std::nullopt, "http://127.0.0.1:40000/back",
                                                        "code-4f1d2e", work::pkce().verifier);
    return body;
}

void Ours(benchmark::State& state) {
    const std::string url = endpoint().plain_url("/token");
    for (auto _ : state) {
        auto answered = work::exchange(url, exchange_body());
        if (!answered) state.SkipWithError(answered.error().c_str());
        benchmark::DoNotOptimize(answered);
    }
}

void CurlProgram(benchmark::State& state) {
    const base::process::Command command{.program = "/usr/bin/curl",
                                         .args = {"-s", "-H", "content-type: application/x-www-form-urlencoded", "-d",
                                                  exchange_body(), endpoint().plain_url("/token")}};
    for (auto _ : state) {
        auto output = base::process::run(command);
        if (!output || !output->success()) {
            state.SkipWithError("curl failed");
            break;
        }
        // The same reading of the answer as ours.
        const auto parsed = nlohmann::json::parse(output->stdout_data, nullptr, false);
        benchmark::DoNotOptimize(work::tokens_of(parsed));
    }
}

BENCHMARK(Ours)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(CurlProgram)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench_support::run_with_ratio(argc, argv, "Ours", "CurlProgram"); }
