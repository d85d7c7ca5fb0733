// The text rule on the paths every indexed text and every search hit take:
// segment throughput on mixed Latin and CJK text, fold_text, and the snippet
// of a hit in a 60,000-character head and in a 1 MB text (the head cap should
// make both cost about the same).

#include <benchmark/benchmark.h>

#include <string>

#include "velk_text/rule.hpp"
#include "velk_text/snippet.hpp"

namespace {

// About one CJK character in four, as in a bilingual note.
std::string mixed_text(std::size_t bytes) {
    static constexpr std::string_view pieces[] = {"quarterly report ", "東京の会議 ", "budget 预算审核 ",
                                                  "Zürich café ", "한국어 문서 ", "1,234.50 EUR\n"};
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i) text += pieces[i % std::size(pieces)];
    return text;
}

void Segment(benchmark::State& state) {
    const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(velk_text::segment(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Segment)->Arg(10 << 10)->Arg(1 << 20);

void SegmentAscii(benchmark::State& state) {
    const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
    for (auto _ : state) benchmark::DoNotOptimize(velk_text::segment(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(SegmentAscii)->Arg(1 << 20);

void FoldText(benchmark::State& state) {
    const std::string text = mixed_text(1 << 20);
    for (auto _ : state) benchmark::DoNotOptimize(velk_text::fold_text(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(FoldText);

// The search service's style; the only hit stands near the end of the text.
void SnippetOfLateHit(benchmark::State& state) {
    const velk_text::SnippetStyle style{"**", "**", "...", 80, 20, false};
    const std::string text = mixed_text(static_cast<std::size_t>(state.range(0))) + " invoice";
    for (auto _ : state) benchmark::DoNotOptimize(velk_text::snippet(text, "invoice 2024", style));
}
BENCHMARK(SnippetOfLateHit)->Arg(60'000)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
