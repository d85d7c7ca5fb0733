// The reading memory's text rules: copy names, domains, sites, snippets,
// word counts and the copy's form.

#include "korvex/browsing.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace korvex::browsing {
namespace {

// FNV-1a over UTF-16 code units, written from the hash's definition.
std::string fnv_name(std::u16string_view units) {
    const auto hash = [&](std::uint32_t h) {
        for (const char16_t unit : units) {
            h ^= static_cast<std::uint32_t>(unit);
            h *= 16777619u;
        }
        return h;
    };
    return fmt::format("browsing/{:08x}{:08x}.md", hash(2166136261u), hash(16777619u));
}

TEST(PagePath, IsTwoFnvHashesOfTheAddresssUtf16Units) {
    EXPECT_EQ(page_path("abc"), "browsing/1a47e90bbdd5594d.md");
    EXPECT_EQ(page_path(""), "browsing/811c9dc501000193.md");
    struct Case {
        const char* url;
        std::u16string_view units;
    };
    const std::vector<Case> cases = {
        {"https://example.com/a", u"https://example.com/a"},
        {"https://例え.jp/ページ", u"https://例え.jp/ページ"},
        {"https://x.test/\U0001F600", u"https://x.test/\U0001F600"},  // two surrogates
        {" https://x.test/ ", u" https://x.test/ "},                  // not trimmed
    };
    for (const auto& c : cases) EXPECT_EQ(page_path(c.url), fnv_name(c.units)) << c.url;
    EXPECT_NE(page_path("https://x.test/A"), page_path("https://x.test/a"));
    EXPECT_NE(page_path("https://x.test/a"), page_path("https://x.test/a/"));
}

TEST(DomainOf, TakesTheHostAfterAPlainSchemeWithoutUserPortOrOneWww) {
    struct Case {
        const char* url;
        const char* domain;
    };
    const std::vector<Case> cases = {
        {"https://www.Example.com/path?q#f", "example.com"},
        {"  https://news.example.com  ", "news.example.com"},
        {"https://WWW.example.com/", "example.com"},  // lower-cased before "www." goes
        {"https://www.www.example.com/", "www.example.com"},
        {"https://user:pw@host.test:8443/x", "host.test"},
        {"https://a@b@host.test/", "host.test"},
        {"svn+ssh.v-2://host.test", "host.test"},
        {"http://host.test?x=1", "host.test"},
        {"http://host.test#top", "host.test"},
        {"example.com/path", ""},
        {"://host.test", ""},
        {"ht tp://host.test", ""},
        {"ht_tp://host.test", ""},
        {"mailto:a@b.test", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(domain_of(c.url), c.domain) << c.url;
}

TEST(SiteOfAHost, KeepsTheLastTwoLabelsOrThreeAfterACountrysSecondLevel) {
    struct Case {
        const char* host;
        const char* site;
    };
    const std::vector<Case> cases = {
        {"news.example.com", "example.com"},
        {"a.b.news.example.com", "example.com"},
        {"example.com", "example.com"},
        {"localhost", "localhost"},
        {"www.bbc.co.uk", "bbc.co.uk"},
        {"news.sina.com.cn", "sina.com.cn"},
        {"www.example.de", "example.de"},      // a two-letter last label alone keeps two
        {"a.b.CO.uk", "CO.uk"},                // compared exactly, case-sensitive
        {"www.example.info", "example.info"},  // "org", "net" keep three only before two letters
        {"..example..com.", "example.com"},
        {"bbc.co.uk", "bbc.co.uk"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(site_of(c.host), c.site) << c.host;
}

TEST(SnippetOf, IsOneLineCutAtTwoHundredCharacters) {
    struct Case {
        std::string text;
        std::string snippet;
    };
    const std::string long_word(250, 'a');
    const std::vector<Case> cases = {
        {"  one\n\ntwo \t three  ", "one two three"},
        {long_word, std::string(200, 'a')},
        {std::string(199, 'b') + " next", std::string(199, 'b') + " "},
        {[] {
             std::string s;
             for (int i = 0; i < 201; ++i) s += "字";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "字";
             return s;
         }()},
        {"", ""},
        {" \n ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(snippet_of(c.text), c.snippet) << c.text;
}

TEST(WordCount, CountsUnspacedCharactersAndSkipsPunctuation) {
    struct Case {
        const char* text;
        std::int64_t words;
    };
    const std::vector<Case> cases = {
        {"two words", 2},
        {"a - b -- c ...", 3},
        {"中文字", 3},
        {"日本語のテキスト", 8},
        {"mixed 中文 text", 4},
        {"42 ½ 3.5", 3},
        {"!!! ?? —", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(word_count(c.text), c.words) << c.text;
}

TEST(CopyForm, HeadingAddressAndBodyReadBackThroughOneRule) {
    EXPECT_EQ(copy_content("T", "https://x.test/", "words"), "# T\n\n<https://x.test/>\n\nwords\n");
    EXPECT_EQ(copy_content("T", "u", ""), "# T\n\n<u>\n\n\n");
    struct Case {
        std::string content;
        std::string body;
    };
    const std::vector<Case> cases = {
        {copy_content("T", "u", "words\n\nmore words"), "words\n\nmore words"},
        {copy_content("T", "u", ""), ""},
        {copy_content("T", "u", "trailing  \n\t"), "trailing"},
        {"# T\n\n<u>", ""},
        {"no separators", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(copy_body(c.content), c.body) << c.content;
}

}  // namespace
}  // namespace korvex::browsing
