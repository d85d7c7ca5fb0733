#include "vector/charsmap.hpp"

#include <optional>

#include "vector/tokenizer_unicode.hpp"

namespace korvex::vector::tokenizer {

namespace {

// Darts-clone's unit layout: a label in the low byte (bit 31 set marks a value
// unit, so no byte matches it), bit 8 "has a value below", and an offset to
// the children in bits 10-31, scaled by 256 when bit 9 is set.
std::uint32_t unit_label(std::uint32_t unit) { return unit & ((1u << 31) | 0xff); }
bool unit_has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) != 0; }
std::uint32_t unit_value(std::uint32_t unit) { return unit & ((1u << 31) - 1); }
std::uint32_t unit_offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

std::uint32_t little_endian_u32(const char* at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(at[i]);
    return value;
}

int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 == 0 && !text.empty() && text.back() == '=') {
        text.remove_suffix(1);
        if (text.back() == '=') text.remove_suffix(1);
    }
    if (text.size() % 4 == 1) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const int digit = base64_digit(c);
        if (digit < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(digit);
        if (++count == 4) {
            bytes.push_back(static_cast<char>(bits >> 16));
            bytes.push_back(static_cast<char>(bits >> 8));
            bytes.push_back(static_cast<char>(bits));
            bits = 0;
            count = 0;
        }
    }
    if (count == 2) bytes.push_back(static_cast<char>(bits >> 4));
    if (count == 3) {
        bytes.push_back(static_cast<char>(bits >> 10));
        bytes.push_back(static_cast<char>(bits >> 2));
    }
    return bytes;
}

base::Decoded<Charsmap, std::string> Charsmap::from_base64(std::string_view text) {
    auto bytes = decode_base64(text);
    if (!bytes) return std::string("precompiled_charsmap is not base64");
    return from_bytes(*bytes);
}

base::Decoded<Charsmap, std::string> Charsmap::from_bytes(std::string_view bytes) {
    Charsmap map;
    // An empty map is spm's "identity" rule: nothing to replace.
    if (bytes.empty()) return map;
    if (bytes.size() < 4) return std::string("precompiled_charsmap is too short for its trie size");
    const std::uint32_t trie_bytes = little_endian_u32(bytes.data());
    if (trie_bytes == 0 || trie_bytes % 4 != 0 || trie_bytes > bytes.size() - 4) {
        return "precompiled_charsmap's trie size " + std::to_string(trie_bytes) + " does not fit its " +
               std::to_string(bytes.size()) + " bytes";
    }
    map.units_.resize(trie_bytes / 4);
    for (std::size_t i = 0; i < map.units_.size(); ++i) map.units_[i] = little_endian_u32(bytes.data() + 4 + 4 * i);
    map.replacements_ = std::string(bytes.substr(4 + trie_bytes));
    if (auto error = map.check_reachable(); !error.empty()) return "precompiled_charsmap's trie " + error;
    return map;
}

std::string_view Charsmap::replacement_at(std::uint32_t value) const {
    const std::string_view rest = std::string_view(replacements_).substr(value);
    return rest.substr(0, rest.find('\0'));
}

// Walks every node the trie can reach, trying each byte below each node as
// the search would, so no text can later lead it outside its units or its
// strings. A visited set stops a corrupted trie that loops.
std::string Charsmap::check_reachable() const {
    const std::size_t size = units_.size();
    std::vector<bool> visited(size, false);
    std::vector<std::uint32_t> work{0};
    visited[0] = true;
    while (!work.empty()) {
        const std::uint32_t node = work.back();
        work.pop_back();
        const std::uint32_t below = node ^ unit_offset(units_[node]);
        if (below >= size) return "points outside its array";
        if (node != 0 && unit_has_leaf(units_[node])) {
            const std::uint32_t value = unit_value(units_[below]);
            if (value >= replacements_.size()) return "points outside its replacement strings";
            if (first_invalid_utf8(replacement_at(value)) != std::string_view::npos) {
                return "holds a replacement that is not UTF-8";
            }
        }
        for (std::uint32_t byte = 1; byte < 256; ++byte) {
            const std::uint32_t child = below ^ byte;
            if (child >= size || unit_label(units_[child]) != byte || visited[child]) continue;
            visited[child] = true;
            work.push_back(child);
        }
    }
    return {};
}

Charsmap::Rule Charsmap::longest_rule(std::string_view text) const {
    Rule rule;
    if (units_.empty()) return rule;
    const std::size_t size = units_.size();
    std::uint32_t node = unit_offset(units_[0]);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // A NUL ends the key, as the trie's own search reads keys.
        if (byte == 0) break;
        node ^= byte;
        if (node >= size) break;
        const std::uint32_t unit = units_[node];
        if (unit_label(unit) != byte) break;
        node ^= unit_offset(unit);
        if (node >= size) break;
        // A rule ending inside a character would leave broken UTF-8; spm's
        // maps never hold one, and a hostile one is not followed.
        const bool ends_a_char = i + 1 == text.size() || (static_cast<unsigned char>(text[i + 1]) & 0xc0) != 0x80;
        if (unit_has_leaf(unit) && ends_a_char) {
            rule.length = i + 1;
            rule.replacement = replacement_at(unit_value(units_[node]));
        }
    }
    return rule;
}

void Charsmap::normalize(std::string_view text, std::string& out) const {
    out.reserve(out.size() + text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Rule rule = longest_rule(text.substr(at));
        if (rule.length > 0) {
            out += rule.replacement;
            at += rule.length;
            continue;
        }
        const std::size_t length = utf8_length(static_cast<unsigned char>(text[at]));
        out.append(text.substr(at, length));
        at += length;
    }
}

}  // namespace korvex::vector::tokenizer
