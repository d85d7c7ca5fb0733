// What a page call costs before its command starts: the origin guard's URL
// check, the exact-name lookup among 291 commands, reading one argument and
// settling the answer. Synchronous commands run inline, as on the GUI thread.

#include <string>

#include <benchmark/benchmark.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "command_calls.hpp"
#include "velk_terminal/core/origin_guard.hpp"
#include "velk_terminal/core/router.hpp"

namespace {

namespace router = velk_terminal::router;
namespace guard = velk_terminal::ipc_guard;

router::Call make_call(const std::string& command, const std::string& url, int& answered) {
    return router::Call{{"main", url},
                        command,
                        nlohmann::json{{"pubkey", "abc"}},
                        router::Responder([&answered](router::Answer) { ++answered; })};
}

void run_calls(benchmark::State& state, const std::string& command, const std::string& url) {
    base::log::init("error");  // the refusal's warning line would measure the terminal
    base::Runtime runtime(1);
    velk_bench::InlineShell shell;
    router::Router routes(runtime, shell);
    (void)routes.handle("vault_status", [](const router::Args& args) -> router::Answer {
        return args.required<std::string>("pubkey").value_or("");
    });
    const auto handler = guard::only_from_the_app(guard::OriginGuard(guard::AppOrigins{.served_port = 4242}),
                                                  routes.as_handler());
    int answered = 0;
    for (auto _ : state) {
        auto call = make_call(command, url, answered);
        benchmark::DoNotOptimize(handler(call));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SyncCommandFromTheApp(benchmark::State& state) {
    run_calls(state, "vault_status", "velk://localhost/index.html");
}
void BM_SyncCommandFromServedMode(benchmark::State& state) {
    run_calls(state, "vault_status", "http://127.0.0.1:4242/index.html");
}
void BM_UnknownNameFromTheApp(benchmark::State& state) {
    run_calls(state, "vault_statu", "velk://localhost/index.html");
}
void BM_RefusedPage(benchmark::State& state) { run_calls(state, "vault_status", "https://example.com/page"); }

}  // namespace

BENCHMARK(BM_SyncCommandFromTheApp);
BENCHMARK(BM_SyncCommandFromServedMode);
BENCHMARK(BM_UnknownNameFromTheApp);
BENCHMARK(BM_RefusedPage);

BENCHMARK_MAIN();
