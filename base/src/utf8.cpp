/*
 * Steps through, checks and repairs UTF-8 text. next_utf8 judges one sequence, and the validity
 * check, the repair and the count move on by the length it returns, so they rely on that length
 * being at least 1 even for bad bytes. utf8_prefix works apart from it and looks only at
 * continuation bits.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace base {

// Needs i < s.size(), as s[i] is read unchecked. On failure the length covers only the bytes that
// fitted so far: E2 82 41 gives {2, false}, so the 41 is then read as a sequence of its own.
Utf8Step next_utf8(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) return {1, true};
    std::size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        needed = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        needed = 2;
        if (lead == 0xe0) lower = 0xa0;  // overlong
        if (lead == 0xed) upper = 0x9f;  // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        needed = 3;
        if (lead == 0xf0) lower = 0x90;  // overlong
        if (lead == 0xf4) upper = 0x8f;  // beyond U+10FFFF
    } else {
        return {1, false};
    }
    std::size_t length = 1;
    for (; length <= needed; ++length) {
        if (i + length >= s.size()) return {length, false};
        const auto byte = static_cast<unsigned char>(s[i + length]);
        if (byte < lower || byte > upper) return {length, false};
        // Only the second byte can have a narrowed range; later ones may be any continuation byte.
        lower = 0x80;
        upper = 0xbf;
    }
    return {length, true};
}

// ASCII is stepped over in place, eight bytes at a time while none has its
// high bit set: paths and texts are mostly ASCII, and this runs over every
// path a start compares with its row.
bool is_valid_utf8(std::string_view s) {
    constexpr std::uint64_t high_bits = 0x8080808080808080;
    for (std::size_t i = 0; i < s.size();) {
        std::uint64_t word = 0;
        if (s.size() - i >= sizeof word) {
            std::memcpy(&word, s.data() + i, sizeof word);
            if ((word & high_bits) == 0) {
                i += sizeof word;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const auto step = next_utf8(s, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t run = 0;  // where the valid bytes not yet copied begin
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const auto step = next_utf8(s, i);
        if (!step.valid) {
            out.append(s.substr(run, i - run)).append(replacement);
            // The bad stretch is left out of the next run, as one replacement now stands for it.
            run = i + step.length;
        }
        i += step.length;
    }
    return out.append(s.substr(run));
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    const auto continues = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80; };
    std::size_t end = max_bytes;
    // A sequence has at most three continuation bytes, so three steps back reach its lead byte.
    // For C3 A9 with max_bytes 1, s[1] continues a sequence and end drops to 0.
    for (int back = 0; back < 3 && end > 0 && continues(end); ++back) --end;
    return s.substr(0, end);
}

// An invalid stretch counts as one, like the single replacement to_valid_utf8 writes for it.
std::size_t utf8_length(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); i += next_utf8(s, i).length) ++count;
    return count;
}

}  // namespace base
