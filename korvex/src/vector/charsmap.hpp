#pragma once
// The Precompiled normalizer's rules: spm's compiled character map, as
// tokenizer.json carries it (base64). The bytes are a little-endian uint32
// giving the size of a Darts-clone double-array trie, the trie's 32-bit
// units, then NUL-ended replacement strings the trie's values point into.
//
// Normalizing takes, at each position, the longest rule that matches there
// and writes its replacement; where none matches, one character passes
// unchanged. That is spm's own normalizer; the format's reference
// implementation applies the same rules per grapheme cluster instead, which
// differs only for a cluster whose first character has a rule of its own
// that is not the longest.
//
// Everything the trie can reach is checked when it is read (every value is
// inside the strings, every string is UTF-8), so a corrupted map fails the
// load and normalizing never reads outside it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/decoded.hpp"

namespace korvex::vector::tokenizer {

class Charsmap {
public:
    static base::Decoded<Charsmap, std::string> from_base64(std::string_view text);
    static base::Decoded<Charsmap, std::string> from_bytes(std::string_view bytes);

    // Appends text normalized to out; text must be valid UTF-8.
    void normalize(std::string_view text, std::string& out) const;

private:
    struct Rule {
        std::size_t length = 0;  // bytes of text it replaces; 0 when none matches
        std::string_view replacement;
    };
    Rule longest_rule(std::string_view text) const;
    std::string_view replacement_at(std::uint32_t value) const;
    std::string check_reachable() const;

    std::vector<std::uint32_t> units_;
    std::string replacements_;
};

// Standard base64 (with or without padding); nullopt on anything else.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace korvex::vector::tokenizer
