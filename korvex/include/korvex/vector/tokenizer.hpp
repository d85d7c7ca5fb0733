#pragma once
// Our reader of the tokenizer.json format that model repositories ship, and
// the encoder it configures: normalizer, pre-tokenizer, model, post-processor
// and added tokens, giving the token ids, type ids and attention masks that
// format defines. It reads what the engine's text models use:
//
//   models          Unigram (Viterbi over the vocabulary's scores), WordPiece
//   normalizers     Precompiled (spm's compiled character map), BertNormalizer,
//                   NFC/NFD/NFKC/NFKD, Lowercase, Strip, StripAccents,
//                   Replace, Prepend, Sequence
//   pre-tokenizers  Metaspace, BertPreTokenizer, Whitespace,
//                   WhitespaceSplit, Punctuation, Digits, Split (patterns in
//                   Oniguruma's dialect, as the format writes them), Sequence
//   post-processors TemplateProcessing, BertProcessing, RobertaProcessing
//
// A component it does not know fails the load and is named: a tokenisation
// that silently differs from the model's would give wrong vectors, not errors.
// The decoder section is not read, as nothing here turns ids back into text.
// Only single texts are encoded: a template's pair form is not used, and no
// offsets or overflowing encodings are kept (so truncation's stride is moot).
//
// Where it knowingly differs from the format's reference implementation:
//   - Precompiled applies the longest rule at each position, as spm itself
//     does, not per grapheme cluster (see vector/charsmap.hpp);
//   - a Metaspace "first" scheme prepends to the word that starts the text,
//     even when a normalizer removed what stood before it;
//   - added tokens are found left to right, longest first, and a match's
//     rstrip spaces are not searched again for the next token;
//   - a WordPiece model whose unk_token is not in its vocabulary fails the
//     load, not the first word it cannot match;
//   - a file's own added-token ids are taken as written, not assigned again.
// Clang builds it too, for the fuzz target, hence base::Decoded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/decoded.hpp"

namespace korvex::vector::tokenizer {

// A token matched in the text before the normalizer and pre-tokenizer see
// it, as tokenizer.json's "added_tokens" give them. One with normalized set is
// looked for in the normalized text (its content normalized the same way);
// the others in the text as given.
struct AddedToken {
    std::string content;
    bool single_word = false;  // only where no letter or digit touches it
    bool lstrip = false;       // takes the whitespace before it
    bool rstrip = false;       // takes the whitespace after it
    bool normalized = true;
    bool special = false;
};

enum class Side { right, left };

// Every batch padded to its longest encoding (or to length, when set), that
// rounded up to a multiple of multiple_of when it is not 0.
struct Padding {
    std::uint32_t pad_id = 0;
    std::uint32_t pad_type_id = 0;
    std::string pad_token = "[PAD]";
    Side side = Side::right;
    std::optional<std::size_t> length = std::nullopt;
    std::size_t multiple_of = 0;
};

// Each encoding cut to max_length tokens, the special tokens the
// post-processor adds counted in. Only the text's own tokens are cut: when
// max_length is below the number of special tokens, the encoding is those
// special tokens alone, longer than max_length (the reference implementation
// refuses such a setting; a void setter cannot, and an empty text is the
// nearest answer).
struct Truncation {
    std::size_t max_length = 512;
    Side side = Side::right;
};

struct Encoding {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> type_ids;
    std::vector<std::int64_t> attention_mask;  // 1 for a token, 0 for padding
    std::vector<std::string> tokens;           // each token's text, for tests and logs
};

class Tokenizer {
public:
    // Reads a whole tokenizer.json text. Its own "padding" and "truncation"
    // sections are taken as the starting settings (null: none).
    static base::Decoded<Tokenizer, std::string> from_json(std::string_view json);

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

    // The setters are not safe beside a running encode_batch.
    void set_padding(std::optional<Padding> padding);
    void set_truncation(std::optional<Truncation> truncation);

    // Adds tokens as special, their other fields as given: one the vocabulary
    // or the added tokens already hold keeps its id, a new one gets the next
    // id after both. From then on they are matched in texts as added tokens.
    void add_special_tokens(std::span<const AddedToken> tokens);

    // Encodes each text (UTF-8; invalid UTF-8 is an error naming the text's
    // place in the batch), adding the post-processor's special tokens when
    // asked, then truncates and pads the batch. Large batches are encoded on
    // several threads; the answer keeps the texts' order.
    base::Decoded<std::vector<Encoding>, std::string> encode_batch(std::span<const std::string> texts,
                                                                   bool add_special_tokens) const;

    // An added token's id, else the model vocabulary's.
    std::optional<std::uint32_t> token_to_id(std::string_view token) const;

private:
    struct State;
    explicit Tokenizer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace korvex::vector::tokenizer
