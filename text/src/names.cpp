/*
 * Filters control, invisible and direction-changing characters out of a UTF-8 name by decoding,
 * testing and re-encoding one character at a time.
 */
#include "velk_text/names.hpp"

#include "velk_text/chars.hpp"

namespace velk_text {

bool is_hidden_mark(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x061C || c == 0x180E || c == 0x200B ||
           c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

std::string visible_name(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t at = 0; at < utf8.size();) {
        const char32_t c = next_char(utf8, at);
        // Malformed bytes arrive here as U+FFFD, which is not hidden, so they stay visible.
        if (!is_hidden_mark(c)) append_char(out, c);
    }
    return out;
}

}  // namespace velk_text
