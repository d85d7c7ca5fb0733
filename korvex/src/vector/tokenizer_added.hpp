#pragma once
// The added tokens: found in a text before the model sees it, each becoming
// one id. Tokens with normalized unset are looked for in the text as given;
// the others, their content normalized, in each stretch of normalized text
// between the first kind.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/vector/tokenizer.hpp"
#include "vector/byte_trie.hpp"
#include "vector/tokenizer_models.hpp"
#include "vector/tokenizer_normalize.hpp"

namespace korvex::vector::tokenizer {

// A stretch of a text: an added token (entry set) or text between tokens.
struct Segment {
    std::size_t begin;
    std::size_t end;
    std::optional<std::uint32_t> entry;
};

class AddedVocabulary {
public:
    std::optional<std::uint32_t> id_of(std::string_view content) const;
    // One past the largest id held (0 when empty).
    std::uint32_t id_end() const { return id_end_; }

    // Adds a token under id unless its content is empty or already held;
    // an added token held already is marked special when the new one is.
    void add(const AddedToken& token, std::uint32_t id);

    // Builds the search tries again, normalizing the normalized tokens'
    // content with normalizer (or leaving it, without one or when it fails).
    void refresh(const Normalizer* normalizer);

    // Cuts text around the tokens of one kind, left to right, longest first.
    void split(std::string_view text, bool normalized, std::vector<Segment>& out) const;

    const Token& token(std::uint32_t entry) const { return entries_[entry].token; }

private:
    struct Entry {
        AddedToken added;
        Token token;
    };

    std::vector<Entry> entries_;
    IdMap by_content_;
    ByteTrie raw_;
    ByteTrie normalized_;
    std::uint32_t id_end_ = 0;
};

}  // namespace korvex::vector::tokenizer
