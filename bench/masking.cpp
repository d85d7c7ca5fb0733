// Throughput of secret masking and of identifier masking (which includes it)
// over a 20 MB mixed corpus: English prose, Chinese prose, a login-table
// export and source code, with secrets and identifiers sprinkled in. The
// clean-prose runs show the path where nothing matches and nothing is copied
// but the result.

#include "korvex/mask.hpp"
#include "korvex/secrets.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

namespace {

// 20 MiB, that is 20,971,520 bytes. It is a lower bound, because the corpora are filled with whole
// blocks and may run slightly past it.
constexpr std::size_t corpus_bytes = 20 * 1024 * 1024;

constexpr std::string_view prose =
    "The quarterly report covers 37 pages and was sent to the team on 12 March; the figures for the "
    "northern region were revised twice before the meeting, and nobody objected to the new layout.\n";
constexpr std::string_view chinese =
    "在这个世界上，每个人都有自己的梦想和追求。我们应该珍惜时间，努力学习，不断提高自己的能力。2024 年共 37 页。\n";
constexpr std::string_view code =
    "for (std::size_t i = 0; i < items.size(); ++i) {\n    if (items[i].id == wanted) return items[i];\n}\n";
constexpr std::string_view secret_samples =
    "url,username,password\nhttps://example.org,ann,hunter2\nhttps://example.net,bob,\"p@ss, w\"\n\n"
    "db_password = s3cr3t!\n密码：abc12345\ncard 4111 1111 1111 1111, id 11010519491231002X, S1234567D\n";

// Appends whole units until the text holds at least the wanted bytes, so it never ends inside a
// character or a secret. The overshoot is less than one unit, which the reserve already covers, so
// the text does not reallocate while growing. The unit must not be empty, or the loop would not
// end.
std::string repeated(std::string_view unit, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + unit.size());
    while (text.size() < bytes) text += unit;
    return text;
}

const std::string& mixed_corpus() {
    // Built once, on the first call. The call is an argument to run, so the building falls before
    // the timed loop.
    static const std::string corpus = [] {
        std::string block;
        // Forty rounds of plain text to one set of samples keep the secrets sparse.
        for (int i = 0; i < 40; ++i) block.append(prose).append(chinese).append(code);
        block.append(secret_samples);
        return repeated(block, corpus_bytes);
    }();
    return corpus;
}

const std::string& clean_corpus() {
    // The same three texts in the same proportions as the mixed corpus, without the samples, so
    // the two differ only in those.
    static const std::string corpus = repeated(std::string(prose).append(chinese).append(code), corpus_bytes);
    return corpus;
}

template <class Mask>
void run(benchmark::State& state, const std::string& text, Mask mask) {
    for (auto _ : state) benchmark::DoNotOptimize(mask(text));
    // Uses the real length of the text, since it can exceed the size asked for.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_MaskedAndFoundMixed(benchmark::State& state) { run(state, mixed_corpus(), korvex::secrets::masked_and_found); }
void BM_MaskedAndFoundClean(benchmark::State& state) { run(state, clean_corpus(), korvex::secrets::masked_and_found); }
void BM_MaskIdentifiersMixed(benchmark::State& state) { run(state, mixed_corpus(), korvex::mask::mask_identifiers); }
void BM_MaskIdentifiersClean(benchmark::State& state) { run(state, clean_corpus(), korvex::mask::mask_identifiers); }

// One fact-sized snippet, as the question commands mask them.
void BM_MaskIdentifiersSnippet(benchmark::State& state) {
    // Here the samples come in every unit rather than once in forty rounds, so matches are far
    // denser than in the mixed corpus.
    static const std::string snippet = repeated(std::string(prose).append(chinese).append(secret_samples), 6000);
    run(state, snippet, korvex::mask::mask_identifiers);
}

}  // namespace

BENCHMARK(BM_MaskedAndFoundMixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskedAndFoundClean)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskIdentifiersMixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskIdentifiersClean)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskIdentifiersSnippet)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
