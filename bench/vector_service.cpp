// What the embedding model service costs and gains over running the model
// directly: texts per second through VectorService::embed_text with 1, 8 and
// 64 callers at once, against TextModel::embed on the same fixture model with
// one text per call and with batches of 32. The fixture graph's run is nearly
// free, so the gaps are the service's queueing and hand-offs, and what its
// batching wins back from the model's per-call overhead.
//
//   build/bench/bench_vector_service [seconds per row, default 2]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "korvex/vector/service.hpp"
#include "velk_testing/onnx_models.hpp"

namespace {

namespace ort_text = korvex::vector::ort_text;
namespace ort_image = korvex::vector::ort_image;
using namespace korvex::vector::service;
using Seconds = std::chrono::duration<double>;

const std::vector<std::string> sentences{"the cat sat on the mat", "a photo of the dog in the park", "猫的照片是在",
                                         "receipt of the walk, the run!"};

base::Result<TextModel> fixture_model() {
    const auto& models = velk_testing::onnx_models();
    return TextModel::build({.model = models / "text/model.onnx",
                             .tokenizer = ort_text::TokenizerFiles::in(models / "text"),
                             .mean_pool = true,
                             .projection = std::nullopt});
}

base::Result<ort_image::OrtImage> fixture_image() {
    const auto& models = velk_testing::onnx_models();
    return ort_image::OrtImage::load(models / "image/model.onnx", models / "image/preprocessor_config.json");
}

// Runs `round` (which embeds `per_round` texts) until `budget` has passed.
template <class Round>
double texts_per_second(Seconds budget, std::size_t per_round, Round round) {
    std::size_t done = 0;
    const auto began = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - began < budget) {
        if (!round()) return 0.0;
        done += per_round;
    }
    return static_cast<double>(done) / Seconds(std::chrono::steady_clock::now() - began).count();
}

double direct(const TextModel& model, std::size_t batch, Seconds budget) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < batch; ++i) texts.push_back(sentences[i % sentences.size()]);
    return texts_per_second(budget, batch, [&] { return model.embed(texts).has_value(); });
}

// `callers` threads, each asking for one text at a time until the budget passes.
double through_service(const VectorService& service, std::size_t callers, Seconds budget) {
    std::atomic<std::size_t> done{0};
    std::atomic<bool> failed{false};
    const auto began = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < callers; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t i = t; std::chrono::steady_clock::now() - began < budget; ++i) {
                    if (!service.embed_text(sentences[i % sentences.size()])) failed = true;
                    ++done;
                }
            });
        }
    }
    if (failed) return 0.0;
    return static_cast<double>(done) / Seconds(std::chrono::steady_clock::now() - began).count();
}

}  // namespace

int main(int argc, char** argv) {
    const Seconds budget(argc > 1 ? std::max(0.1, std::atof(argv[1])) : 2.0);
    base::log::init("error");  // the fixture cache is empty on purpose: no warnings about it
    auto model = fixture_model();
    if (!model) {
        fmt::print(stderr, "fixture model: {}\n", model.error().message);
        return 1;
    }
    Hooks hooks;
    hooks.load_text = [](const TextFiles&, const Source&) { return fixture_model(); };
    hooks.load_image = [](const ImageFiles&, const Source&) { return fixture_image(); };
    VectorConfig config;
    const auto cache = base::PrivateTempDir::create();
    if (!cache) return 1;
    config.cache_dir = cache->path();
    auto service = VectorService::start(config, {.hooks = hooks});
    if (!service || !service->wait_loaded()) {
        fmt::print(stderr, "the service did not start\n");
        return 1;
    }

    const double single = direct(*model, 1, budget);
    const double batched = direct(*model, max_batch, budget);
    fmt::print("{:<34} {:>12} {:>10} {:>10}\n", "texts/s (fixture text model)", "texts/s", "vs 1/call", "vs 32/call");
    fmt::print("{:<34} {:>12.0f} {:>10.2f} {:>10.2f}\n", "direct, one text per call", single, 1.0, single / batched);
    fmt::print("{:<34} {:>12.0f} {:>10.2f} {:>10.2f}\n", "direct, batches of 32", batched, batched / single, 1.0);
    for (const std::size_t callers : {1u, 8u, 64u}) {
        const double rate = through_service(*service, callers, budget);
        fmt::print("{:<34} {:>12.0f} {:>10.2f} {:>10.2f}\n",
                   fmt::format("service, {} caller{}", callers, callers == 1 ? "" : "s"), rate, rate / single,
                   rate / batched);
    }
    return 0;
}
