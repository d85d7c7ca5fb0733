#pragma once
// A deterministic stand-in for a text model: every word of the text (a run
// of letters and digits, lower-cased; each character of a script written
// without spaces alone) adds one to the dimension its hash picks, and the
// sum comes back at unit length. Texts sharing words lie close, as with a
// real model; nothing is loaded. Needs velk_text, which korvex links.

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
        std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
        for (const unsigned char c : word) hash = (hash ^ c) * 1099511628211ull;
        vector[hash % dimensions] += 1.0f;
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
