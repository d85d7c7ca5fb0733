// Feeds any bytes to the tokenizer.json reader, and as a batch of texts (one
// per line, as given and made valid) to two fixed tokenizers that use most
// components, and to the fuzzed one when it loads. Every input must get an
// answer, never a crash, hang or leak; and every encoding must hold what the
// encoder promises: its four lists of one length, a padded batch of one
// length, and no truncated encoding past its limit.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "korvex/vector/tokenizer.hpp"
#include "tokenizer_fuzz_fixed.hpp"

namespace {

using korvex::vector::tokenizer::Encoding;
using korvex::vector::tokenizer::Tokenizer;

// The fixed Unigram tokenizer truncates to 64 and pads; the BERT one neither.
constexpr std::size_t unigram_max_length = 64;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

Tokenizer fixed(const char* json) {
    auto loaded = Tokenizer::from_json(json);
    if (!loaded) {
        std::fprintf(stderr, "a fixed tokenizer does not load: %s\n", loaded.error().c_str());
        std::abort();
    }
    return std::move(loaded).value();
}

// What a tokenizer's settings promise of each batch it encodes.
struct Promise {
    std::size_t max_length = static_cast<std::size_t>(-1);
    bool padded = false;
};

void check(const std::vector<Encoding>& batch, Promise promise) {
    if (batch.empty()) return;
    for (const Encoding& encoding : batch) {
        const std::size_t length = encoding.ids.size();
        if (encoding.type_ids.size() != length || encoding.attention_mask.size() != length ||
            encoding.tokens.size() != length) {
            fail("an encoding's lists differ in length");
        }
        if (promise.padded && length != batch.front().ids.size()) {
            fail("a padded batch holds encodings of different lengths");
        }
        std::size_t unpadded = 0;
        for (const std::int64_t mask : encoding.attention_mask) unpadded += mask == 1;
        if (unpadded > promise.max_length) fail("an encoding is longer than its truncation allows");
    }
}

void encode(const Tokenizer& tokenizer, const std::vector<std::string>& texts, Promise promise) {
    const auto batch = tokenizer.encode_batch(texts, true);
    if (batch) check(batch.value(), promise);
    const auto plain = tokenizer.encode_batch(texts, false);
    if (plain) check(plain.value(), promise);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Tokenizer unigram = fixed(tokenizer_fuzz::unigram_json);
    static const Tokenizer bert = fixed(tokenizer_fuzz::bert_json);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> lines;
    for (std::size_t at = 0; at <= bytes.size() && lines.size() < 16;) {
        const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
        lines.emplace_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    std::vector<std::string> valid;
    for (const std::string& line : lines) valid.push_back(base::to_valid_utf8(line));

    encode(unigram, lines, {unigram_max_length, true});
    encode(unigram, valid, {unigram_max_length, true});
    encode(bert, valid, {});

    auto loaded = Tokenizer::from_json(bytes);
    if (loaded) {
        Tokenizer& tokenizer = loaded.value();
        const std::vector<std::string> sample = {"Hello world, 中文 123!", "e\u0301 <mask>  x\t", "", "[MASK]hi"};
        encode(tokenizer, sample, {});
        tokenizer.add_special_tokens(std::vector<korvex::vector::tokenizer::AddedToken>{{.content = "hi"}});
        encode(tokenizer, sample, {});
    }
    return 0;
}
