// The form of kept pages' copies: their names and what they hold.

#include "korvex/db/page_copies.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace korvex::db::page_copies {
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
}  // namespace korvex::db::page_copies
