/*
 * Pins down how gitignore-style patterns are parsed and matched. Lines become patterns, patterns
 * become an ordered set rooted at /r, and the set answers for one path at a time with ignored,
 * included or none. Matching works on strings alone, so none of the paths need exist.
 */
#include "korvex/scanner/ignore_rules.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velk_testing/support.hpp"

namespace {

namespace rules = korvex::scanner::ignore_rules;
using rules::Verdict;
using velk_testing::ok;

// Keeps the lines in their order, because the last matching rule decides. A line that does not
// parse is caught by ok(), so a typing slip in a case is not mistaken for a pattern that matches
// nothing.
rules::RuleSet compile(const std::vector<std::string>& lines, bool case_insensitive = false) {
    std::vector<rules::Pattern> patterns;
    for (const auto& line : lines) patterns.push_back(ok(rules::Pattern::parse(line, case_insensitive)));
    return rules::RuleSet("/r", std::move(patterns));
}

struct MatchCase {
    const char* what;
    std::vector<std::string> patterns;
    std::string path;
    // Comes from the caller, as the set does not look at the disk; patterns ending in a slash
    // depend on it.
    bool is_dir;
    Verdict expected;
    // Last and with a default, so that rows for the usual case-sensitive mode can leave it out.
    bool case_insensitive = false;
};

TEST(IgnoreRulesTest, MatchesTheGitignoreFormat) {
    const std::vector<MatchCase> cases = {
        {"bare name at any depth", {"*.txt"}, "/r/a/b/c.txt", false, Verdict::ignored},
        {"star stays in one component", {"docs/*.md"}, "/r/docs/sub/a.md", false, Verdict::none},
        {"inner slash anchors to the root", {"docs/*.md"}, "/r/x/docs/a.md", false, Verdict::none},
        {"anchored match", {"docs/*.md"}, "/r/docs/a.md", false, Verdict::ignored},
        {"leading slash anchors", {"/top.txt"}, "/r/sub/top.txt", false, Verdict::none},
        {"leading **/ matches at the root", {"**/.*"}, "/r/.zshrc", false, Verdict::ignored},
        {"parents are not consulted", {"**/.*"}, "/r/.hidden/file", false, Verdict::none},
        {"dir-only skips files", {"**/node_modules/"}, "/r/a/node_modules", false, Verdict::none},
        {"dir-only takes folders", {"**/node_modules/"}, "/r/a/node_modules", true, Verdict::ignored},
        {"trailing /** spares the folder", {"**/Library/**"}, "/r/h/Library", true, Verdict::none},
        {"trailing /** takes what is inside", {"**/Library/**"}, "/r/h/Library/a/b", false, Verdict::ignored},
        {"inner ** matches no folder", {"a/**/b"}, "/r/a/b", false, Verdict::ignored},
        {"inner ** matches many folders", {"a/**/b"}, "/r/a/x/y/b", false, Verdict::ignored},
        {"a name matching a folder above is not enough", {"*.d"}, "/r/x.d/y", false, Verdict::none},
        {"the name met again below", {"a/**/b"}, "/r/a/b/c/b", false, Verdict::ignored},
        {"the last name fits, the folders do not", {"a/**/b"}, "/r/x/y/b", false, Verdict::none},
        {"last rule wins",
         {"**/Library/**", "!**/Library/Mobile Documents/**"},
         "/r/Library/Mobile Documents/x",
         true,
         Verdict::included},
        {"re-include needs something below",
         {"**/Library/**", "!**/Library/Mobile Documents/**"},
         "/r/Library/Mobile Documents",
         true,
         Verdict::ignored},
        {"a later rule overrides a re-include",
         {"!**/keep/**", "**/*[Cc]ache/"},
         "/r/keep/ThumbnailCache",
         true,
         Verdict::ignored},
        {"class", {"**/*[Cc]ache/"}, "/r/webcache", true, Verdict::ignored},
        {"class rejects", {"**/*[Cc]ache/"}, "/r/webCACHE", true, Verdict::none},
        {"negated class", {"[!a]b"}, "/r/ab", false, Verdict::none},
        {"caret negates too", {"[^a]b"}, "/r/xb", false, Verdict::ignored},
        {"range", {"file[0-9].txt"}, "/r/file7.txt", false, Verdict::ignored},
        {"bracket first in class is literal", {"[]]x"}, "/r/]x", false, Verdict::ignored},
        {"question mark is one character", {"?.txt"}, "/r/é.txt", false, Verdict::ignored},
        {"escaped star is literal", {"\\*.txt"}, "/r/a.txt", false, Verdict::none},
        {"escaped star matches itself", {"\\*.txt"}, "/r/*.txt", false, Verdict::ignored},
        {"case-sensitive by default", {"*.jpg"}, "/r/PHOTO.JPG", false, Verdict::none},
        {"case-insensitive mode", {"*.jpg"}, "/r/PHOTO.JPG", false, Verdict::ignored, true},
        {"case-insensitive class", {"*.[j]pg"}, "/r/a.JPG", false, Verdict::ignored, true},
        {"outside the root matched as it stands", {"etc/*.conf"}, "/etc/a.conf", false, Verdict::ignored},
        {"name with a newline", {"*.txt"}, "/r/line\nbreak.txt", false, Verdict::ignored},
        {"invalid UTF-8 name", {"*.txt"}, "/r/\xff\xfe.txt", false, Verdict::ignored},
        {"a stray byte is one character", {"?.txt"}, "/r/\xff.txt", false, Verdict::ignored},
        {"a stray byte is not the code point", {"\xc3\xbf.txt"}, "/r/\xff.txt", false, Verdict::none},
        {"a stray byte between plain letters",
         {"a?b.txt"},
         "/r/a\xff"
         "b.txt",
         false,
         Verdict::ignored},
        {"a two-byte letter between plain letters",
         {"a?b.txt"},
         "/r/a\xc3\xa9"
         "b.txt",
         false,
         Verdict::ignored},
        {"a cut letter at the end is two stray bytes", {"a??"}, "/r/a\xe2\x82", false, Verdict::ignored},
        {"a cut letter is not one character", {"a?"}, "/r/a\xe2\x82", false, Verdict::none},
        {"every folder of a deep path kept",
         {"a/b/c/d/e/f/g/h/*.txt"},
         "/r/a/b/c/d/e/f/g/h/x.txt",
         false,
         Verdict::ignored},
        {"a deep path's folders in order", {"a/b/c/d/e/f/h/g/*.txt"}, "/r/a/b/c/d/e/f/g/h/x.txt", false, Verdict::none},
        {"name with an open bracket", {"*.txt"}, "/r/[draft.txt", false, Verdict::ignored},
        {"escaped open bracket", {"\\[draft.txt"}, "/r/[draft.txt", false, Verdict::ignored},
        {"the last character by a class", {"*.tx[tm]"}, "/r/a.txm", false, Verdict::ignored},
        {"the last character by a question mark", {"*.tx?"}, "/r/a.txé", false, Verdict::ignored},
        {"the last character folded", {"*.JPG"}, "/r/a.jpg", false, Verdict::ignored, true},
        {"the last character fits, the rest does not", {"*.txt"}, "/r/a.tat", false, Verdict::none},
        {"a name shorter than the glob", {"*abc"}, "/r/c", false, Verdict::none},
        {"a literal folder is a whole component", {"**/go/pkg/**"}, "/r/go/pkgs/a", false, Verdict::none},
        {"a literal folder below the start", {"**/go/pkg/**"}, "/r/x/go/pkg/a", false, Verdict::ignored},
        {"a literal folder with its case", {"**/Library/**"}, "/r/library/a", false, Verdict::none},
        {"a literal folder folded", {"**/Library/**"}, "/r/library/a", false, Verdict::ignored, true},
        {"a literal folder with an escape", {"**/a\*b/**"}, "/r/a*b/c", false, Verdict::ignored},
        {"a literal folder met only as the name", {"**/.ssh/**"}, "/r/a/.ssh", false, Verdict::none},
    };
    for (const auto& c : cases) {
        // The row's description is printed on failure, as the loop gives every row the same source
        // line.
        EXPECT_EQ(compile(c.patterns, c.case_insensitive).matched(c.path, c.is_dir), c.expected) << c.what;
    }
}

TEST(IgnoreRulesTest, RefusesPatternsThatDoNotParse) {
    // Unclosed brackets, a backslash with nothing to escape and a range that runs backwards are
    // refused. So are the empty line, "!" and "/", which have no name left once their special sign
    // is taken off. Refusal is a returned result, not an exception.
    for (const char* line : {"[abc", "a[", "x\\", "", "!", "/", "[z-a]"}) {
        EXPECT_FALSE(rules::Pattern::parse(line, false).has_value()) << line;
    }
}

TEST(IgnoreRulesTest, EmptySetAnswersNothing) {
    // A set built without patterns or root has to be usable, and answers none.
    EXPECT_EQ(rules::RuleSet().matched("/r/a.txt", false), Verdict::none);
    // The root itself is outside the reach of its own rules: even "*", which fits any name below
    // it, gives none for /r.
    EXPECT_EQ(compile({"*"}).matched("/r", true), Verdict::none);
}

// Star-heavy patterns against long near-misses must finish: a backtracking
// matcher would take exponential time on these.
TEST(IgnoreRulesTest, PathologicalPatternsComplete) {
    // Long runs of one letter offer a star many places to stop, and a thousand such folders do the
    // same for each "**". The path comes to about 61,000 characters. A matcher that retried every
    // combination would show up as a test that never ends, not as a failed expectation.
    const std::string run(60, 'a');
    std::string deep = "/r";
    for (int i = 0; i < 1000; ++i) deep += "/" + run;
    // The first pattern multiplies choices inside one name, the second across folders, and the
    // third does both at once.
    const auto set = compile({"**/a*a*a*a*a*a*a*a*a*a*b", "a/**/a/**/a/**/a/**/a/**/b/**", "**/*a*/**/*a*/**/b"});
    EXPECT_EQ(set.matched(deep, false), Verdict::none);
    // Adding a last component b lets the third pattern match. The first needs a name that starts
    // with a, and the second a top folder named just a, so neither of them does. This shows that
    // the fast refusal above does not come from giving up on deep paths.
    EXPECT_EQ(set.matched(deep + "/b", false), Verdict::ignored);
}

}  // namespace
