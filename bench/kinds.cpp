// The kind matcher over the shipped catalogue at the meaning model's width:
// papers matched per second in batches of 512, its scoring core beside
// FAISS's flat inner-product search of the same vectors, and the latency of
// reading the kinds a question asks for.

#include <benchmark/benchmark.h>
#include <faiss/IndexFlat.h>
#include <omp.h>

#include <memory>
#include <string>
#include <vector>

#include "korvex/db/vector_blob.hpp"
#include "korvex/kinds/asked.hpp"
#include "korvex/kinds/catalog.hpp"
#include "korvex/kinds/matcher.hpp"
#include "korvex/kinds/store.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/hashed_words.hpp"

namespace {

using korvex::kinds::Vector;
using velk_testing::hashed_words;
using velk_testing::ok;

constexpr std::string_view model = "bge_m3_int8";
constexpr std::size_t dim = 1024;
constexpr std::uint64_t batch = 512;

std::vector<Vector> embedded(const std::vector<std::string>& texts) {
    std::vector<Vector> out;
    for (const auto& text : texts) out.push_back(hashed_words(text, dim));
    return out;
}

// A database holding the catalogue embedded and 512 papers whose openings
// are the catalogue's examples with a word of their own.
struct Library {
    korvex_testing::EngineRows rows;
    std::vector<std::vector<Vector>> kind_vectors;  // per kind, as the matcher groups them
    std::vector<float> flat;                        // every example vector, row after row
    Vector opening;

    Library() {
        for (const auto& [kind, texts] : ok(korvex::kinds::catalog_to_embed(rows.db, model))) {
            auto vectors = embedded(texts);
            ok(korvex::kinds::put_catalog_examples(rows.db, kind, model, texts, vectors));
            for (const auto& v : vectors) flat.insert(flat.end(), v.begin(), v.end());
            kind_vectors.push_back(std::move(vectors));
        }
        for (const auto& [kind, texts] : ok(korvex::kinds::catalog_names_to_embed(rows.db, model)))
            ok(korvex::kinds::put_catalog_names(rows.db, kind, model, texts, embedded(texts)));
        std::vector<std::string> openings;
        for (const auto& kind : korvex::kinds::CATALOG().kinds) {
            for (const auto& example : kind.examples) openings.push_back(example);
        }
        for (std::uint64_t i = 0; i < batch; ++i) {
            const std::string text = openings[i % openings.size()] + " copy" + std::to_string(i);
            const std::string file = rows.file("/papers/" + std::to_string(i) + ".pdf");
            rows.content(file, text);
            ok(rows.db.execute(
                "INSERT INTO passages (file_id, model_name, seq, char_start, char_end, vector, "
                "dimensions, indexed_at) VALUES (?1, ?2, 0, 0, 1, ?3, ?4, 100)",
                file, model, korvex::db::vector_blob::bytes(hashed_words(text, dim)), std::int64_t(dim)));
        }
        opening = hashed_words(openings.front() + " copy", dim);
    }
};

Library& library() {
    static Library held;
    return held;
}

void BM_MatchWaiting(benchmark::State& state) {
    auto& l = library();
    for (auto _ : state) {
        state.PauseTiming();
        ok(l.rows.db.execute("DELETE FROM file_fields WHERE key = 'kinds_matched_at'"));
        state.ResumeTiming();
        benchmark::DoNotOptimize(ok(korvex::kinds::match_waiting(l.rows.db, model, batch)));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_MatchWaiting)->Unit(benchmark::kMillisecond)->UseRealTime();

// One paper's scoring core: every kind's three closest vectors.
void BM_ScoreEveryKind(benchmark::State& state) {
    auto& l = library();
    for (auto _ : state) {
        float best = 0;
        for (const auto& vectors : l.kind_vectors) best = std::max(best, korvex::kinds::score(l.opening, vectors));
        benchmark::DoNotOptimize(best);
    }
    state.counters["vectors"] = static_cast<double>(l.flat.size() / dim);
}
BENCHMARK(BM_ScoreEveryKind)->Unit(benchmark::kMicrosecond);

// The same inner products by FAISS, on one thread, three best of all.
void BM_FaissFlatInnerProduct(benchmark::State& state) {
    auto& l = library();
    omp_set_num_threads(1);
    faiss::IndexFlatIP flat{dim};
    flat.add(static_cast<faiss::Index::idx_t>(l.flat.size() / dim), l.flat.data());
    std::vector<float> distances(3);
    std::vector<faiss::Index::idx_t> labels(3);
    for (auto _ : state) {
        flat.search(1, l.opening.data(), 3, distances.data(), labels.data());
        benchmark::DoNotOptimize(labels);
    }
    state.counters["vectors"] = static_cast<double>(flat.ntotal);
}
BENCHMARK(BM_FaissFlatInnerProduct)->Unit(benchmark::kMicrosecond);

void BM_KindsAsked(benchmark::State& state) {
    auto& l = library();
    const Vector question = hashed_words("receipts from the clinic", dim);
    for (auto _ : state) benchmark::DoNotOptimize(ok(korvex::kinds::kinds_asked(l.rows.db, model, question)));
}
BENCHMARK(BM_KindsAsked)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
