#pragma once
// UTF-8 checks and the lossy decode browsers use: each maximal invalid
// sequence becomes one U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

struct Utf8Step {
    std::size_t length;  // bytes consumed
    bool valid;
};

// The sequence starting at s[i]: valid, or the maximal invalid prefix.
Utf8Step next_utf8(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);
std::string to_valid_utf8(std::string_view s);

// The longest start of `s` at most `max_bytes` long that does not end inside a
// character: `s` whole when it fits, else cut back to the start of the
// character that straddles `max_bytes` (at most three bytes back, so input
// that is not UTF-8 is still cut quickly, though not necessarily well).
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

// Characters in `s` as next_utf8 steps through it: each maximal invalid
// sequence counts as one, as it would once made valid.
std::size_t utf8_length(std::string_view s);

}  // namespace base
