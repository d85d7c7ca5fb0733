#include "drusk/generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace drusk::generator {
namespace {

const std::vector<std::string> class_chars = {"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "0123456789",
                                              "!@#$%^&*()-_=+[]{};:,.?"};

Classes classes_of(unsigned mask) {
    return Classes{.lower = (mask & 1U) != 0, .upper = (mask & 2U) != 0, .digits = (mask & 4U) != 0,
                   .symbols = (mask & 8U) != 0};
}

std::string pool_of(unsigned mask) {
    std::string pool;
    for (unsigned i = 0; i < 4; ++i) {
        if (mask & (1U << i)) pool += class_chars[i];
    }
    return pool;
}

TEST(GeneratorPassword, RefusesRequestsItCannotMeet) {
    struct Case {
        std::size_t length;
        unsigned mask;
        GenError error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {7, 0xF, GenError::too_short, "length must be at least 8"},
        {5, 0, GenError::too_short, "length must be at least 8"},  // length is judged first
        {0, 0xF, GenError::too_short, "length must be at least 8"},
        {8, 0, GenError::no_class, "no character class selected"},
        {1025, 0xF, GenError::too_long, "length must be at most 1024"},
        {SIZE_MAX, 0xF, GenError::too_long, "length must be at most 1024"},
    };
    for (const auto& c : cases) {
        const auto made = password(c.length, classes_of(c.mask));
        ASSERT_FALSE(made.has_value()) << c.length;
        EXPECT_EQ(made.error(), c.error) << c.length;
        EXPECT_EQ(text(made.error()), c.text);
    }
}

TEST(GeneratorPassword, HoldsEveryChosenClassAndNothingElse) {
    for (unsigned mask = 1; mask < 16; ++mask) {
        const std::string pool = pool_of(mask);
        for (const std::size_t length : {std::size_t{8}, std::size_t{40}, max_password_length}) {
            for (int round = 0; round < 20; ++round) {
                const std::string made = password(length, classes_of(mask)).value();
                ASSERT_EQ(made.size(), length);
                EXPECT_EQ(made.find_first_not_of(pool), std::string::npos) << made;
                for (unsigned i = 0; i < 4; ++i) {
                    if (mask & (1U << i)) {
                        EXPECT_NE(made.find_first_of(class_chars[i]), std::string::npos) << made;
                    }
                }
            }
        }
    }
}

TEST(GeneratorPassword, ShufflesTheGuaranteedCharacters) {
    // Unshuffled, an all-class password would always start with a lower-case letter.
    std::set<std::size_t> classes_seen_first;
    for (int round = 0; round < 400; ++round) {
        const char first = password(8, Classes{}).value().front();
        for (std::size_t i = 0; i < class_chars.size(); ++i) {
            if (class_chars[i].find(first) != std::string::npos) classes_seen_first.insert(i);
        }
    }
    EXPECT_EQ(classes_seen_first.size(), 4U);
}

TEST(GeneratorPassword, DrawsThePoolUniformly) {
    const std::string pool = pool_of(0xF);
    std::map<char, double> counts;
    std::size_t total = 0;
    for (int round = 0; round < 200; ++round) {
        const std::string made = password(max_password_length, Classes{}).value();
        for (const char c : made) ++counts[c];
        total += max_password_length;
    }
    ASSERT_EQ(counts.size(), pool.size());
    const double expected = static_cast<double>(total) / static_cast<double>(pool.size());
    double chi_square = 0;
    for (const auto& [c, n] : counts) chi_square += (n - expected) * (n - expected) / expected;
    // 84 degrees of freedom: 200 is far beyond chance, well within reach of a modulo bias.
    EXPECT_LT(chi_square, 200.0);
}

TEST(GeneratorMemorable, ThreeGroupsOfSixWithADigit) {
    const std::regex shape("[a-z0-9]{6}-[a-z0-9]{6}-[a-z0-9]{6}");
    for (int round = 0; round < 500; ++round) {
        const std::string made = memorable();
        EXPECT_TRUE(std::regex_match(made, shape)) << made;
        EXPECT_NE(made.find_first_of("0123456789"), std::string::npos) << made;
    }
}

// The EFF large list as Debian ships it: "dice number<TAB>word" lines.
std::set<std::string> eff_words() {
    std::ifstream file("/usr/lib/python3/dist-packages/diceware/wordlists/wordlist_en_eff.txt");
    std::set<std::string> words;
    std::string dice;
    std::string word;
    while (file >> dice >> word) words.insert(word);
    return words;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

TEST(GeneratorPassphrase, JoinsListWordsWithoutHyphens) {
    const auto list = eff_words();
    ASSERT_EQ(list.size(), 7776U);
    std::set<std::string> drawn;
    for (int round = 0; round < 200; ++round) {
        const auto words = split(passphrase(max_passphrase_words, "-").value(), '-');
        ASSERT_EQ(words.size(), max_passphrase_words);
        for (const auto& word : words) {
            EXPECT_TRUE(list.contains(word)) << word;
            drawn.insert(word);
        }
    }
    // 20,000 draws from 7,772 words reach nearly all of them, from either end of the list.
    EXPECT_GT(drawn.size(), 7000U);
    EXPECT_TRUE(drawn.contains("abacus") || drawn.contains("zoom") || drawn.contains("zone"));
    EXPECT_EQ(split(passphrase(4, " ").value(), ' ').size(), 4U);
}

TEST(GeneratorPassphrase, CountLimits) {
    EXPECT_EQ(passphrase(0, "-").value(), "");
    EXPECT_EQ(split(passphrase(1, "-").value(), '-').size(), 1U);
    const auto refused = passphrase(max_passphrase_words + 1, "-");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(text(refused.error()), "word count must be at most 100");
}

TEST(GeneratorStrength, MapsZxcvbnEntropyToScores) {
    // Entropies as zxcvbn-c reports them, none near a score boundary.
    const std::vector<std::pair<std::string, int>> cases = {
        {"", 0},
        {"password", 0},            // 0 bits
        {"letmein!", 0},            // 6.5 bits
        {"dragon12", 1},            // 12.6 bits
        {"Xk9", 1},                 // 17.9 bits
        {"blue7horse", 2},          // 24.2 bits
        {"mzp2wv", 3},              // 31.0 bits
        {"Tr0ub4dor&3", 4},         // 46.7 bits
        {"correct horse battery staple", 4},
        {std::string("dragon12\0kV9#mq2!Lx7@pR4z", 25), 1},  // judged up to the NUL: never higher
    };
    for (const auto& [password_text, score] : cases) {
        EXPECT_EQ(strength(password_text), score) << password_text;
    }
}

}  // namespace
}  // namespace drusk::generator
