// What a text model costs beyond its network: TextModel::embed (tokenising,
// building the tensors, pooling, normalising) on a fixture graph whose run is
// nearly free, against running the same session on tensors built beforehand.
// The gap per text is the overhead every real model pays on top of its run.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "korvex/vector/text_model.hpp"
#include "velk_testing/onnx_models.hpp"

namespace {

namespace ort_text = korvex::vector::ort_text;
using korvex::vector::service::TextModel;

std::vector<std::string> texts(std::size_t count) {
    const std::vector<std::string> sentences{"the cat sat on the mat", "a photo of the dog in the park",
                                             "猫的照片是在", "receipt of the walk, the run!"};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(sentences[i % sentences.size()]);
    return out;
}

void embed(benchmark::State& state) {
    const auto& models = velk_testing::onnx_models();
    auto model = TextModel::build({.model = models / "text.onnx",
                                   .tokenizer = ort_text::TokenizerFiles::in(models / "text"),
                                   .mean_pool = true,
                                   .projection = std::nullopt});
    if (!model) {
        state.SkipWithError(model.error().message.c_str());
        return;
    }
    const auto batch = texts(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto vectors = model->embed(batch);
        benchmark::DoNotOptimize(vectors);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The session alone, on the ids the tokenizer gives the same texts (padded to 10).
void session_only(benchmark::State& state) {
    auto session = ort_text::session(velk_testing::onnx_models() / "text.onnx");
    if (!session) {
        state.SkipWithError(session.error().message.c_str());
        return;
    }
    const auto rows = state.range(0);
    constexpr std::int64_t length = 10;
    const std::vector<std::int64_t> ids(static_cast<std::size_t>(rows * length), 6);
    const std::vector<std::int64_t> ones(ids.size(), 1);
    const std::vector<std::int64_t> zeros(ids.size(), 0);
    const std::vector<std::int64_t> shape{rows, length};
    const std::vector<ort_text::Input> inputs{{"input_ids", shape, std::span<const std::int64_t>(ids)},
                                              {"attention_mask", shape, std::span<const std::int64_t>(ones)},
                                              {"token_type_ids", shape, std::span<const std::int64_t>(zeros)}};
    for (auto _ : state) {
        auto output = session->run(inputs, "last_hidden_state");
        benchmark::DoNotOptimize(output);
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

BENCHMARK(embed)->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK(session_only)->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
