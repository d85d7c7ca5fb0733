// The embedding pass's own cost per file beyond the model's: 200 short text
// files embedded again (a redo pass: selection, normalising, chunking, the
// vectors' checks, the writes and the kind step's reads), beside the same
// texts and passages sent straight to the same fixture meaning model.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "korvex/embed/service.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/onnx_models.hpp"

namespace {

namespace vs = korvex::vector::service;
using velk_testing::ok;

constexpr int files = 200;

std::string text_of(int i) { return "the quarterly report of the garden meeting number " + std::to_string(i); }

vs::VectorService fixture_vectors(const std::filesystem::path& cache) {
    velk_testing::cache_engine_models(cache, true);
    vs::VectorConfig config;
    config.cache_dir = cache;
    auto service = ok(vs::VectorService::start(config));
    ok(service.wait_loaded());
    return service;
}

struct Library {
    korvex_testing::EngineRows rows;
    vs::VectorService vectors = fixture_vectors(rows.temp.path() / "model-cache");

    Library() {
        for (int i = 0; i < files; ++i) rows.content(rows.file("/d/" + std::to_string(i) + ".txt"), text_of(i));
    }
};

Library& library() {
    static Library held;
    return held;
}

// The next Complete report.
korvex::stage::Complete completion(base::BroadcastReceiver<korvex::stage::Event>& events) {
    while (auto event = events.recv()) {
        if (std::holds_alternative<korvex::stage::Complete>(*event)) return std::get<korvex::stage::Complete>(*event);
    }
    return {};
}

void BM_RedoPass(benchmark::State& state) {
    auto& l = library();
    auto handle =
        korvex::embed::service::start_embed_configured({.db_path = l.rows.db_path, .timer_secs = 3600}, l.vectors);
    auto events = handle.subscribe();
    completion(events);  // the first pass embeds the catalogues too
    for (auto _ : state) {
        ok(handle.run_pass(true));
        benchmark::DoNotOptimize(completion(events));
    }
    state.SetItemsProcessed(state.iterations() * files);
}
BENCHMARK(BM_RedoPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each file's text and its one passage, straight to the model.
void BM_ModelAlone(benchmark::State& state) {
    auto& l = library();
    for (auto _ : state) {
        for (int i = 0; i < files; ++i) {
            benchmark::DoNotOptimize(ok(l.vectors.embed_text(text_of(i))));
            benchmark::DoNotOptimize(ok(l.vectors.embed_text(text_of(i))));
        }
    }
    state.SetItemsProcessed(state.iterations() * files);
}
BENCHMARK(BM_ModelAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
