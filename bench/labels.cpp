// Labels a question asks for, with the 2,674 label names of the shipped
// dictionary held in memory at the meaning model's width, beside FAISS's flat
// inner-product search over the same vectors.

#include <benchmark/benchmark.h>
#include <faiss/IndexFlat.h>
#include <omp.h>

#include <string>
#include <vector>

#include "korvex/labels/asked.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/hashed_words.hpp"

namespace {

using velk_testing::hashed_words;
using velk_testing::ok;

constexpr std::string_view model = "bge_m3_int8";
constexpr std::size_t dim = 1024;

struct Names {
    korvex_testing::EngineRows rows;
    std::vector<float> flat;
    std::size_t count = 0;

    Names() {
        for (const auto& [tag, names] : ok(korvex::labels::names_to_embed(rows.db, model))) {
            std::vector<std::vector<float>> vectors;
            for (const auto& name : names) {
                vectors.push_back(hashed_words(name, dim));
                flat.insert(flat.end(), vectors.back().begin(), vectors.back().end());
                ++count;
            }
            ok(korvex::labels::put_names(rows.db, tag, model, names, vectors));
        }
    }
};

Names& names() {
    static Names held;
    return held;
}

const std::vector<float>& question() {
    static const std::vector<float> vector = hashed_words("photos of my cat at the beach", dim);
    return vector;
}

void BM_LabelsAskedWarm(benchmark::State& state) {
    auto& n = names();
    ok(korvex::labels::labels_asked(n.rows.db, model, question()));  // fills what is held
    for (auto _ : state) benchmark::DoNotOptimize(ok(korvex::labels::labels_asked(n.rows.db, model, question())));
    state.counters["names"] = static_cast<double>(n.count);
}
BENCHMARK(BM_LabelsAskedWarm)->Unit(benchmark::kMicrosecond);

// Every inner product and the best ten, on one thread.
void BM_FaissFlatInnerProduct(benchmark::State& state) {
    auto& n = names();
    omp_set_num_threads(1);
    faiss::IndexFlatIP flat{dim};
    flat.add(static_cast<faiss::Index::idx_t>(n.count), n.flat.data());
    std::vector<float> distances(10);
    std::vector<faiss::Index::idx_t> labels(10);
    for (auto _ : state) {
        flat.search(1, question().data(), 10, distances.data(), labels.data());
        benchmark::DoNotOptimize(labels);
    }
    state.counters["names"] = static_cast<double>(flat.ntotal);
}
BENCHMARK(BM_FaissFlatInnerProduct)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
