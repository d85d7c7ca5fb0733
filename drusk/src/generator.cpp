#include "drusk/generator.hpp"

#include <sodium.h>
#include <zxcvbn.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/sodium.hpp"
#include "drusk/crypto.hpp"
#include "eff_large.hpp"

namespace drusk::generator {
namespace {

constexpr std::array<std::string_view, 4> class_chars = {
    "abcdefghijklmnopqrstuvwxyz",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "0123456789",
    "!@#$%^&*()-_=+[]{};:,.?",
};
constexpr std::string_view memorable_alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view digit_chars = "0123456789";
constexpr std::size_t memorable_group = 6;
constexpr std::size_t memorable_groups = 3;

// Uniform below n (n ≤ 2^32 - 1 for every pool here), by rejection sampling.
std::size_t uniform_below(std::size_t n) {
    base::ensure_sodium();
    return randombytes_uniform(static_cast<std::uint32_t>(n));
}

char draw_from(std::string_view pool) { return pool[uniform_below(pool.size())]; }

void shuffle(std::string& text) {
    for (std::size_t i = text.size(); i > 1; --i) std::swap(text[i - 1], text[uniform_below(i)]);
}

bool all_lower_ascii(std::string_view word) {
    return !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string_view::npos;
}

// "dice number<TAB>word" lines; the hyphenated words are dropped.
const std::vector<std::string_view>& words() {
    static const std::vector<std::string_view> list = [] {
        std::vector<std::string_view> out;
        std::string_view rest = word_lists::eff_large;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
            const std::size_t tab = line.find('\t');
            if (tab == std::string_view::npos) continue;
            const std::string_view word = line.substr(tab + 1).substr(0, line.substr(tab + 1).find('\t'));
            if (all_lower_ascii(word)) out.push_back(word);
        }
        return out;
    }();
    return list;
}

// zxcvbn's guesses_to_score thresholds, on the entropy zxcvbn-c reports.
int score_of_bits(double bits) {
    constexpr std::array<double, 4> thresholds = {1e3 + 5, 1e6 + 5, 1e8 + 5, 1e10 + 5};
    const double guesses = std::exp2(bits);
    int score = 0;
    while (score < 4 && guesses >= thresholds[static_cast<std::size_t>(score)]) ++score;
    return score;
}

}  // namespace

std::string text(GenError error) {
    switch (error) {
        case GenError::no_class: return "no character class selected";
        case GenError::too_short: return "length must be at least " + std::to_string(min_password_length);
        case GenError::too_long: return "length must be at most " + std::to_string(max_password_length);
        case GenError::too_many_words: return "word count must be at most " + std::to_string(max_passphrase_words);
    }
    return {};
}

GenResult<std::string> password(std::size_t length, Classes classes) {
    if (length < min_password_length) return std::unexpected(GenError::too_short);
    if (length > max_password_length) return std::unexpected(GenError::too_long);
    const std::array<bool, 4> chosen = {classes.lower, classes.upper, classes.digits, classes.symbols};
    std::string pool;
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        if (!chosen[i]) continue;
        pool += class_chars[i];
        out += draw_from(class_chars[i]);
    }
    if (pool.empty()) return std::unexpected(GenError::no_class);
    while (out.size() < length) out += draw_from(pool);
    shuffle(out);
    return out;
}

std::string memorable() {
    std::string chars;
    for (std::size_t i = 0; i + 1 < memorable_group * memorable_groups; ++i) chars += draw_from(memorable_alphabet);
    chars += draw_from(digit_chars);
    shuffle(chars);
    std::string out;
    for (std::size_t group = 0; group < memorable_groups; ++group) {
        if (group > 0) out += '-';
        out += chars.substr(group * memorable_group, memorable_group);
    }
    crypto::keys::wipe(std::span(reinterpret_cast<std::uint8_t*>(chars.data()), chars.size()));
    return out;
}

GenResult<std::string> passphrase(std::size_t count, std::string_view separator) {
    if (count > max_passphrase_words) return std::unexpected(GenError::too_many_words);
    const auto& list = words();
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += separator;
        out += list[uniform_below(list.size())];
    }
    return out;
}

int strength(std::string_view password) {
    if (password.empty()) return 0;
    // zxcvbn-c reads a C string, so a NUL ends the text it judges: only ever a lower score.
    std::string copy(password);
    const int score = score_of_bits(ZxcvbnMatch(copy.c_str(), nullptr, nullptr));
    crypto::keys::wipe(std::span(reinterpret_cast<std::uint8_t*>(copy.data()), copy.size()));
    return score;
}

}  // namespace drusk::generator
