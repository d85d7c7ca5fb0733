/*
 * Walks typed text one UTF-8 character at a time, either to split it at white space or to quote it
 * so that hidden characters show. Both functions step with char_at, which reports a malformed byte
 * as one unit without a code, so they go past it instead of stopping.
 */
#include "drusk/typed_text.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/utf8.hpp"
#include "velk_text/chars.hpp"

namespace drusk::typed_text {
namespace {

// Controls and the invisible format characters a reader could not see.
bool is_unprintable(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

struct Char {
    std::optional<char32_t> code;  // empty for a byte that is not UTF-8
    std::size_t length;
};

Char char_at(std::string_view text, std::size_t at) {
    const base::Utf8Step step = base::next_utf8(text, at);
    if (!step.valid) return {std::nullopt, 1};
    const auto lead = static_cast<std::uint8_t>(text[at]);
    // Drops the length marker bits of the lead byte: for C3 A9 the mask is 0x1F, giving 3, and the
    // loop makes 3 << 6 | 0x29 = 0xE9.
    char32_t code = step.length == 1 ? lead : lead & (0x7F >> step.length);
    for (std::size_t i = 1; i < step.length; ++i) {
        code = (code << 6) | (static_cast<std::uint8_t>(text[at + i]) & 0x3F);
    }
    return {code, step.length};
}

}  // namespace

// The pieces are views into text and must not outlive it. Runs of white space give no empty
// pieces.
std::vector<std::string_view> split_at_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Char c = char_at(text, at);
        if (c.code && velk_text::is_space(*c.code)) {
            if (at > start) pieces.push_back(text.substr(start, at - start));
            start = at + c.length;
        }
        at += c.length;
    }
    if (text.size() > start) pieces.push_back(text.substr(start));
    return pieces;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const Char c = char_at(text, at);
        if (!c.code) {
            out += fmt::format("\\x{{{:x}}}", static_cast<std::uint8_t>(text[at]));
        } else if (*c.code == '"' || *c.code == '\\') {
            out += '\\';
            out += static_cast<char>(*c.code);
        } else if (is_unprintable(*c.code) || velk_text::is_space(*c.code)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c.code));
        } else {
            out += text.substr(at, c.length);
        }
        at += c.length;
    }
    return out + '"';
}

}  // namespace drusk::typed_text
