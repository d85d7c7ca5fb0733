#pragma once
// Normalizers: each rewrites a text before it is cut into words. No offsets
// are kept (encodings here carry none), so each is a plain text-to-text step.

#include <memory>
#include <string>

#include "base/decoded.hpp"
#include "vector/tokenizer_json.hpp"
#include "vector/tokenizer_split.hpp"

namespace korvex::vector::tokenizer {

class Normalizer {
public:
    virtual ~Normalizer() = default;
    // Rewrites text (valid UTF-8) in place; it stays valid UTF-8.
    virtual Failure normalize(std::string& text) const = 0;
};

// A normalizer from its JSON; null (no normalizer) gives nullptr.
base::Decoded<std::unique_ptr<Normalizer>, std::string> read_normalizer(const Json& json, const std::string& where,
                                                                        int depth = 0);

}  // namespace korvex::vector::tokenizer
