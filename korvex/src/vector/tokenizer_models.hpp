#pragma once
// The models that turn one word into tokens: Unigram (the best-scoring
// segmentation over the vocabulary, by Viterbi) and WordPiece (greedy
// longest match first, continuations marked by a prefix).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/decoded.hpp"
#include "vector/tokenizer_json.hpp"
#include "vector/tokenizer_split.hpp"

namespace korvex::vector::tokenizer {

struct Token {
    std::string text;
    std::uint32_t id;
};

// Token text to id, looked up by string_view without a copy.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using IdMap = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

class Model {
public:
    virtual ~Model() = default;
    // Appends the tokens of one word (valid UTF-8, not empty).
    virtual Failure tokenize(std::string_view word, std::vector<Token>& out) const = 0;
    virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
    // One past the largest id the vocabulary holds.
    virtual std::uint32_t id_end() const = 0;
};

base::Decoded<std::unique_ptr<Model>, std::string> read_model(const Json& json);

}  // namespace korvex::vector::tokenizer
