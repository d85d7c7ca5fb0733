// The passage chunker on 10 MB of mixed Latin and CJK text: with the
// embedding pass's arguments (capped at 24 passages), uncapped, and uncapped
// on text already decoded, which shows what the UTF-8 decoding costs.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "korvex/embed/chunk.hpp"
#include "velk_text/chars.hpp"

namespace {

namespace chunk = korvex::embed::chunk;

constexpr std::size_t text_bytes = 10 << 20;

// About one CJK character in four, already white-space normalized as the
// pass hands it over.
std::string mixed_text(std::size_t bytes) {
    static constexpr std::string_view pieces[] = {"quarterly report ", "東京の会議 ",  "budget 预算审核 ",
                                                  "Zürich café ",      "한국어 문서 ", "1,234.50 EUR "};
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i) text += pieces[i % std::size(pieces)];
    return text;
}

void PassagesCapped(benchmark::State& state) {
    const std::string text = mixed_text(text_bytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(chunk::passages(std::string_view(text), chunk::passage_units,
                                                 chunk::passage_overlap_units, chunk::passages_per_file));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(PassagesCapped)->Unit(benchmark::kMillisecond);

void PassagesUncapped(benchmark::State& state) {
    const std::string text = mixed_text(text_bytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            chunk::passages(std::string_view(text), chunk::passage_units, chunk::passage_overlap_units, 0));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(PassagesUncapped)->Unit(benchmark::kMillisecond);

// Bytes are still the UTF-8 size, so the rates compare with the two above.
void PassagesUncappedOfChars(benchmark::State& state) {
    const std::string text = mixed_text(text_bytes);
    const std::u32string chars = velk_text::to_chars(text);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            chunk::passages(std::u32string_view(chars), chunk::passage_units, chunk::passage_overlap_units, 0));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(PassagesUncappedOfChars)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
