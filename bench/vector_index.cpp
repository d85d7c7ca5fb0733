// The vector index's approximate scan (int8 codes, one scale per vector) over
// VELK_BENCH_VECTORS x 1024 rows (default 1M), beside a flat exact
// inner-product scan of the same vectors in FAISS, thread for thread: both run
// on 1 and 16 threads and at the machine's full width, so each of our rows has
// a FAISS row with the same thread count. Memory of each is reported as a
// counter.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <faiss/IndexFlat.h>
#include <omp.h>

#include "base/runtime.hpp"
#include "korvex/search/vector_index.hpp"

namespace {

namespace vi = korvex::search::vector_index;
constexpr std::size_t dim = 1024;
constexpr int thread_count = 16;

// 1, 16 and every core, each once; both sides run the same list.
void thread_counts(benchmark::internal::Benchmark* bench) {
    const int full_width = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    bench->Arg(1)->Arg(thread_count);
    if (full_width != 1 && full_width != thread_count) bench->Arg(full_width);
    bench->ArgName("threads");
}

std::size_t row_count() {
    const char* chosen = std::getenv("VELK_BENCH_VECTORS");
    return chosen ? std::strtoull(chosen, nullptr, 10) : 1'000'000;
}

struct Corpus {
    std::vector<float> vectors;  // row after row, unit length
    std::vector<float> query;
    vi::VectorIndex index{std::string(vi::text_model), 0, 0};
    faiss::IndexFlatIP flat{dim};

    Corpus() {
        const std::size_t rows = row_count();
        std::mt19937 random(11);
        std::normal_distribution<float> component;
        vectors.resize(rows * dim);
        for (auto& x : vectors) x = component(random);
        std::vector<std::uint8_t> bytes(dim * 4);
        for (std::size_t r = 0; r < rows; ++r) {
            float* row = vectors.data() + r * dim;
            float norm = 0;
            for (std::size_t i = 0; i < dim; ++i) norm += row[i] * row[i];
            norm = std::sqrt(norm);
            for (std::size_t i = 0; i < dim; ++i) row[i] /= norm;
            std::memcpy(bytes.data(), row, bytes.size());
            index.push({"file" + std::to_string(r), 0, 0, 0, bytes});
        }
        flat.add(static_cast<faiss::Index::idx_t>(rows), vectors.data());
        query.assign(vectors.begin(), vectors.begin() + dim);
    }
};

Corpus& corpus() {
    static Corpus made;
    return made;
}

void BM_Int8ScanAndBestFiles(benchmark::State& state) {
    auto& c = corpus();
    const auto threads = static_cast<std::size_t>(state.range(0));
    base::Runtime pool(threads);
    const auto query = vi::quantise(c.query);
    for (auto _ : state) {
        auto scores = c.index.scores(*query, threads > 1 ? &pool : nullptr);
        benchmark::DoNotOptimize(c.index.best_per_file(scores, 100));
    }
    state.counters["rows"] = static_cast<double>(c.index.rows());
    state.counters["index_MiB"] = static_cast<double>(c.index.rows() * (dim + 4)) / (1 << 20);
}
BENCHMARK(BM_Int8ScanAndBestFiles)->Apply(thread_counts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FaissFlatInnerProduct(benchmark::State& state) {
    auto& c = corpus();
    omp_set_num_threads(static_cast<int>(state.range(0)));
    std::vector<float> distances(100);
    std::vector<faiss::Index::idx_t> labels(100);
    for (auto _ : state) {
        c.flat.search(1, c.query.data(), 100, distances.data(), labels.data());
        benchmark::DoNotOptimize(labels);
    }
    state.counters["rows"] = static_cast<double>(c.flat.ntotal);
    state.counters["index_MiB"] = static_cast<double>(c.flat.ntotal * dim * 4) / (1 << 20);
}
BENCHMARK(BM_FaissFlatInnerProduct)->Apply(thread_counts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
