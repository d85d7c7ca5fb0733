// Reading a OneNote section's text: a section of 400 pages, each with a title,
// 30 paragraphs and a 6 x 6 table, written as the revision store lays it out.

#include "korvex/extractor/onenote.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "velk_testing/onenote_section_writer.hpp"

namespace {

namespace fixture = onenote_fixture;

constexpr int page_count = 400;

// Builds the page bottom up: each paragraph and the table yields a 32-bit handle, and the outline
// is made last from the handles in `items`, whose order puts the table after the 30 paragraphs.
fixture::Space page(int number) {
    fixture::SpaceBuilder b;
    std::vector<std::uint32_t> items;
    for (int i = 0; i < 30; ++i) {
        const std::string text = "Paragraph " + std::to_string(i) + " of page " + std::to_string(number) +
                                 ": the quick brown fox jumps over the lazy dog.";
        // Copies each char into one UTF-16 unit, which is right only while the text stays ASCII.
        items.push_back(b.paragraph(std::u16string(text.begin(), text.end())));
    }
    std::vector<std::vector<std::u16string>> rows(6, std::vector<std::u16string>(6, u"cell text"));
    items.push_back(b.element({b.table(rows)}));
    return b.page(u"Page title", {b.holding(fixture::jcid::outline, items)});
}

void BM_TextOfSection(benchmark::State& state) {
    std::vector<fixture::Space> pages;
    for (int i = 0; i < page_count; ++i) pages.push_back(page(i));
    // The whole file is laid out in memory before the loop, so neither writing the fixture nor
    // disk reads enter the timing.
    const std::vector<std::uint8_t> bytes = fixture::file_of(fixture::section_of({pages}));
    for (auto _ : state) {
        auto text = korvex::extractor::onenote::text_of_section(bytes, "bench.one");
        if (!text) state.SkipWithError(text.error().message.c_str());
        // Keeps the result observable, so the optimiser cannot drop the reading.
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_TextOfSection)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
