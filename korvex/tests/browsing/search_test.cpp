// Finding kept and read pages by their words, over a real korvex.db.

#include "korvex/browsing/search.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvex/db/page_copies.hpp"
#include "velk_testing/engine_rows.hpp"

namespace korvex::browsing {
namespace {

using korvex_testing::ok;

struct SearchTest : korvex_testing::EngineRows, ::testing::Test {
    const Folder& folder = temp.path();

    void keep(const std::string& url, const std::string& title, const std::string& text, std::int64_t at = 1) {
        ok(keep_page(db, folder, {url, title, text, at}));
    }
    void read(const std::string& url, const std::string& title, const std::string& text) {
        ok(remember_read(db, folder, {url, title, "video", "Maker", text, 30, 600, 12, 40, true}));
    }
    std::vector<std::string> kept_urls(std::string_view words, std::int64_t limit = 10) {
        std::vector<std::string> urls;
        for (const auto& f : ok(search_kept(db, folder, words, limit))) urls.push_back(f.url);
        return urls;
    }
    std::vector<std::string> read_urls(std::string_view words) {
        std::vector<std::string> urls;
        for (const auto& r : ok(search_read(db, folder, words, 10))) urls.push_back(r.url);
        return urls;
    }
};

TEST_F(SearchTest, WordsWithoutATermNeverAskTheDatabase) {
    // A database without the tables would fail any statement.
    auto bare = ok(base::sqlite::Connection::open_in_memory());
    for (const char* words : {"", "   ", "!!! ... ?", "\"\""}) {
        EXPECT_TRUE(ok(search_kept(bare, folder, words, 10)).empty()) << words;
        EXPECT_TRUE(ok(search_read(bare, folder, words, 10)).empty()) << words;
    }
    EXPECT_FALSE(search_kept(bare, folder, "word", 10)) << "a failing statement is the error";
    EXPECT_FALSE(search_read(bare, folder, "word", 10));
}

TEST_F(SearchTest, NotesComeFirstAndAPageIsListedOnce) {
    keep("https://a.test/", "Garden", "tomatoes grow in summer");
    ok(set_note(db, "https://a.test/", "my tomatoes notes", 2));
    ok(mark_passage(db, "https://a.test/", {"grow", "", ""}, "tomatoes tomatoes tomatoes", 3));
    keep("https://b.test/", "Other", "tomatoes again");
    // A note on a page no longer kept is still found; the page's words are not.
    keep("https://c.test/", "Gone", "tomatoes too");
    ok(set_note(db, "https://c.test/", "tomatoes remembered", 4));
    ok(unkeep(db, folder, "https://c.test/"));
    // A bare highlight is never searched.
    keep("https://d.test/", "Plain", "nothing here");
    ok(mark_passage(db, "https://d.test/", {"nothing", "", ""}, "", 5));

    const auto found = ok(search_kept(db, folder, "tomatoes", 10));
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].url, "https://a.test/");
    EXPECT_EQ(found[0].note, "tomatoes tomatoes tomatoes") << "the better scored of two notes";
    EXPECT_EQ(found[0].snippet, "<b>tomatoes</b> <b>tomatoes</b> <b>tomatoes</b>");
    EXPECT_EQ(found[1].url, "https://c.test/");
    EXPECT_EQ(found[1].note, "tomatoes remembered");
    EXPECT_EQ(found[2], (Found{found[2].id, "https://b.test/", "Other", "b.test",
                               "# Other <https://b.test/> <b>tomatoes</b> again", "", 1}))
        << "a short copy is its whole line, heading and address included";
    EXPECT_EQ(kept_urls("nothing"), std::vector<std::string>{"https://d.test/"}) << "by its words";
    EXPECT_EQ(to_json(found[2]).dump(),
              R"({"id":)" + std::to_string(found[2].id) +
                  R"(,"url":"https://b.test/","title":"Other","domain":"b.test",)"
                  R"("snippet":"# Other <https://b.test/> <b>tomatoes</b> again",)"
                  R"("note":"","kept_at":1})");
}

TEST_F(SearchTest, TheLimitCountsPagesAfterRepeatsFold) {
    for (int i = 0; i < 4; ++i) {
        const std::string url = "https://l.test/" + std::to_string(i);
        keep(url, "Page", "word");
        ok(set_note(db, url, "word", 2));
    }
    // Eight rows match, the first six of them three pages' notes and words.
    EXPECT_EQ(kept_urls("word", 3).size(), 3u);
    for (int i = 0; i < 8; ++i) {
        ok(mark_passage(db, "https://l.test/0", {"w" + std::to_string(i), "", ""}, "word word", 3));
    }
    EXPECT_EQ(kept_urls("word", 3), std::vector<std::string>{"https://l.test/0"})
        << "six rows of one page give one";
}

TEST_F(SearchTest, ReadAndKeptAreApartAndSnippetsComeFromTheCopy) {
    read("https://r.test/watch", "Cooking video", "how to bake bread at home");
    keep("https://k.test/", "Kept bread", "bread kept only");
    ok(keep_known(db, "https://r.test/watch", 50));

    EXPECT_EQ(read_urls("bread"), std::vector<std::string>{"https://r.test/watch"});
    EXPECT_EQ(kept_urls("bake"), std::vector<std::string>{"https://r.test/watch"});
    const auto reads = ok(search_read(db, folder, "bake", 10));
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0], (Read{"https://r.test/watch", "Cooking video", "r.test",
                              "# Cooking video <https://r.test/watch> how to <b>bake</b> bread at home", "video", 30, 600, 12, "Maker", 40,
                              true}));
    EXPECT_EQ(ok(search_read(db, folder, "cooking", 10))[0].snippet.substr(0, 5), "# <b>")
        << "a title hit shows the heading";

    // A copy deleted behind the store's back: the stored snippet stands in.
    std::filesystem::remove(folder / korvex::db::page_copies::page_path("https://r.test/watch"));
    EXPECT_EQ(ok(search_read(db, folder, "bake", 10))[0].snippet, "how to <b>bake</b> bread at home");
    // A row naming a path outside the copies' rule is not read.
    ok(db.execute("UPDATE pages SET content_path = '../../etc/passwd' WHERE url = 'https://k.test/'"));
    EXPECT_EQ(ok(search_kept(db, folder, "bread kept", 10))[0].snippet, "<b>bread</b> <b>kept</b> only");
}

TEST_F(SearchTest, NoSecretReachesASnippetOrTheIndex) {
    keep("https://s.test/", "Login help", "reset here\npassword: hunter22\nthen sign in");
    read("https://s2.test/", "Help", "password: hunter22 again");
    EXPECT_TRUE(kept_urls("hunter22").empty());
    EXPECT_TRUE(read_urls("hunter22").empty());
    for (const auto& f : ok(search_kept(db, folder, "reset", 10))) {
        EXPECT_EQ(f.snippet.find("hunter22"), std::string::npos) << f.snippet;
    }
    for (const auto& r : ok(search_read(db, folder, "again", 10))) {
        EXPECT_EQ(r.snippet.find("hunter22"), std::string::npos) << r.snippet;
    }
}

TEST_F(SearchTest, UnspacedScriptsAreFoundByTheirCharacters) {
    keep("https://zh.test/", "中文页面", "今天天气很好，我们去公园散步。");
    read("https://ja.test/", "日本語", "東京で桜を見ました");
    EXPECT_EQ(kept_urls("公园"), std::vector<std::string>{"https://zh.test/"});
    EXPECT_EQ(read_urls("桜"), std::vector<std::string>{"https://ja.test/"});
    EXPECT_NE(ok(search_kept(db, folder, "公园", 10))[0].snippet.find("<b>公园</b>"), std::string::npos);
}

}  // namespace
}  // namespace korvex::browsing
