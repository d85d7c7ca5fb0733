#include "drusk/typed_text.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace drusk::typed_text {
namespace {

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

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
    const auto lead = static_cast<std::uint8_t>(text[at]);
    const std::size_t length = lead < 0x80    ? 1
                               : lead >= 0xF8 ? 0
                               : lead >= 0xF0 ? 4
                               : lead >= 0xE0 ? 3
                               : lead >= 0xC2 ? 2
                                              : 0;
    if (length == 0 || at + length > text.size()) return {std::nullopt, 1};
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<std::uint8_t>(text[at + i]);
        if ((next & 0xC0) != 0x80) return {std::nullopt, 1};
        code = (code << 6) | (next & 0x3F);
    }
    return {code, length};
}

}  // namespace

std::vector<std::string_view> split_at_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Char c = char_at(text, at);
        if (c.code && is_white_space(*c.code)) {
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
        } else if (is_unprintable(*c.code) || is_white_space(*c.code)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c.code));
        } else {
            out += text.substr(at, c.length);
        }
        at += c.length;
    }
    return out + '"';
}

}  // namespace drusk::typed_text
