// The reading memory's rules for a page: domains, sites, snippets and word
// counts.

#include "korvex/browsing/page_rules.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvex::browsing {
namespace {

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

}  // namespace
}  // namespace korvex::browsing
