/*
 * Checks how passages cuts a text into spans, first against tables of expected spans and then by
 * rules that must hold for generated texts. Helpers build the input: repeat gives runs of one
 * piece, unspaced gives characters that weigh 1 unit where a letter weighs 0.25, and
 * generated_text mixes both with white space and punctuation. The tables cover UTF-32 and UTF-8
 * input. The generated texts go through several budgets, with weight_of adding up the weights
 * separately from the cutter. The last test compares a capped list with the uncapped list of the
 * same text.
 */
#include "korvex/embed/chunk.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "korvex/utils.hpp"
#include "velk_text/chars.hpp"
#include "velk_text/rule.hpp"

namespace korvex::embed::chunk {
// Lets a failing comparison print the spans.
void PrintTo(const Span& span, std::ostream* out) { *out << '(' << span.start << ", " << span.end << ')'; }
}  // namespace korvex::embed::chunk

namespace {

using korvex::embed::chunk::passage_overlap_units;
using korvex::embed::chunk::passage_units;
using korvex::embed::chunk::passages;
using korvex::embed::chunk::passages_per_file;
using korvex::embed::chunk::Span;

// Every White_Space character.
constexpr std::u32string_view white_space =
    U"\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A"
    U"\u2028\u2029\u202F\u205F\u3000";

std::u32string repeat(std::u32string_view piece, std::size_t times) {
    std::u32string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Characters of unspaced scripts only (Han, Hiragana, Katakana, Hangul, Thai).
std::u32string unspaced(std::size_t count) {
    // The pool holds 20 characters and is walked round and round, so a count always gives the same
    // text. Each must weigh 1, since one that weighed 0.25 would shift the spans that
    // unspaced_spans predicts.
    static constexpr std::u32string_view pool = U"東京会議预算审核あいうカタ한국어ภาษา";
    std::u32string text;
    for (std::size_t i = 0; i < count; ++i) text.push_back(pool[i % pool.size()]);
    return text;
}

// What the pass's arguments make of `count` unspaced characters: 512-character
// windows, each starting 480 after the one before.
std::vector<Span> unspaced_spans(std::size_t count) {
    std::vector<Span> spans;
    for (std::size_t start = 0;; start += 480) {
        spans.push_back({start, std::min(start + 512, count)});
        // Stopping at the first window that reaches the end avoids a last span lying wholly inside
        // the one before. For 1,000 characters the starts are 0, 480 and 960; the third window
        // would run to 1,472, so it is clipped to 1,000 and the list ends. A count of 0 would give
        // one empty span, so callers pass positive counts.
        if (start + 512 >= count) return spans;
    }
}

std::vector<Span> pick(const std::vector<Span>& spans, const std::vector<std::size_t>& positions) {
    std::vector<Span> picked;
    // at throws for a position past the end, so a wrong list of positions fails the test instead
    // of reading outside the vector.
    for (std::size_t at : positions) picked.push_back(spans.at(at));
    return picked;
}

std::string code_point(char32_t c) {
    // Sixteen bytes hold the prefix, up to eight hex digits and the terminator.
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
    return name;
}

// Twenty letters, then `between`, then twenty more.
std::u32string letters_around(char32_t between) { return repeat(U"a", 20) + between + repeat(U"b", 20); }

TEST(Passages, CutsEachCaseAsExpected) {
    struct Case {
        const char* name;
        std::u32string text;
        std::size_t max_units;
        std::size_t overlap_units;
        std::size_t cap;
        std::vector<Span> spans;
    };
    const std::size_t units = passage_units;
    const std::size_t overlap = passage_overlap_units;
    const std::size_t cap = passages_per_file;
    // The thirtieth window of 14,400 characters starts at 13,920; the twenty-fifth of 12,000
    // starts at 11,520.
    const std::vector<Span> thirty = unspaced_spans(14'400);
    const std::vector<Span> twenty_five = unspaced_spans(12'000);

    // The rows of twenty words can be worked by hand. With 8 units a window holds 32 letters, so
    // the first span ends after the space, at 30, and an overlap of 1 unit, or 4 letters, starts
    // the next at 26. With 16 units the window is 64 letters and the overlap is held to 32, so an
    // end at 60 is followed by a start at 28. With 9 units it is 36 letters and 18, so 35 is
    // followed by 17.
    const std::vector<Case> cases = {
        {"empty", U"", units, overlap, cap, {}},
        {"every white space character", repeat(white_space, 3), units, overlap, cap, {}},
        {"hello world", U"hello world", units, overlap, cap, {{0, 11}}},
        {"white space at the ends is kept", U"  hello\u3000", units, overlap, cap, {{0, 8}}},
        // No break anywhere: each 2,048-letter window ends at its midpoint and
        // the next starts 128 letters (32 units) back.
        {"5,000 letters without white space",
         repeat(U"x", 5000),
         units,
         overlap,
         cap,
         {{0, 1024}, {896, 1920}, {1792, 2816}, {2688, 3712}, {3584, 5000}}},
        {"word x 1000: ends just after the last space that fits",
         repeat(U"word ", 1000),
         units,
         overlap,
         cap,
         {{0, 2045}, {1917, 3965}, {3837, 5000}}},
        {"1,000 unspaced characters weigh 1 each",
         unspaced(1000),
         units,
         overlap,
         cap,
         {{0, 512}, {480, 992}, {960, 1000}}},
        {"a break in the first half only does not count",
         repeat(U"x", 100) + U" " + repeat(U"y", 3000),
         units,
         overlap,
         cap,
         {{0, 1024}, {896, 1920}, {1792, 3101}}},
        {"a break at the window's middle counts",
         repeat(U"x", 1024) + U" " + repeat(U"y", 1975),
         units,
         overlap,
         cap,
         {{0, 1025}, {897, 1921}, {1793, 3000}}},
        {"overlap 0 shares nothing",
         repeat(U"x", 5000),
         units,
         0,
         cap,
         {{0, 1024}, {1024, 2048}, {2048, 3072}, {3072, 5000}}},

        // 29 characters fit the window; the break at the start is in its first half.
        {"the middle of an odd window rounds down", U"東" + repeat(U"x", 40), 8, 0, 0, {{0, 14}, {14, 41}}},

        // Budgets out of range.
        {"max_units below 8 counts as 8", repeat(U"word ", 20), 0, 1, 0, {{0, 30}, {26, 55}, {51, 80}, {76, 100}}},
        {"overlap above half the window is held to half",
         repeat(U"word ", 20),
         16,
         1000,
         0,
         {{0, 60}, {28, 90}, {58, 100}}},
        {"half of an odd window keeps its quarter units",
         repeat(U"word ", 20),
         9,
         1000,
         0,
         {{0, 35}, {17, 50}, {32, 65}, {47, 80}, {62, 95}, {77, 100}}},

        // Sampling down to the cap.
        {"30 spans, cap 24", unspaced(14'400), units, overlap, cap,
         pick(thirty, {0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, 15, 16, 17, 18, 20, 21, 22, 23, 25, 26, 27, 29})},
        {"25 spans, cap 24", unspaced(12'000), units, overlap, cap,
         pick(twenty_five, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 24})},
        {"30 spans, cap 0 keeps all", unspaced(14'400), units, overlap, 0, thirty},
        {"25 spans, cap 25 keeps all", unspaced(12'000), units, overlap, 25, twenty_five},
        {"30 spans, cap 1 keeps the first", unspaced(14'400), units, overlap, 1, {{0, 512}}},
        {"30 spans, cap 2 keeps the ends", unspaced(14'400), units, overlap, 2, pick(thirty, {0, 29})},
    };
    // The sampling rows rely on these sizes. For caps of 2 and 24 the expected positions equal i *
    // (n - 1) / (cap - 1) rounded down: with 30 spans and cap 24, i = 3 gives 3 (87 / 23), i = 4
    // gives 5 (116 / 23) and i = 23 gives 29. That formula would divide by zero for cap 1, which
    // has its own row.
    ASSERT_EQ(thirty.size(), 30u);
    ASSERT_EQ(twenty_five.size(), 25u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(passages(std::u32string_view(c.text), c.max_units, c.overlap_units, c.cap), c.spans);
    }
}

// A 32-letter window over twenty letters, one character and twenty more: it
// ends just after that character when it is a break, else at its middle.
TEST(Passages, EndOnlyAfterWhiteSpaceOrAnUnspacedCharacter) {
    // An unspaced character weighs 1, so its window holds 29 characters rather than 32. The end at
    // 21 is past the middle of either, so one expected list serves both kinds of break.
    const std::vector<Span> after_it = {{0, 21}, {21, 41}};
    const std::vector<Span> at_the_middle = {{0, 16}, {16, 41}};
    // The copy into a string is needed because a view cannot be joined to a literal with +.
    for (const char32_t c : std::u32string(white_space) + U"東あカ한ภ") {
        SCOPED_TRACE(code_point(c));
        EXPECT_EQ(passages(std::u32string_view(letters_around(c)), 8, 0, 0), after_it);
    }
    // Zero-width space, Mongolian vowel separator, word joiner and BOM are not
    // White_Space; CJK punctuation, long vowel mark and full-width letters are
    // not of an unspaced script.
    for (const char32_t c : std::u32string_view(U"\u200B\u180E\u2060\uFEFF-_。、ーＡ")) {
        SCOPED_TRACE(code_point(c));
        EXPECT_EQ(passages(std::u32string_view(letters_around(c)), 8, 0, 0), at_the_middle);
    }
}

TEST(Passages, Utf8OffsetsCountCharactersNotBytes) {
    struct Case {
        const char* name;
        std::string utf8;
        std::vector<Span> spans;
    };
    // The first text is 14 bytes but 9 characters, so a span counted in bytes would end at 14. The
    // unspaced characters take 3 bytes each, 3,000 in all.
    const std::vector<Case> cases = {
        {"short mixed text", "Zürich 東京", {{0, 9}}},
        {"1,000 unspaced characters", velk_text::to_utf8(unspaced(1000)), {{0, 512}, {480, 992}, {960, 1000}}},
        // Each stray byte is one U+FFFD, which weighs as a letter.
        {"5,000 malformed bytes",
         std::string(5000, '\xFF'),
         {{0, 1024}, {896, 1920}, {1792, 2816}, {2688, 3712}, {3584, 5000}}},
        {"non-ASCII white space only", "\u3000\u00A0 \n\u2029", {}},
        // The pass cuts the normalized text.
        {"letter, three spaces, letter after normalizing", korvex::utils::normalize_ws("x   y"), {{0, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(passages(std::string_view(c.utf8), passage_units, passage_overlap_units, passages_per_file), c.spans);
    }
}

// ---- properties over generated texts

double weight_of(std::u32string_view chars) {
    // Sums of 1 and 0.25 are exact in a double at these sizes, so the budgets can be compared
    // without a tolerance.
    double total = 0;
    for (char32_t c : chars) total += velk_text::is_segmented(c) ? 1.0 : 0.25;
    return total;
}

// Words, runs of unspaced characters, long runs without any break, and
// assorted white space and punctuation, in random order.
std::u32string generated_text(unsigned seed) {
    // The standard fixes the sequence mt19937 gives for a seed, and taking the remainder keeps it
    // portable, unlike the library's distributions. A failing seed can therefore be run again.
    std::mt19937 random(seed);
    const auto below = [&random](unsigned bound) { return static_cast<std::size_t>(random() % bound); };
    // The target lies between 2,000 and 13,999 characters. The last piece may pass it, by up to
    // 2,999 after a long run.
    const std::size_t length = 2000 + below(12'000);
    std::u32string text;
    while (text.size() < length) {
        switch (below(6)) {
            case 0: text += repeat(U"w", 1 + below(12)); break;
            case 1: text += unspaced(1 + below(40)); break;
            case 2: text += repeat(U"é", 1 + below(3000)); break;
            case 3: text.push_back(white_space[below(white_space.size())]); break;
            case 4: text += U"。, "; break;
            default: text += U"Zürich "; break;
        }
    }
    return text;
}

TEST(Passages, CoverTheTextInOrderWithinBothBudgets) {
    struct Budgets {
        std::size_t max_units;
        std::size_t overlap_units;
        // What the two arguments come to in effect: 3 with 2 works as 8 with 2, and 9 with 1,000
        // works as 9 with 4.5.
        double window;
        double overlap;
    };
    const std::vector<Budgets> budgets = {
        {3, 2, 8, 2}, {8, 4, 8, 4}, {9, 1000, 9, 4.5}, {16, 0, 16, 0}, {64, 7, 64, 7}, {512, 32, 512, 32},
    };
    for (unsigned seed = 1; seed <= 8; ++seed) {
        const std::u32string text = generated_text(seed);
        for (const auto& b : budgets) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", max_units " + std::to_string(b.max_units) +
                         ", overlap_units " + std::to_string(b.overlap_units));
            // Cap 0 turns sampling off; dropped spans would leave gaps and break the checks below.
            const std::vector<Span> spans = passages(std::u32string_view(text), b.max_units, b.overlap_units, 0);
            ASSERT_FALSE(spans.empty());
            EXPECT_EQ(spans.front().start, 0u);
            EXPECT_EQ(spans.back().end, text.size());
            const std::u32string_view chars(text);
            for (std::size_t i = 0; i < spans.size(); ++i) {
                const Span span = spans[i];
                // This has to stop the test on failure, because the lengths taken below are
                // unsigned and would wrap if a span ran backwards.
                ASSERT_LT(span.start, span.end) << "span " << i;
                EXPECT_LE(weight_of(chars.substr(span.start, span.end - span.start)), b.window) << "span " << i;
                if (i == 0) continue;
                const Span before = spans[i - 1];
                ASSERT_GT(span.start, before.start) << "span " << i;
                ASSERT_LE(span.start, before.end) << "gap before span " << i;
                // Ends may repeat (a short window after a long overlap) but never go back.
                EXPECT_GE(span.end, before.end) << "span " << i;
                // With an overlap of 0 this and the gap check together force each span to start
                // exactly where the one before ended.
                EXPECT_LE(weight_of(chars.substr(span.start, before.end - span.start)), b.overlap) << "span " << i;
            }
        }
    }
}

TEST(Passages, CapKeepsAnEvenSelectionWithBothEnds) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
        const std::u32string text = generated_text(seed);
        for (const std::size_t cap : {2u, 5u, 24u}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", cap " + std::to_string(cap));
            // A small window gives well over 24 spans.
            const std::vector<Span> all = passages(std::u32string_view(text), 16, 4, 0);
            const std::vector<Span> kept = passages(std::u32string_view(text), 16, 4, cap);
            // Sampling only happens above the cap. A text has at least 2,000 characters and a
            // 16-unit window holds at most 64, so covering it takes at least 32 spans, more than
            // the largest cap of 24.
            ASSERT_GT(all.size(), cap);
            ASSERT_EQ(kept.size(), cap);
            EXPECT_EQ(kept.front(), all.front());
            EXPECT_EQ(kept.back(), all.back());
            // Kept spans appear in the full list in order; the strides between
            // them differ by at most one.
            std::vector<std::size_t> positions;
            auto from = all.begin();
            for (const Span& span : kept) {
                // The search resumes after the last match, so a kept span that is repeated or out
                // of order is not found.
                from = std::find(from, all.end(), span);
                ASSERT_NE(from, all.end());
                positions.push_back(static_cast<std::size_t>(from - all.begin()));
                ++from;
            }
            // Starts above any possible stride. The caps are at least 2, so there is always a
            // stride to measure; without one, longest - shortest would wrap below zero.
            std::size_t shortest = all.size();
            std::size_t longest = 0;
            for (std::size_t i = 1; i < positions.size(); ++i) {
                shortest = std::min(shortest, positions[i] - positions[i - 1]);
                longest = std::max(longest, positions[i] - positions[i - 1]);
            }
            // With 30 spans and cap 24, for example, 17 strides of 1 and 6 of 2 make up the 29
            // steps.
            EXPECT_LE(longest - shortest, 1u);
        }
    }
}

}  // namespace
