#pragma once
// A deterministic stand-in for a text model: every word of the text (a run
// of letters and digits, lower-cased; each character of a script written
// without spaces alone) adds a vector of random signs that its hash seeds,
// and the sum comes back at unit length. Texts sharing words lie close, as
// with a real model, and different words lie nearly square to each other
// whatever the width; nothing is loaded. Needs velk_text, which korvex links.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velk_text/chars.hpp"
#include "velk_text/rule.hpp"

namespace velk_testing {

inline std::vector<float> hashed_words(std::string_view text, std::size_t dimensions = 256) {
    std::vector<float> vector(dimensions, 0.0f);
    std::string word;
    const auto add = [&] {
        if (word.empty()) return;
        std::uint64_t state = 14695981039346656037ull;  // FNV-1a seeds splitmix64
        for (const unsigned char c : word) state = (state ^ c) * 1099511628211ull;
        for (float& x : vector) {
            std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            x += (z ^ (z >> 31)) & 1 ? 1.0f : -1.0f;
        }
        word.clear();
    };
    for (const char32_t c : velk_text::to_chars(velk_text::lower_text(text))) {
        if (velk_text::is_segmented(c)) {
            add();
            velk_text::append_char(word, c);
            add();
        } else if (velk_text::is_word_char(c)) {
            velk_text::append_char(word, c);
        } else {
            add();
        }
    }
    add();
    float length = 0;
    for (const float x : vector) length += x * x;
    length = std::sqrt(length);
    if (length > 0) {
        for (float& x : vector) x /= length;
    }
    return vector;
}

}  // namespace velk_testing
