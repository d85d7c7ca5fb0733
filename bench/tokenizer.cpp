// The tokenizer on 1 MB of mixed Latin and CJK lines: the spm-trained Unigram
// model against spm_encode on the same model and lines (a child process that
// reads the lines from a file and answers them in one run, so wall time), a
// BERT tokenizer alone, and a batch of 32 passages against the same passages
// one call each. The one-thread Unigram run reports its rate over
// spm_encode's (vs_spm_encode) and whether every line's ids are spm_encode's
// (same_ids).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "korvex/vector/tokenizer.hpp"
#include "velk_testing/support.hpp"
#include "velk_testing/unigram_tokenizer.hpp"

namespace {

using korvex::vector::tokenizer::Tokenizer;
using velk_testing::ok;

// Three inputs are built once, on first use, and shared by the benchmarks: the text, the two
// tokenizers and the spm_encode measurement. Each benchmark first asks have_model(), because both
// tokenizers and the child process need the trained model, then encodes the lines or the passages
// and reports through set_rates(). The comparison with spm_encode is measured in peer() before the
// timed loop begins, and its result is attached to the one-call-per-line run as counters.
constexpr std::size_t input_bytes = 1 << 20;
constexpr std::size_t passage_bytes = 1 << 10;
constexpr std::size_t batch_size = 32;

struct Input {
    std::vector<std::string> lines;     // about 1 MB in all
    std::vector<std::string> passages;  // batch_size texts of about passage_bytes
    std::filesystem::path lines_file;   // the lines, for spm_encode
};

// The folder is a static of its own, declared first, because the lambda below writes into it and
// the file must outlast this call for the child process to read it.
const Input& input() {
    static const base::PrivateTempDir folder = ok(base::PrivateTempDir::create());
    static const Input made = [] {
        Input in;
        std::size_t bytes = 0;
        // Each seed gives another 1,000 lines, starting at 11. The size is checked between seeds,
        // so the last set is kept whole and the total can pass 1 MB.
        for (std::uint32_t seed = 11; bytes < input_bytes; ++seed) {
            for (std::string& line : velk_testing::mixed_lines(1000, seed)) {
                // The extra byte is the newline written to the file. The size has to be read
                // before the line is moved away.
                bytes += line.size() + 1;
                in.lines.push_back(std::move(line));
            }
        }
        std::string passage;
        for (const std::string& line : in.lines) {
            passage += passage.empty() ? line : " " + line;
            // A passage closes once it reaches 1,024 bytes, so it can run over by part of a line:
            // 1,000 bytes joined with a 60-byte line closes at 1,061.
            if (passage.size() < passage_bytes) continue;
            in.passages.push_back(std::move(passage));
            // A moved-from string has no promised content, so it is cleared before the next
            // passage starts.
            passage.clear();
            if (in.passages.size() == batch_size) break;
        }
        in.lines_file = folder.path() / "lines.txt";
        // Binary mode keeps each line end a single byte. The stream closes when the lambda
        // returns, so the file is complete before spm_encode can open it.
        std::ofstream out(in.lines_file, std::ios::binary);
        for (const std::string& line : in.lines) out << line << '\n';
        return in;
    }();
    return made;
}

// Dereferences the trained model without a check, so have_model() must have returned true first.
// The same holds for bert() and peer().
const Tokenizer& unigram() {
    static const Tokenizer tokenizer = ok(Tokenizer::from_json(velk_testing::unigram_tokenizer()->json));
    return tokenizer;
}

// A BERT-style tokenizer over the same vocabulary: a word-start entry
// ("▁river") becomes "river", any other ("er") "##er".
const Tokenizer& bert() {
    static const Tokenizer tokenizer = [] {
        const auto unigram_json = nlohmann::json::parse(velk_testing::unigram_tokenizer()->json);
        nlohmann::json vocab = nlohmann::json::object();
        const std::string mark = "\u2581";
        for (const auto& entry : unigram_json["model"]["vocab"]) {
            const std::string text = entry[0].get<std::string>();
            const std::string word = text.starts_with(mark) ? text.substr(mark.size()) : "##" + text;
            // Skips entries with no text left, which are the bare mark and the empty string, and
            // words already taken. The size is read before the new key goes in, so ids run from 0
            // without gaps: with two words stored, the third gets id 2.
            if (!word.empty() && word != "##" && !vocab.contains(word)) vocab[word] = vocab.size();
        }
        vocab["[UNK]"] = vocab.size();
        const nlohmann::json json = {
            {"normalizer", {{"type", "BertNormalizer"}, {"lowercase", true}}},
            {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
            {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", vocab}}},
        };
        return ok(Tokenizer::from_json(json.dump()));
    }();
    return tokenizer;
}

std::size_t token_count(const std::vector<korvex::vector::tokenizer::Encoding>& batch) {
    std::size_t count = 0;
    for (const auto& encoding : batch) count += encoding.ids.size();
    return count;
}

// Both arguments are for one iteration. The counter flag multiplies tokens by the iteration count
// itself, so 1,000 tokens over 10 iterations in 2 seconds shows 5,000 per second, while the byte
// total has to be multiplied here.
void set_rates(benchmark::State& state, std::size_t tokens, std::size_t bytes) {
    state.counters["tokens_per_second"] =
        benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

std::size_t bytes_of(const std::vector<std::string>& texts) {
    std::size_t bytes = 0;
    for (const std::string& text : texts) bytes += text.size();
    return bytes;
}

// spm_encode's tokens per second on the lines, best of three runs, and
// whether its ids are ours on every line.
struct Peer {
    double tokens_per_second = 0;
    bool same_ids = false;
};

std::vector<std::vector<std::int64_t>> spm_encode_file(double* seconds) {
    const auto start = std::chrono::steady_clock::now();
    const auto ran = ok(base::process::run({.program = velk_testing::spm_encode_program,
                                            .args = {"--model=" + velk_testing::unigram_tokenizer()->model.string(),
                                                     "--output_format=id", "--input=" + input().lines_file.string()}}));
    // The clock stops before the output is parsed, so the figure covers the child's whole run,
    // start-up included, but not reading its ids. Callers that need no time pass null.
    if (seconds != nullptr) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ran.success()) throw std::runtime_error("spm_encode failed: " + ran.stderr_data);
    return velk_testing::spm_ids_of(ran.stdout_data);
}

const Peer& peer() {
    static const Peer measured = [] {
        Peer result;
        double best = 0;
        std::vector<std::vector<std::int64_t>> ids;
        for (int run = 0; run < 3; ++run) {
            double seconds = 0;
            ids = spm_encode_file(&seconds);
            // Zero means no run has been timed yet. Runs of 0.5, 0.4 and 0.45 seconds leave 0.4,
            // and 400,000 tokens then give 1,000,000 per second.
            if (best == 0 || seconds < best) best = seconds;
        }
        std::size_t tokens = 0;
        for (const auto& line : ids) tokens += line.size();
        result.tokens_per_second = static_cast<double>(tokens) / best;
        const auto ours = ok(unigram().encode_batch(input().lines, false));
        // Comparing the line counts first keeps the loop below from indexing past the end of ids.
        // The loop stops at the first line that differs.
        result.same_ids = ours.size() == ids.size();
        for (std::size_t i = 0; result.same_ids && i < ours.size(); ++i) result.same_ids = ours[i].ids == ids[i];
        return result;
    }();
    return measured;
}

bool have_model(benchmark::State& state) {
    if (velk_testing::unigram_tokenizer()) return true;
    state.SkipWithError("spm_train is not installed");
    return false;
}

// One call per line: one thread, as spm_encode works.
std::size_t lines_one_call_each(benchmark::State& state, const Tokenizer& tokenizer) {
    const auto& lines = input().lines;
    std::size_t tokens = 0;
    for (auto _ : state) {
        // Reset on each pass, so the value left after the loop is the count for one pass, as
        // set_rates() expects.
        tokens = 0;
        for (const std::string& line : lines) {
            // The span views the line in place as a batch of one, without copying the string.
            tokens += token_count(ok(tokenizer.encode_batch(std::span(&line, 1), false)));
        }
    }
    set_rates(state, tokens, bytes_of(lines));
    return tokens;
}

void BM_UnigramOneCallPerLine(benchmark::State& state) {
    if (!have_model(state)) return;
    const Peer& spm = peer();
    // The peer is fetched above, so its runs stay out of this timing. With 500,000 tokens a pass,
    // a peer rate of 1,000,000 and 0.25 seconds a pass, the counter below is 0.5 / 0.25 = 2, twice
    // the speed of spm_encode.
    const std::size_t tokens = lines_one_call_each(state, unigram());
    // A rate of tokens over spm_encode's tokens per second: ours over theirs.
    state.counters["vs_spm_encode"] = benchmark::Counter(static_cast<double>(tokens) / spm.tokens_per_second,
                                                         benchmark::Counter::kIsIterationInvariantRate);
    state.counters["same_ids"] = spm.same_ids ? 1 : 0;
}

// Starts a new child on each iteration. Unlike the time peer() takes, this one also includes
// parsing the ids.
void BM_SpmEncodeProcess(benchmark::State& state) {
    if (!have_model(state)) return;
    std::size_t tokens = 0;
    for (auto _ : state) {
        tokens = 0;
        for (const auto& line : spm_encode_file(nullptr)) tokens += line.size();
    }
    set_rates(state, tokens, bytes_of(input().lines));
}

void BM_UnigramOneBatch(benchmark::State& state) {
    if (!have_model(state)) return;
    const auto& lines = input().lines;
    std::size_t tokens = 0;
    for (auto _ : state) tokens = token_count(ok(unigram().encode_batch(lines, false)));
    set_rates(state, tokens, bytes_of(lines));
}

// Has no peer to compare with, so the returned token count is dropped and just the rates are
// reported.
void BM_BertOneCallPerLine(benchmark::State& state) {
    if (have_model(state)) lines_one_call_each(state, bert());
}

// Both forms encode the same passages with the same flag, so the gap between them comes from how
// the texts are split into calls.
void passages(benchmark::State& state, bool one_batch) {
    if (!have_model(state)) return;
    const auto& texts = input().passages;
    std::size_t tokens = 0;
    for (auto _ : state) {
        tokens = 0;
        if (one_batch) {
            tokens = token_count(ok(unigram().encode_batch(texts, true)));
            continue;
        }
        for (const std::string& text : texts) {
            tokens += token_count(ok(unigram().encode_batch(std::span(&text, 1), true)));
        }
    }
    set_rates(state, tokens, bytes_of(texts));
}

void BM_Unigram32PassagesOneBatch(benchmark::State& state) { passages(state, true); }
void BM_Unigram32PassagesOneCallEach(benchmark::State& state) { passages(state, false); }

}  // namespace

// Threads and a child process do the work in some: only wall time compares.
BENCHMARK(BM_UnigramOneCallPerLine)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpmEncodeProcess)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnigramOneBatch)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BertOneCallPerLine)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unigram32PassagesOneBatch)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Unigram32PassagesOneCallEach)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
