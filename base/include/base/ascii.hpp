#pragma once
// ASCII-only text helpers for names, schemes and extensions: bytes outside
// A-Z are left as they are, so UTF-8 passes through unchanged.

#include <string>
#include <string_view>

namespace base {

// `text` with A-Z turned into a-z and every other byte kept.
std::string ascii_lower(std::string_view text);
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Space, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// The value of one hex digit (either case), or -1 for any other byte.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `text` without the ASCII white space around it.
std::string_view trim_ascii(std::string_view text);

// The extension of the last '/'-separated component, without its dot and
// ASCII lower-cased: "/a.d/Report.TAR.GZ" -> "gz". Empty when that component
// has no dot, its only dot leads it (".gitignore"), it ends in a dot, or the
// extension is not valid UTF-8.
std::string extension_of(std::string_view name_or_path);

}  // namespace base
