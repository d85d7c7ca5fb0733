#include "velk_text/snippet.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velk_text/chars.hpp"

namespace {

using namespace velk_text;

SnippetStyle search_style(bool prefix = false) { return {"**", "**", "...", 80, 20, prefix}; }
SnippetStyle page_style() { return {"<b>", "</b>", "\u2026", 120, 20, false}; }
SnippetStyle narrow_style(bool prefix = false) { return {"[", "]", "~", 30, 5, prefix}; }

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(SnippetLine, MarksWholeWordsLongestFirst) {
    struct Case {
        std::string text;
        std::string query;
        bool prefix;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"在东京 我去了東京塔", "東 東京", false, "在东京 我去了[東京]塔"},
        {"the syntax of taxes", "tax", false, "the syntax of taxes"},
        {"the syntax of taxes", "tax", true, "the syntax of [tax]es"},
        {"Tax, TAX and ｔａｘ.", "tax", false, "[Tax], [TAX] and [ｔａｘ]."},
        {"new  york\n\tcity", "\"new\" city", false, "[new] york [city]"},
        {"a b c", "b c", false, "a [b] [c]"},
        {"istanbul İstanbul", "İSTANBUL", false, "istanbul [İstanbul]"},  // İ lowers to two characters
        {"x東京x", "京", false, "x東[京]x"},  // unspaced terms match anywhere
        {"report report", "-- ??", false, "report report"},
    };
    for (const Case& c : cases) EXPECT_EQ(line_of(c.text, c.query, narrow_style(c.prefix)), c.line) << c.text;
}

// Cut anywhere, a head either decides the line exactly as the whole text
// does or declines: a hit at the cut, a longer term, the window's end, the
// ellipsis after it and white space at the cut all wait for the rest.
TEST(SnippetHead, DecidesOnlyWhatTheRestCannotChange) {
    struct Case {
        std::string text;
        std::string query;
        bool prefix;
        std::size_t decided_from;  // the shortest head that decides, in characters
    };
    const std::vector<Case> cases = {
        {"a tax form then " + repeat("more words ", 10), "tax", false, 31},
        {"taxes are due " + repeat("soon ", 10), "tax", true, 31},
        {"the syntax of taxes " + repeat("x ", 20), "taxes tax", false, 41},
        {"a\n\n  tax   form" + repeat(" y", 30), "tax", false, 37},
        {"东京塔 " + repeat("京", 40), "东京", false, 31},
        {repeat("no hit here ", 10), "tax", false, 0},
        {"short tax", "tax", false, 0},
    };
    for (const Case& c : cases) {
        const std::u32string chars = to_chars(c.text);
        const std::string whole = line_of(c.text, c.query, narrow_style(c.prefix));
        std::size_t first_decided = 0;
        for (std::size_t cut = 0; cut <= chars.size(); ++cut) {
            const auto line = line_of_head(to_utf8(chars.substr(0, cut)), c.query, narrow_style(c.prefix));
            if (!line) continue;
            EXPECT_EQ(*line, whole) << c.text << " cut at " << cut;
            if (first_decided == 0) first_decided = cut;
        }
        EXPECT_EQ(first_decided, c.decided_from) << c.text;
    }
}

// A long ASCII text is first searched by its bytes: the line must stay the
// one the character scan gives, hit or no hit.
TEST(SnippetLine, AsciiTextsGiveTheLineTheScanGives) {
    const std::string filler = repeat("lorem  ipsum\n\t", 20);
    struct Case {
        std::string text;
        std::string query;
        bool prefix;
    };
    const std::vector<Case> cases = {
        {filler + "TAX due", "tax", false},
        {filler + "taxes due", "tax", false},
        {filler + "taxes due", "tax", true},
        {filler + "tax", "ｔａｘ", false},      // a wide term keys as ASCII
        {filler + "strasse", "straße", false},  // ß keys as two characters: no hit in ASCII
        {filler + "nothing here", "tax", false},
        {repeat(" \n", 100) + "x" + filler, "tax", false},  // white space before the first character
        {repeat("a", 40) + repeat(" ", 200) + "b" + filler, "zzz", false},
        {filler + "c++ code", "c++", false},
        {filler + "東京", "東京", false},
        {filler + "a tax form" + filler, "tax", false},                 // deep: read from shortly before
        {filler + "syntax, then tax" + filler, "tax", false},           // bytes inside a word come first
        {filler + "syntax only" + filler, "tax", false},                // bytes that never stand as a term
        {filler + "the end: tax", "tax", false},                        // near the end the window starts earlier
        {filler + repeat(" \n\t", 40) + "tax" + filler, "tax", false},  // a long run before the hit
        {"...x " + repeat("y ", 60) + "tax" + filler, "tax", false},    // a text that starts as an ellipsis
        {filler + "Water BILL" + filler, "bill water", true},
        // A long text is looked through 4,096 bytes at a time: hits across
        // and just past a piece's end, and one term later in the piece after
        // another's start in the next.
        {repeat("lorem ipsum ", 341) + "TAX due" + filler, "tax", false},
        {repeat("lorem ipsum ", 341) + "lore" + filler, "tax", false},
        {repeat("a ", 2048) + "tax" + filler, "tax", false},
        {repeat("lorem ipsum ", 340) + "bill  dolor water" + repeat("lorem ", 3000) + "tax", "water bill", false},
        {repeat("lorem ipsum ", 340) + "xxxxxxx waterproof" + filler + "water", "water", true},
        {repeat("lorem ipsum ", 2000) + "tax" + filler, "tax", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(snippet(c.text, c.query, narrow_style(c.prefix)), line_of(c.text, c.query, narrow_style(c.prefix)))
            << c.text.substr(c.text.size() - 12) << " / " << c.query;
    }
}

// A long text with characters outside ASCII is searched by their keys as
// bytes too: characters whose key is an ASCII letter may start or hold a hit,
// white space outside ASCII collapses, and the line stays the scan's.
TEST(SnippetLine, OtherTextsGiveTheLineTheScanGives) {
    const std::string filler = repeat("lorem  ipsum\n\t", 20);
    const std::string accented = repeat("café déjà vu ", 20);
    struct Case {
        std::string text;
        std::string query;
        bool prefix;
    };
    const std::vector<Case> cases = {
        {accented + "TAX due", "tax", false},
        {accented + "a tax form" + accented, "tax", false},                   // deep: read from shortly before
        {filler + "\u212Aernel panic" + filler, "kernel", false},             // the Kelvin sign keys as k
        {filler + "the ＴＡＸ form" + filler, "tax", false},                  // wide letters key as ASCII
        {filler + "ｔax" + filler, "tax", false},                             // a wide letter starts the hit
        {filler + "straße" + filler, "strasse", false},                       // ß keys as two characters: no hit
        {filler + "syntáx, then tax" + filler, "tax", false},                 // a look-alike before the hit
        {accented + "nothing here", "tax", false},                            // no hit: the start, cut by characters
        {repeat("東京 ", 60) + "tax", "tax", false},                          // wide characters before the hit
        {repeat("東京 ", 60) + "大阪" + filler, "大阪", false},               // a term outside ASCII: the scan decides
        {repeat("\u00A0\u3000", 40) + "x" + accented + "tax", "tax", false},  // white space outside ASCII
        {accented + repeat("\u00A0 \u3000", 40) + "tax" + filler, "tax", false},
        {accented + "\xff\xfe broken " + "tax" + filler, "tax", false},  // bytes that are not UTF-8
        {"\xe6\x9d" + filler + "tax", "tax", false},                     // a character cut short
        {accented + "Water BILL" + accented, "bill water", true},
        {accented + "taxes due", "tax", true},
        {accented + "taxes due", "tax", false},
        // Keyed 4,096 characters at a time: a hit across a piece's end, one
        // far past the first piece, and a term that starts before another
        // but is keyed whole only with the next piece.
        {repeat("café déjà vu ", 315) + "tax due" + filler, "tax", false},
        {repeat("café déjà vu ", 700) + "Water BILL" + accented, "bill water", true},
        {repeat("é ", 2043) + "x lighthouse" + accented, "ho lighthouse", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(snippet(c.text, c.query, narrow_style(c.prefix)), line_of(c.text, c.query, narrow_style(c.prefix)))
            << c.text.substr(c.text.size() - 12) << " / " << c.query;
    }
}

TEST(SnippetLine, WindowStartsLeadBeforeTheFirstHit) {
    const std::string text = repeat("z", 300) + " tax " + repeat("y", 200);
    // The hit is at character 301; the window starts 20 before it.
    const std::string line = line_of(text, "tax", search_style());
    EXPECT_EQ(line, "..." + repeat("z", 19) + " **tax** " + repeat("y", 56) + "...");

    const std::string short_text = repeat("w", 45) + " tax";  // 49 characters
    EXPECT_EQ(line_of(short_text, "tax", search_style()), repeat("w", 45) + " **tax**");

    // Near the end the window slides back to stay `width` long.
    const std::string tail = repeat("q", 100) + " tax";
    EXPECT_EQ(line_of(tail, "tax", search_style()), "..." + repeat("q", 76) + " **tax**");

    // A window ending exactly at the text's end has no ellipsis after it; one
    // more character (trailing spaces do not count) brings it.
    const std::string exact = repeat("z", 30) + " tax " + repeat("y", 56);
    EXPECT_EQ(line_of(exact + " \n ", "tax", search_style()), "..." + repeat("z", 19) + " **tax** " + repeat("y", 56));
    EXPECT_EQ(line_of(exact + "y", "tax", search_style()),
              "..." + repeat("z", 19) + " **tax** " + repeat("y", 56) + "...");
}

TEST(SnippetLine, WithoutHitsTakesTheStart) {
    const std::string text = repeat("abc ", 50);
    EXPECT_EQ(line_of(text, "zzz", search_style()), text.substr(0, 80) + "...");
    EXPECT_EQ(line_of("  short \n text  ", "zzz", search_style()), "short text");
    EXPECT_EQ(line_of("", "zzz", search_style()), "");
}

TEST(SnippetLine, HitsCutByTheWindowArePlain) {
    // The second hit straddles the window's end, so it is not marked.
    const std::string text = "tax " + repeat("m", 23) + " taxing";
    EXPECT_EQ(line_of(text, "tax", narrow_style(true)), "[tax] " + repeat("m", 23) + " ta~");
}

TEST(SnippetDeep, LooksPastTheHeadOnlyWhenTheHeadHasNoHit) {
    const std::string head = repeat("filler ", 60'000 / 7 + 1);
    {
        const std::string text = head + repeat("x", 500) + " the Budget line " + repeat("y", 300);
        const std::string deep = snippet(text, "budget", page_style());
        EXPECT_TRUE(deep.starts_with("\u2026")) << deep;
        EXPECT_NE(deep.find("<b>Budget</b> line"), std::string::npos) << deep;
    }
    {
        // The first raw occurrence sits inside a longer word: the head's line.
        const std::string text = head + " overbudget " + repeat("y", 300) + " budget ";
        EXPECT_EQ(snippet(text, "budget", page_style()), line_of(head.substr(0, 60'000), "budget", page_style()));
    }
    {
        const std::string text = "budget first " + head + " budget later";
        EXPECT_EQ(snippet(text, "budget", page_style()).substr(0, 13), "<b>budget</b>");
    }
    {
        // At most 60,000 characters (not bytes) is read whole.
        const std::string text = repeat("東", 59'990) + " budget";
        EXPECT_EQ(snippet(text, "budget", page_style()), line_of(text, "budget", page_style()));
        EXPECT_NE(snippet(text, "budget", page_style()).find("<b>budget</b>"), std::string::npos);
    }
    for (const std::string lead : {"é ", "東京 ", "a é b 東 "}) {
        // Mostly ASCII, a character or two outside it first: the head still
        // ends at its 60,000th character, the whole word in it or cut short.
        const std::string fits = lead + repeat("a", 60'000 - 7 - to_chars(lead).size()) + " budget";
        EXPECT_EQ(snippet(fits, "budget", page_style()), line_of(fits, "budget", page_style())) << lead;
        EXPECT_NE(snippet(fits, "budget", page_style()).find("<b>budget</b>"), std::string::npos) << lead;
        const std::string cut = lead + repeat("a", 60'000 - 6 - to_chars(lead).size()) + " budget";
        EXPECT_EQ(snippet(cut, "budget", page_style()).find("<b>"), std::string::npos) << lead;
    }
}

TEST(SnippetDeep, HostileInputStaysBounded) {
    // 10 MB without a hit, malformed bytes, and a hit at the very end.
    std::string text = repeat("ab\xFF\xED\xA0\x80 ", 10'000'000 / 7) + "needle";
    const std::string line = snippet(text, "needle \"\" \uFF02", search_style());
    EXPECT_TRUE(line.ends_with("**needle**")) << line;
    EXPECT_LE(line.size(), 80 * 3 + 2 * 3 + 4);

    const std::string none = snippet(text, "\"\" -- ??", search_style());
    EXPECT_TRUE(none.ends_with("...")) << none;

    // Absurd widths and leads neither wrap around nor read past the text.
    const SnippetStyle unbounded{"[", "]", "~", SIZE_MAX, SIZE_MAX, false};
    EXPECT_TRUE(snippet(text, "needle", unbounded).ends_with("[needle]"));
}

}  // namespace
