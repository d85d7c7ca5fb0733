// The paper readers' pattern dialect, on both engines: a pattern with \b runs
// on PCRE2, one without on RE2, and they must read \d, \s, (?i), ^, $ and `.`
// alike. Each behaviour is checked with a pattern of either kind.

#include "korvex/enricher/patterns.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvex::enricher::patterns {
namespace {

using Groups = std::vector<std::optional<std::string>>;

Groups groups_of(const Match& match) {
    Groups groups;
    for (const auto& group : match.groups) groups.push_back(group ? std::optional<std::string>(*group) : std::nullopt);
    return groups;
}

std::optional<std::string> whole_match(std::string_view source, std::string_view subject) {
    const auto match = Pattern(source).first_match(subject);
    if (!match || !match->group(0)) return std::nullopt;
    return std::string(*match->group(0));
}

TEST(PaperPatternDialect, ReadsDigitsSpacesAndWordBoundariesAsUnicode) {
    struct Case {
        const char* name;
        std::string_view source;
        std::string_view subject;
        std::optional<std::string> whole;
    };
    const std::vector<Case> cases = {
        {"\\d takes Arabic-Indic digits", R"(\d+)", "رقم ١٢٣", "١٢٣"},
        {"\\d takes fullwidth digits (PCRE2)", R"(\b\d{3}\b)", "no １２３ here", "１２３"},
        {"\\d inside a class", R"([\d,]+)", "x ١,٢", "١,٢"},
        {"a negated class refuses another script's digit", R"([^\d\n]+)", "ab١c", "ab"},
        {"\\s takes an ideographic space", R"(a\sb)", "a\u3000b", "a\u3000b"},
        {"\\s in a class takes a no-break space (PCRE2)", R"(\bx[\s:]+y)", "x\u00A0:\u3000y", "x\u00A0:\u3000y"},
        {"a zero-width space is no white space", R"(a\sb)", "a\u200Bb", std::nullopt},
        {"an accented letter is a word character", R"(\bxyz)", "éxyz", std::nullopt},
        {"Chinese letters glue to the digits after them", R"(\b\d{3}\b)", "号码123", std::nullopt},
        {"a blank between them is a boundary", R"(\b\d{3}\b)", "号码 123", "123"},
        {"a word boundary around an accented word", R"(\bcafé\b)", "un café.", "café"},
        {"\\b before a digit after a full stop", R"(\b\d+)", "x.42", "42"},
    };
    for (const auto& c : cases) EXPECT_EQ(whole_match(c.source, c.subject), c.whole) << c.name;
}

TEST(PaperPatternDialect, FoldsCaseAndKeepsTheEndsOfTheSubject) {
    struct Case {
        const char* name;
        std::string_view source;
        std::string_view subject;
        std::optional<std::string> whole;
    };
    const std::vector<Case> cases = {
        {"(?i) folds a class", R"((?i)[A-Z]{3})", "abc", "abc"},
        {"(?i) folds a class (PCRE2)", R"((?i)\b[A-Z]{3}\b)", "x abc", "abc"},
        {"(?i:...) folds only its group", R"(x(?i:y)z)", "XYZ xYz", "xYz"},
        {"(?i:...) folds only its group (PCRE2)", R"(\bx(?i:y)z)", "XYZ xYz", "xYz"},
        {"(?i) folds beyond ASCII", R"((?i)émile)", "ÉMILE", "ÉMILE"},
        {"(?i) folds beyond ASCII (PCRE2)", R"((?i)\bémile)", "ÉMILE", "ÉMILE"},
        {"without (?i) case counts", R"([A-Z]+)", "abc", std::nullopt},
        {"$ is not before a final line feed", R"(a$)", "a\n", std::nullopt},
        {"$ is not before a final line feed (PCRE2)", R"(\ba$)", "a\n", std::nullopt},
        {"$ is the end", R"(a$)", "ba", "a"},
        {"^ is not after a line feed", R"(^b)", "a\nb", std::nullopt},
        {"^ is not after a line feed (PCRE2)", R"(^\bb)", "a\nb", std::nullopt},
        {". is no line feed", R"(a.b)", "a\nb", std::nullopt},
        {". is no line feed (PCRE2)", R"(\ba.b)", "a\nb", std::nullopt},
        {". is a carriage return", R"(a.b)", "a\rb", "a\rb"},
        {". is a carriage return (PCRE2)", R"(\ba.b\b)", "a\rb", "a\rb"},
    };
    for (const auto& c : cases) EXPECT_EQ(whole_match(c.source, c.subject), c.whole) << c.name;
}

TEST(PaperPatternGroups, TakesTheLeftmostFirstMatchAndItsGroups) {
    struct Case {
        const char* name;
        std::string_view source;
        std::string_view subject;
        std::optional<Groups> groups;
    };
    const std::vector<Case> cases = {
        {"alternatives in order, not the longest", R"((a|ab)(c|bcd)(d*))", "abcd", Groups{"abcd", "a", "bcd", ""}},
        {"alternatives in order (PCRE2)", R"(\b(a|ab)(c|bcd)(d*))", "abcd", Groups{"abcd", "a", "bcd", ""}},
        {"the leftmost start wins", R"((ab|abcd))", "xabcd", Groups{"ab", "ab"}},
        {"a group left out of the match", R"((a)|(b))", "b", Groups{"b", std::nullopt, "b"}},
        {"a group left out of the match (PCRE2)", R"(\b(a)|\b(b))", "b", Groups{"b", std::nullopt, "b"}},
        {"a last group left out of the match (PCRE2)", R"(\b(b)|\b(a))", "b", Groups{"b", "b", std::nullopt}},
        {"an empty group in the match", R"((a*)b)", "b", Groups{"b", ""}},
        {"an empty group in the match (PCRE2)", R"(\b(a*)b)", "b", Groups{"b", ""}},
        {"a lazy repeat stops early", R"(^(.{3,40}?)\s{2,}(\d+)$)", "Tea  cup   12",
         Groups{"Tea  cup   12", "Tea  cup", "12"}},
        {"an empty subject without storage", R"((a*))", std::string_view{}, Groups{"", ""}},
        {"an empty subject (PCRE2)", R"(\B(a*))", "", Groups{"", ""}},
        {"no match", R"((x))", "abc", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto match = Pattern(c.source).first_match(c.subject);
        ASSERT_EQ(match.has_value(), c.groups.has_value()) << c.name;
        if (match) {
            EXPECT_EQ(groups_of(*match), *c.groups) << c.name;
        }
        EXPECT_EQ(Pattern(c.source).found_in(c.subject), c.groups.has_value()) << c.name;
    }
}

TEST(PaperPatternGroups, ReadsAGroupAsAPlainDecimal) {
    const Pattern pattern(R"((\d*)|(x))");
    struct Case {
        const char* name;
        std::string_view subject;
        std::size_t group;
        unsigned number;
    };
    const std::vector<Case> cases = {
        {"ASCII digits", "1990", 1, 1990},
        {"leading zeros", "007", 1, 7},
        {"Arabic-Indic digits read as 0", "١٩٩٠", 1, 0},
        {"one other-script digit spoils the rest", "19٩0", 1, 0},
        {"fullwidth digits read as 0", "１９", 1, 0},
        {"an empty group", "", 1, 0},
        {"a group left out of the match", "x", 1, 0},
        {"past the last group", "1", 5, 0},
        {"too large for 32 bits", "4294967296", 1, 0},
    };
    for (const auto& c : cases) {
        const auto match = pattern.first_match(c.subject);
        ASSERT_TRUE(match) << c.name;
        EXPECT_EQ(match->number(c.group), c.number) << c.name;
    }
}

TEST(PaperPatternSearch, FindsNothingPastTheMatchLimit) {
    // Nested repeats make a backtracking search exponential on a near miss.
    const Pattern runaway(R"(\b(a+)+$)");
    EXPECT_FALSE(runaway.first_match(std::string(40, 'a') + "b"));
    EXPECT_FALSE(runaway.found_in(std::string(40, 'a') + "b"));
    EXPECT_TRUE(runaway.first_match(std::string(40, 'a')));
}

TEST(PaperPatternSearch, ReadsPastMalformedUtf8) {
    for (const std::string_view source : {R"(ab)", R"(\bab\b)"}) {
        EXPECT_EQ(whole_match(source, "\xff ab \xfe\xc3"), "ab") << source;
    }
}

TEST(PaperPatternSearch, MatchesFromManyThreadsAtOnce) {
    const Pattern with_boundary(R"(\b(\d{4})-(\d{2})\b)");
    const Pattern without(R"((\d{4})年(\d{1,2})月)");
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const std::string year = std::to_string(2000 + t);
            const std::string first = "on " + year + "-0" + std::to_string(t % 9 + 1) + " and";
            const std::string second = year + "年" + std::to_string(t + 1) + "月";
            for (int i = 0; i < 2000; ++i) {
                const auto a = with_boundary.first_match(first);
                const auto b = without.first_match(second);
                if (!a || a->group(1) != year || !b || b->group(2) != std::to_string(t + 1)) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(PaperPatternDeathTest, StopsTheProcessOnAPatternThatDoesNotCompile) {
    EXPECT_DEATH(Pattern("(unclosed"), "does not compile");
    EXPECT_DEATH(Pattern(R"(\b(unclosed)"), "does not compile");
}

}  // namespace
}  // namespace korvex::enricher::patterns
