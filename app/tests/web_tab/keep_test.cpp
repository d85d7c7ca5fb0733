/*
 * Checks how a page's answer, a JSON text with url, title and text, becomes something to keep or a
 * refusal in words. The address is judged before the words, and a read without a view fails before
 * any page is asked.
 */
#include "velk_terminal/web_tab/keep.hpp"

#include <gtest/gtest.h>

namespace {

namespace keep = velk_terminal::web_tab::keep;

TEST(ToKeep, RefusesInOrderAndKeepsTheAddressAndWordsAsGiven) {
    struct Case {
        const char* what;
        nlohmann::json answer;
        const char* error;  // none: kept
        const char* title = "";
    };
    const Case cases[] = {
        {"a page", {{"url", "https://x.test/a#frag"}, {"title", " T "}, {"text", " words "}}, nullptr, "T"},
        {"a blank title", {{"url", "https://WWW.X.test/"}, {"title", " "}, {"text", "w"}}, nullptr, "x.test"},
        {"plain http", {{"url", "http://x.test/"}, {"title", "T"}, {"text", "w"}}, nullptr, "T"},
        {"about:blank", {{"url", "about:blank"}, {"title", "T"}, {"text", "w"}}, "Not a web page."},
        {"a file", {{"url", "file:///etc/passwd"}, {"title", "T"}, {"text", "w"}}, "Not a web page."},
        {"user information", {{"url", "https://me:pw@x.test/"}, {"title", "T"}, {"text", "w"}}, "Not a web page."},
        {"not a web page before no words", {{"url", "data:text/plain,x"}, {"title", ""}, {"text", " "}},
         "Not a web page."},
        {"blank words", {{"url", "https://x.test/"}, {"title", "T"}, {"text", " \n "}},
         "This page has no words to keep."},
    };
    for (const auto& c : cases) {
        const auto kept = keep::to_keep(c.answer.dump());
        if (c.error) {
            ASSERT_FALSE(kept) << c.what;
            EXPECT_EQ(kept.error(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(kept) << c.what << ": " << kept.error();
        EXPECT_EQ(kept->title, c.title) << c.what;
        EXPECT_EQ(kept->url, c.answer["url"]) << c.what;
        EXPECT_EQ(kept->text, c.answer["text"]) << c.what;
    }
    // Broken JSON, a missing text, a number as url and an array in place of an object all end in
    // one kind of error. Only its opening words are fixed.
    for (const char* malformed : {"not json", R"({"url":"https://x.test/","title":"T"})",
                                  R"({"url":1,"title":"T","text":"w"})", "[]"}) {
        const auto kept = keep::to_keep(malformed);
        ASSERT_FALSE(kept) << malformed;
        EXPECT_TRUE(kept.error().starts_with("The page could not be read: ")) << kept.error();
    }
}

TEST(ReadPage, WithoutAViewNoPageIsOpen) {
    EXPECT_EQ(keep::read_page(nullptr).error(), "No page is open.");
}

}  // namespace
