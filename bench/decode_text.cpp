// Throughput of decode_text over 10 MB: GBK text, which goes through charset
// detection and a legacy converter, beside valid UTF-8, which is only checked.

#include "korvex/utils.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <unicode/ucnv.h>

namespace {

// A floor, not an exact size: sample() appends whole paragraphs until it is reached, so the text
// can end up to one paragraph longer.
constexpr std::size_t text_bytes = 10 * 1024 * 1024;

constexpr std::string_view sample_paragraph =
    "在这个世界上，每个人都有自己的梦想和追求。我们应该珍惜时间，努力学习，不断提高自己的能力。"
    "中华文化源远流长，博大精深，值得我们去了解和传承。2024 年的报告共有 37 页。\n";

// Gives an empty string when the conversion fails, an output buffer that is too small included.
// Twice the input plus 16 leaves ample room: a Chinese character takes 3 bytes in UTF-8 and 2 in
// GBK.
std::string encode(std::string_view utf8, const char* encoding) {
    UErrorCode status = U_ZERO_ERROR;
    std::string bytes(utf8.size() * 2 + 16, '\0');
    const int32_t length = ucnv_convert(encoding, "UTF-8", bytes.data(), static_cast<int32_t>(bytes.size()),
                                        utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    bytes.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    return bytes;
}

// About text_bytes of the paragraph, repeated, in `encoding`.
std::string sample(const char* encoding) {
    const std::string paragraph = encode(sample_paragraph, encoding);
    std::string text;
    // Room for the last append to run past text_bytes, so the string never reallocates while it
    // grows.
    text.reserve(text_bytes + paragraph.size());
    while (!paragraph.empty() && text.size() < text_bytes) text += paragraph;
    return text;
}

void run(benchmark::State& state, const char* encoding) {
    const std::string bytes = sample(encoding);
    // Empty means encode() failed.
    if (bytes.empty()) {
        state.SkipWithError("cannot make the sample text");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(korvex::utils::decode_text(bytes));
    // Counts encoded input bytes, so at equal bytes per second the GBK run gets through more
    // characters than the UTF-8 one.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_DecodeGbk(benchmark::State& state) { run(state, "GBK"); }
void BM_DecodeValidUtf8(benchmark::State& state) { run(state, "UTF-8"); }

BENCHMARK(BM_DecodeGbk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeValidUtf8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
