#include "velk_text/chars.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace velk_text {
namespace {

// Whether no byte sequence is malformed, so that reading and writing the
// characters again gives the same bytes.
bool well_formed(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace

char32_t next_char(std::string_view utf8, std::size_t& at) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    if (bytes[at] < 0x80) return bytes[at++];
    auto i = static_cast<std::int32_t>(at);
    UChar32 c = 0;
    U8_NEXT(bytes, i, static_cast<std::int32_t>(utf8.size()), c);
    at = static_cast<std::size_t>(i);
    return c < 0 ? replacement_char : static_cast<char32_t>(c);
}

std::u32string to_chars(std::string_view utf8) {
    std::u32string chars;
    chars.reserve(utf8.size());
    for (std::size_t at = 0; at < utf8.size();) chars.push_back(next_char(utf8, at));
    return chars;
}

void append_char(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        return;
    }
    if (!is_scalar(c)) c = replacement_char;
    char buffer[U8_MAX_LENGTH];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
    out.append(buffer, static_cast<std::size_t>(length));
}

std::string to_utf8(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars) append_char(out, c);
    return out;
}

bool is_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    return is_scalar(c) && u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::u32string_view trim_space(std::u32string_view chars) {
    while (!chars.empty() && is_space(chars.front())) chars.remove_prefix(1);
    while (!chars.empty() && is_space(chars.back())) chars.remove_suffix(1);
    return chars;
}

namespace {

// Where the text between the White_Space at either end begins and ends.
std::pair<std::size_t, std::size_t> kept_bounds(std::string_view utf8) {
    std::size_t first = utf8.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < utf8.size();) {
        const std::size_t start = at;
        if (is_space(next_char(utf8, at))) continue;
        first = std::min(first, start);
        end = at;
    }
    return first >= end ? std::pair<std::size_t, std::size_t>{0, 0} : std::pair{first, end};
}

}  // namespace

std::string trim_space(std::string_view utf8) {
    // One walk finds the first and last characters that are not space; the
    // text between is copied as it is unless it holds malformed bytes, which
    // read as U+FFFD like everywhere else in the rule.
    const auto [first, end] = kept_bounds(utf8);
    const std::string_view kept = utf8.substr(first, end - first);
    if (well_formed(kept)) return std::string(kept);
    return to_utf8(to_chars(kept));
}

void trim_space_in_place(std::string& utf8) {
    const auto [first, end] = kept_bounds(utf8);
    if (!well_formed(std::string_view(utf8).substr(first, end - first))) {
        utf8 = trim_space(utf8);
        return;
    }
    utf8.erase(end);
    utf8.erase(0, first);
}

namespace {

using CaseFunction = std::int32_t (*)(UChar*, std::int32_t, const UChar*, std::int32_t, const char*, UErrorCode*);

// One character's full mapping by `map` (u_strToLower, u_strToUpper), without
// context; the character itself when `changes` says it has none.
std::u32string case_mapped(char32_t c, UProperty changes, CaseFunction map) {
    if (!is_scalar(c) || !u_hasBinaryProperty(static_cast<UChar32>(c), changes)) return std::u32string(1, c);
    UChar source[U16_MAX_LENGTH];
    std::int32_t source_length = 0;
    U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));
    // A full case mapping is at most three characters.
    UChar mapped[8];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t mapped_length = map(mapped, 8, source, source_length, "", &status);
    if (U_FAILURE(status)) return std::u32string(1, c);
    std::u32string result;
    for (std::int32_t i = 0; i < mapped_length;) {
        UChar32 m = 0;
        U16_NEXT(mapped, i, mapped_length, m);
        result.push_back(static_cast<char32_t>(m));
    }
    return result;
}

}  // namespace

std::u32string lower(char32_t c) {
    if (c < 0x80) return std::u32string(1, c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return case_mapped(c, UCHAR_CHANGES_WHEN_LOWERCASED, u_strToLower);
}

std::string upper_text(std::string_view utf8) {
    std::string upper;
    upper.reserve(utf8.size());
    for (const char32_t c : to_chars(utf8)) {
        if (c < 0x80) {
            upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
            continue;
        }
        for (const char32_t u : case_mapped(c, UCHAR_CHANGES_WHEN_UPPERCASED, u_strToUpper)) append_char(upper, u);
    }
    return upper;
}

std::string lower_text(std::string_view utf8) {
    std::string lowered;
    lowered.reserve(utf8.size());
    for (const char32_t c : to_chars(utf8)) {
        for (const char32_t l : lower(c)) append_char(lowered, l);
    }
    return lowered;
}

}  // namespace velk_text
