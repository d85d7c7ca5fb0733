// The reading memory over a real korvex.db and its copies folder.

#include "korvex/browsing/store.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvex/browsing/page_rules.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/page_copies.hpp"
#include "korvex/db/text_index.hpp"
#include "korvex/secrets.hpp"
#include "velk_testing/engine_rows.hpp"

namespace korvex::browsing {
namespace {

using db::page_copies::page_path;
using korvex_testing::ok;

const std::string secret = "hunter22";
const std::string secret_text = "Some words here\npassword: " + secret + "\nand more words";

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

struct StoreTest : korvex_testing::EngineRows, ::testing::Test {
    const Folder& folder = temp.path();

    std::filesystem::path copy_file(std::string_view url) const { return folder / page_path(url); }
    std::string copy_text(std::string_view url) const {
        return ok(base::read_file(copy_file(url), 1 << 20));
    }
    std::int64_t count(std::string_view sql, std::string_view url) {
        return ok(db.query_row<std::int64_t>(sql, url)).value_or(-1);
    }
    std::int64_t pages_hits(std::string_view words) {
        return ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH ?1",
                                             velk_text_match(words)))
            .value();
    }
    std::int64_t marks_hits(std::string_view words) {
        return ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM marks_fts WHERE marks_fts MATCH ?1",
                                             velk_text_match(words)))
            .value();
    }
    static std::string velk_text_match(std::string_view words) { return "\"" + std::string(words) + "\""; }
    bool page_row(std::string_view url) { return count("SELECT COUNT(*) FROM pages WHERE url = ?1", url) == 1; }
    std::int64_t marks(std::string_view url, std::string_view motivation) {
        return ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM marks WHERE page_url = ?1 AND motivation = ?2",
                                             url, motivation))
            .value();
    }
    Reading reading(std::string url, bool new_visit, std::int64_t seconds, std::optional<std::string> text = {}) {
        return Reading{.url = std::move(url), .title = "T", .kind = "page", .channel = "", .text = std::move(text),
                       .seconds = seconds, .duration = 0, .position = 0, .at = 100, .new_visit = new_visit};
    }
};

TEST_F(StoreTest, WritePageKeepsAPrivateMaskedCopyRowAndEntry) {
    const std::string url = "https://www.Example.com/a?q=1";
    const auto id = ok(write_page(db, folder, {url, "Title hunter22", secret_text, 50}));
    const std::string masked = secrets::masked_and_found(secret_text).text;
    ASSERT_EQ(masked.find(secret), std::string::npos);

    EXPECT_EQ(copy_text(url), "# Title hunter22\n\n<" + url + ">\n\n" + masked + "\n");
    EXPECT_EQ(mode_of(copy_file(url)), 0600u);
    EXPECT_EQ(mode_of(folder / "browsing"), 0700u);
    EXPECT_EQ(ok(db.query_row<std::int64_t, std::string, std::string, std::string, std::int64_t, std::int64_t,
                              std::string>("SELECT id, domain, snippet, content_path, word_count, indexed_at, format "
                                           "FROM pages WHERE url = ?1",
                                           url)),
              std::make_tuple(id, std::string("example.com"), snippet_of(masked), page_path(url), word_count(masked),
                              std::int64_t{50}, std::string("markdown")));
    EXPECT_EQ(ok(db.query_row<std::string>("SELECT snippet FROM pages")).value().find(secret), std::string::npos);
    EXPECT_EQ(pages_hits("more"), 1);
    EXPECT_EQ(pages_hits("title"), 1);
    EXPECT_EQ(pages_hits(secret), 1) << "only through the title, which is not masked";
    ok(db.execute("UPDATE pages SET title = 'Plain' WHERE id = ?1", id));
    ok(write_page(db, folder, {url, "Plain", secret_text, 60}));
    EXPECT_EQ(pages_hits(secret), 0) << "the words are indexed masked";
    EXPECT_EQ(ok(write_page(db, folder, {url, "Again", "x", 70})), id) << "the row keeps its id";
}

TEST_F(StoreTest, AnEmptyPageHasTheHeadingAndNothingElse) {
    ok(write_page(db, folder, {"https://e.test/", "T", "", 1}));
    EXPECT_EQ(copy_text("https://e.test/"), "# T\n\n<https://e.test/>\n\n\n");
    EXPECT_EQ(ok(db.query_row<std::string, std::int64_t>("SELECT snippet, word_count FROM pages")),
              std::make_tuple(std::string(), std::int64_t{0}));
    ok(keep_known(db, "https://e.test/", 2));
    EXPECT_EQ(ok(copy_of(db, folder, "https://e.test/")), (Copy{"https://e.test/", "T", "e.test", "", 1, true}));
}

TEST_F(StoreTest, ACopyThatIsAFolderFailsTheWriteAndReadsAsEmpty) {
    const std::string url = "https://d.test/";
    std::filesystem::create_directories(copy_file(url) / "inside");
    EXPECT_FALSE(write_page(db, folder, {url, "T", "words", 1}));
    EXPECT_FALSE(page_row(url)) << "the tables are untouched";

    std::filesystem::remove_all(copy_file(url));
    ok(keep_page(db, folder, {url, "T", "words", 1}));
    std::filesystem::remove(copy_file(url));
    std::filesystem::create_directories(copy_file(url) / "inside");
    EXPECT_EQ(ok(copy_of(db, folder, url))->text, "");
    ok(unkeep(db, folder, url));
    EXPECT_FALSE(page_row(url)) << "a copy that cannot be removed is left behind";
    EXPECT_TRUE(std::filesystem::is_directory(copy_file(url)));
}

TEST_F(StoreTest, KeepingIsOneMarkAndForgettingTakesOnlyWhatNothingHolds) {
    const std::string url = "https://k.test/";
    EXPECT_FALSE(ok(keep_known(db, url, 1)));
    EXPECT_FALSE(page_row(url));

    ok(keep_page(db, folder, {url, "T", "kept words", 1}));
    ok(keep_page(db, folder, {url, "T2", "kept words", 2}));
    EXPECT_TRUE(ok(keep_known(db, url, 3)));
    EXPECT_EQ(marks(url, "bookmarking"), 1);
    EXPECT_TRUE(ok(is_kept(db, url)));

    // A kept page that is read keeps its copy through forgetting the reading.
    ok(remember_read(db, folder, reading(url, true, 20, "other words")));
    EXPECT_NE(copy_text(url).find("kept words"), std::string::npos) << "a marked page keeps its copy";
    ok(forget_read(db, folder, url));
    EXPECT_TRUE(page_row(url));
    EXPECT_TRUE(std::filesystem::exists(copy_file(url)));

    // A read page that is unkept keeps its reading and copy.
    ok(remember_read(db, folder, reading(url, true, 20)));
    ok(unkeep(db, folder, url));
    EXPECT_FALSE(ok(is_kept(db, url)));
    EXPECT_TRUE(ok(is_read(db, url)));
    EXPECT_TRUE(std::filesystem::exists(copy_file(url)));

    // The last reason gone: row, copy, index entry.
    const auto id = ok(db.query_row<std::int64_t>("SELECT id FROM pages WHERE url = ?1", url)).value();
    ok(forget_read(db, folder, url));
    EXPECT_FALSE(page_row(url));
    EXPECT_FALSE(std::filesystem::exists(copy_file(url)));
    EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM pages_fts WHERE rowid = ?1", id)), 0);
    EXPECT_EQ(ok(copy_of(db, folder, url)), std::nullopt);
}

TEST_F(StoreTest, ReadingsFollowTheRulesOfEachReport) {
    const std::string url = "https://r.test/v";
    struct Step {
        const char* what;
        Reading report;
        std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::string> expected;
    };
    const auto report = [&](bool new_visit, std::int64_t seconds, std::int64_t duration, std::int64_t position,
                            std::string channel, std::string kind) {
        return Reading{url, "T", std::move(kind), std::move(channel), std::nullopt, seconds, duration, position, 10,
                       new_visit};
    };
    ok(remember_read(db, folder, report(false, 20, 0, 0, "", "page")));
    EXPECT_FALSE(page_row(url)) << "a continuing report never brings a reading back";

    const std::vector<Step> steps = {
        {"a new visit", report(true, 20, 300, 5, " Maker ", "video"), {"video", 20, 1, 300, 5, "Maker"}},
        {"negative seconds add nothing", report(false, -5, 100, 7, "", "video"), {"video", 20, 1, 300, 7, "Maker"}},
        {"a second visit", report(true, 15, 400, -3, "Other", "audio"), {"audio", 35, 2, 400, 0, "Other"}},
        {"the seconds add up", report(false, 15, 0, 9, "  ", "audio"), {"audio", 50, 2, 400, 9, "Other"}},
    };
    for (const auto& step : steps) {
        ok(remember_read(db, folder, step.report));
        EXPECT_EQ(ok(db.query_row<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::string>(
                      "SELECT kind, seconds, visits, duration, position, channel FROM readings WHERE page_url = ?1",
                      url)),
                  step.expected)
            << step.what;
    }

    // Known but forgotten: a continuing report still does nothing.
    ok(keep_known(db, url, 11));
    ok(forget_read(db, folder, url));
    ok(remember_read(db, folder, report(false, 15, 0, 0, "", "page")));
    EXPECT_FALSE(ok(is_read(db, url)));
}

TEST_F(StoreTest, ANewVisitRewritesTheCopyOnlyWhileThePageHasNoMark) {
    const std::string url = "https://v.test/";
    ok(remember_read(db, folder, reading(url, true, 20, "first words")));
    ok(remember_read(db, folder, reading(url, true, 20, "second words")));
    EXPECT_NE(copy_text(url).find("second words"), std::string::npos);
    ok(remember_read(db, folder, reading(url, false, 15, "continuing words")));
    EXPECT_NE(copy_text(url).find("second words"), std::string::npos) << "only a new visit rewrites";

    ok(keep_known(db, url, 5));
    ok(set_liked(db, url, true, 5));
    ok(unkeep(db, folder, url));
    ok(remember_read(db, folder, reading(url, true, 20, "third words")));
    EXPECT_NE(copy_text(url).find("second words"), std::string::npos) << "a like holds the copy";
    ok(set_liked(db, url, false, 6));
    ok(remember_read(db, folder, reading(url, true, 20, "fourth words")));
    EXPECT_NE(copy_text(url).find("fourth words"), std::string::npos);
}

TEST_F(StoreTest, ASiteIsItsDomainAndSubdomainsComparedLiterally) {
    for (const char* url : {"https://www.abc.test/1", "https://news.abc.test/2", "https://abc.test/3",
                            "https://xabc.test/4", "https://a_c.test/5", "https://abd.test/6"}) {
        ok(remember_read(db, folder, reading(url, true, 20)));
    }
    ok(keep_page(db, folder, {"https://kept.abc.test/", "K", "k", 1}));  // kept, not read
    struct Case {
        const char* site;
        std::vector<std::string> urls;
    };
    const std::vector<Case> cases = {
        {" www.www.ABC.test ", {"https://abc.test/3", "https://news.abc.test/2", "https://www.abc.test/1"}},
        {"a_c.test", {"https://a_c.test/5"}},
        {"a%.test", {}},
        {"test", {"https://a_c.test/5", "https://abc.test/3", "https://abd.test/6", "https://news.abc.test/2",
                  "https://www.abc.test/1", "https://xabc.test/4"}},
    };
    for (const auto& c : cases) {
        auto urls = ok(site_reads(db, c.site));
        std::ranges::sort(urls);
        EXPECT_EQ(urls, c.urls) << c.site;
    }
    EXPECT_EQ(ok(forget_site(db, folder, "abc.test")), 3);
    EXPECT_EQ(ok(site_reads(db, "abc.test")), std::vector<std::string>{});
    EXPECT_TRUE(page_row("https://kept.abc.test/"));
}

TEST_F(StoreTest, HistoryListsReadOrMarkedPagesLatestFirst) {
    ok(remember_read(db, folder,
                     Reading{"https://h.test/v", "Video", "video", "Maker", std::nullopt, 40, 600, 30, 300, true}));
    ok(keep_page(db, folder, {"https://h.test/k", "Kept", "kept words", 200}));
    ok(set_note(db, "https://h.test/k", " a note ", 210));
    ok(set_liked(db, "https://h.test/k", true, 205));
    ok(mark_passage(db, "https://h.test/k", {"kept", "", " words"}, "", 220));
    ok(mark_passage(db, "https://h.test/k", {"words", "kept ", ""}, "why", 150));
    ok(write_page(db, folder, {"https://h.test/neither", "N", "n", 999}));  // neither read nor marked

    const auto visits = ok(web_history(db, 200));
    ASSERT_EQ(visits.size(), 2u);
    EXPECT_EQ(visits[0], (Visit{"https://h.test/v", "Video", "h.test", "", "video", 40, 600, 30, "Maker", 300, true,
                                false, false, "", 0}));
    EXPECT_EQ(visits[1], (Visit{"https://h.test/k", "Kept", "h.test", "kept words", "page", 0, 0, 0, "", 220, false,
                                true, true, "a note", 2}));
    EXPECT_EQ(ok(web_history(db, 1)).size(), 1u);
    EXPECT_EQ(to_json(visits[1]).dump(),
              R"({"url":"https://h.test/k","title":"Kept","domain":"h.test","snippet":"kept words","kind":"page",)"
              R"("seconds":0,"duration":0,"position":0,"channel":"","at":220,"read":false,"kept":true,"liked":true,)"
              R"("note":"a note","highlights":2})");
}

TEST_F(StoreTest, MarkingAPassageRefusesInOrderAndKeepsOneMarkPerSelector) {
    const std::string url = "https://m.test/";
    ok(write_page(db, folder, {url, "T", "words", 1}));
    const std::string most(passage_most, 'x');
    struct Refusal {
        Quote quote;
        std::string_view error;
    };
    const std::vector<Refusal> refusals = {
        {{" \n\t ", "", ""}, no_words_chosen},
        {{most + "y", "", ""}, passage_too_long},
        {{" " + most + " ", "", ""}, page_not_kept},  // trimmed to 2000: long enough, but not kept
    };
    for (const auto& r : refusals) {
        const auto refused = mark_passage(db, url, r.quote, "note", 2);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, r.error);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM marks WHERE page_url = ?1", url), 0);

    ok(keep_known(db, url, 2));
    const std::string prefix40 = std::string(8, 'p') + std::string(32, 'q');
    const std::string suffix40 = std::string(32, 's') + std::string(8, 't');
    const auto id = ok(mark_passage(db, url, {" exact\u00e9 ", prefix40, suffix40}, "", 3));
    const std::string selector = R"({"exact":"exacté","prefix":")" + std::string(32, 'q') + R"(","suffix":")" +
                                 std::string(32, 's') + R"("})";
    EXPECT_EQ(ok(db.query_row<std::string, std::string>("SELECT motivation, selector FROM marks WHERE id = ?1", id)),
              std::make_tuple(std::string("highlighting"), selector));

    // Again with a note: the same mark becomes a comment, and is searchable.
    EXPECT_EQ(ok(mark_passage(db, url, {"exacté", prefix40, suffix40}, " thoughtful ", 4)), id);
    EXPECT_EQ(marks_hits("thoughtful"), 1);
    EXPECT_EQ(ok(mark_passage(db, url, {"exacté", prefix40, suffix40}, "", 5)), id);
    EXPECT_EQ(marks_hits("thoughtful"), 0) << "a highlight has no entry";
    EXPECT_EQ(marks(url, "highlighting"), 1);
    EXPECT_NE(ok(mark_passage(db, url, {"exacté", "other", ""}, "", 6)), id) << "other surroundings, other mark";
    EXPECT_TRUE(mark_passage(db, url, {most, "", ""}, "", 7));
}

TEST_F(StoreTest, SelectorsEscapeOnlyWhatJsonRequires) {
    struct Case {
        Quote quote;
        std::string selector;
    };
    const std::vector<Case> cases = {
        {{"a\"b\\c", "\b\f\n\r\t", std::string("\x01\x1f", 2)},
         R"({"exact":"a\"b\\c","prefix":"\b\f\n\r\t","suffix":"\u0001\u001f"})"},
        {{"中文 / <b> \u2028", "", ""}, "{\"exact\":\"中文 / <b> \u2028\",\"prefix\":\"\",\"suffix\":\"\"}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(selector_of(c.quote), c.selector);
        EXPECT_EQ(ok(quote_from_json(nlohmann::json::parse(c.selector))), c.quote);
    }
    EXPECT_EQ(ok(quote_from_json(nlohmann::json::parse(R"({"exact":"e","other":1})"))), (Quote{"e", "", ""}));
    const auto missing = quote_from_json(nlohmann::json::parse(R"({"prefix":"p"})"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("exact"), std::string::npos);
}

TEST_F(StoreTest, PassagesComeInTheOrderFirstMarkedAndUnreadableSelectorsAreLeftOut) {
    const std::string url = "https://p.test/";
    ok(keep_page(db, folder, {url, "T", "words", 1}));
    const auto second = ok(mark_passage(db, url, {"second", "", ""}, "", 20));
    const auto first = ok(mark_passage(db, url, {"first", "", ""}, "", 10));
    ok(mark_passage(db, url, {"second", "", ""}, "later note", 30));
    ok(db.execute("INSERT INTO marks (id, page_url, motivation, body, selector, created_at, updated_at) "
                  "VALUES ('bad', ?1, 'highlighting', '', 'not json', 15, 15)",
                  url));
    ok(db.execute("INSERT INTO marks (id, page_url, motivation, body, selector, created_at, updated_at) "
                  "VALUES ('noexact', ?1, 'highlighting', '', '{\"prefix\":\"x\"}', 16, 16)",
                  url));
    EXPECT_EQ(ok(passages_of(db, url)), (std::vector<Passage>{{first, {"first", "", ""}, "", 10},
                                                               {second, {"second", "", ""}, "later note", 20}}));
}

TEST_F(StoreTest, PageNotesAndLikes) {
    const std::string url = "https://n.test/";
    EXPECT_EQ(ok(marks_of(db, url)), Marks{});
    EXPECT_FALSE(set_note(db, url, "a note", 1)) << "a mark for an unknown page is the foreign key's error";
    ok(keep_page(db, folder, {url, "T", "words", 1}));

    ok(set_note(db, url, "  ", 2));
    EXPECT_EQ(marks(url, "commenting"), 0);
    ok(set_note(db, url, " first ", 2));
    ok(set_note(db, url, "second", 3));
    EXPECT_EQ(marks(url, "commenting"), 1);
    EXPECT_EQ(marks_hits("second"), 1);
    EXPECT_EQ(marks_hits("first"), 0);
    EXPECT_FALSE(ok(set_liked(db, url, false, 4)));
    EXPECT_TRUE(ok(set_liked(db, url, true, 4)));
    EXPECT_TRUE(ok(set_liked(db, url, true, 5)));
    EXPECT_EQ(marks(url, "assessing"), 1);
    EXPECT_EQ(ok(marks_of(db, url)), (Marks{true, true, "second"}));
    ok(set_note(db, url, "\n", 6));
    EXPECT_EQ(marks_hits("second"), 0);
    EXPECT_EQ(ok(marks_of(db, url)), (Marks{true, true, ""}));
    EXPECT_EQ(ok(kept_pages(db, 200)), (std::vector<KeptPage>{{1, url, "T", "n.test", "words", 1, true, ""}}));
}

TEST_F(StoreTest, ConcurrentKeepsAndHighlightsLeaveOneKeepMark) {
    constexpr int pages = 20;
    const auto keep_each = [&](bool by_highlight) {
        auto connection = ok(db::open_sync(db_path));
        for (int i = 0; i < pages; ++i) {
            const std::string url = "https://c.test/" + std::to_string(i);
            if (by_highlight) {
                // The passage path: keep what the tab shows, then mark.
                ok(keep_page(connection, folder, {url, "T", "w", i}));
                ok(mark_passage(connection, url, {"w", "", ""}, "", i));
            } else {
                ok(keep_page(connection, folder, {url, "T", "w", i}));
            }
        }
    };
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) workers.emplace_back(keep_each, w % 2 == 0);
    workers.clear();
    EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM marks WHERE motivation = 'bookmarking'")), pages);
    EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM marks WHERE motivation = 'highlighting'")), pages);
    EXPECT_EQ(ok(kept_pages(db, 200)).size(), static_cast<std::size_t>(pages));
}

TEST_F(StoreTest, AfterARuleChangePagesGetTheirEntriesBackFromTheCopies) {
    ok(keep_page(db, folder, {"https://one.test/", "First", "alpha words", 1}));
    ok(remember_read(db, folder, reading("https://two.test/", true, 20, "beta words")));
    ok(keep_page(db, folder, {"https://three.test/", "Third", "gamma words", 1}));
    std::filesystem::remove(copy_file("https://three.test/"));
    EXPECT_EQ(ok(write_missing_entries(db, folder)), 0) << "every page has its entry";

    // A database written under an older text rule.
    ok(db.execute_batch("PRAGMA user_version = 1"));
    ok(db::text_index::bring_forward(db));
    EXPECT_EQ(pages_hits("alpha"), 0);

    EXPECT_EQ(ok(write_missing_entries(db, folder)), 3);
    EXPECT_EQ(pages_hits("alpha"), 1);
    EXPECT_EQ(pages_hits("beta"), 1);
    EXPECT_EQ(pages_hits("first"), 1);
    EXPECT_EQ(pages_hits("third"), 1) << "a page whose copy is gone keeps its title";
    EXPECT_EQ(pages_hits("gamma"), 0);
    EXPECT_EQ(pages_hits("one"), 0) << "the address line is not a page's words";
    EXPECT_EQ(ok(write_missing_entries(db, folder)), 0);
}

}  // namespace
}  // namespace korvex::browsing
