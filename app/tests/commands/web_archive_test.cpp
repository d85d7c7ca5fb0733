/*
 * Runs the web archive commands against a small SQLite archive that each test builds in a
 * temporary data folder. build() writes the page rows, their full-text rows and the text files,
 * and the commands find the same folder through the XDG_DATA_HOME variable the fixture sets. One
 * large table covers limits, search, front matter and refused paths; the other tests cover field
 * order, file size, locks and a missing archive.
 */
#include "velk_terminal/commands/web_archive.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/sqlite.hpp"
#include "command_harness.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace web_archive = velk_terminal::commands::web_archive;
using nlohmann::json;
using velk_testing::CommandHarness;
using velk_testing::ok;

constexpr int plain_pages = 130;  // more than either cap, all about "gardening"

// A companion-browser archive in a private data folder, as the browser
// writes it: pages, their full-text table and a text file per page.
class WebArchive : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    // Makes the folders but no database: a test that needs one calls build() first, and those
    // about a missing archive do not.
    void SetUp() override {
        ok(web_archive::register_web_archive_commands(h.router));
        fs::create_directories(folder() / "content");
    }

    fs::path folder() const { return temp.path() / "share" / "Velk Browser"; }
    fs::path db() const { return folder() / "web_archive.db"; }

    void build() {
        // This connection stays open for the whole test, beside the reads the commands make of the
        // same file.
        archive_ = ok(base::sqlite::Connection::open(db()));
        // The full-text table keeps its own copy of title and snippet and is tied to a page only
        // by rowid, so each page has to be inserted into both tables under the same id.
        ok(archive_->execute_batch(
            "CREATE TABLE pages (id INTEGER PRIMARY KEY, url TEXT, title TEXT, domain TEXT, snippet TEXT,"
            " content_path TEXT, word_count INTEGER, indexed_at INTEGER, format TEXT);"
            "CREATE VIRTUAL TABLE pages_fts USING fts5(title, snippet);"));
        // The time of indexing equals the id here, 1 to 130, below the 2001 and up of the special
        // pages. The special pages therefore come first among the recent ones.
        for (int i = 1; i <= plain_pages; ++i) {
            add(i, fmt::format("https://garden.example/{}", i), fmt::format("Gardening note {}", i), "", i);
        }
        add(1001, "https://example.com/lf", "Front matter with LF", "content/lf.md", 2001);
        add(1002, "https://example.com/crlf", "Front matter with CRLF", "content/crlf.md", 2002);
        add(1003, "https://example.com/none", "No front matter", "content/none.md", 2003);
        add(1004, "https://example.com/open", "Front matter never closed", "content/open.md", 2004);
        add(1005, "https://example.com/empty", "No text file", "", 2005);
        // This page and the next two each try to leave the archive's folder in their own way: by
        // climbing up, by an absolute path and by a symbolic link.
        add(1006, "https://example.com/climb", "Climbs out", "../../x", 2006);
        add(1007, "https://example.com/absolute", "Absolute", "/etc/passwd", 2007);
        add(1008, "https://example.com/link", "A link out", "content/link.md", 2008);
        // A pair for the search "0%_n". This title contains it letter by letter; the next,
        // "100XYnatural foods", would match only if % and _ worked as wildcards, with X and Y in
        // their places.
        add(1009, "https://example.com/percent", "100%_natural foods", "", 2009);
        add(1010, "https://example.com/wild", "100XYnatural foods", "", 2010);
        add(1011, "https://example.com/quote", "He said \"unbalanced quotes", "", 2011);
        // The searched "zzzz" sits inside a longer word, where full-text search does not see it
        // but a plain substring search would.
        add(1012, "https://example.com/inside", "abczzzzdef", "", 2012);
        // The domain is NULL, which the commands report as an error when they read this row. The
        // time of -1 makes it the oldest page, so the lists of recent pages, capped at 50, never
        // reach it.
        ok(archive_->execute("INSERT INTO pages VALUES (1013, 'https://example.com/null', 'nullpage', NULL, '', '',"
                            " 0, -1, 'markdown')"));
        ok(archive_->execute("INSERT INTO pages_fts (rowid, title, snippet) VALUES (1013, 'nullpage', '')"));
        // Several blank lines follow the front matter, to show that they are dropped together with
        // it while the line end after the body stays.
        write_text("content/lf.md", "---\nid: 1001\ntitle: LF\n---\n\n\nThe body after LF.\n");
        write_text("content/crlf.md", "---\r\nid: 1002\r\n---\r\n\r\nThe body after CRLF.\r\n");
        write_text("content/none.md", "Just the text.\n");
        write_text("content/open.md", "---\nid: 1004\nno closing line\n");
        write("outside.md", "a file the archive must not show");
        // The link itself lies inside the content folder and its stored path looks ordinary; only
        // its target is outside.
        fs::create_symlink(temp.path() / "outside.md", folder() / "content/link.md");
    }

    // Writes a page to both tables. The snippet repeats the title, so a word of the title is found
    // in either column, and each page counts as 3 words.
    void add(int id, const std::string& url, const std::string& title, const std::string& content_path,
             int indexed_at) {
        ok(archive_->execute("INSERT INTO pages VALUES (?1, ?2, ?3, 'example.com', ?4, ?5, 3, ?6, 'markdown')", id, url,
                            title, "snippet of " + title, content_path, indexed_at));
        ok(archive_->execute("INSERT INTO pages_fts (rowid, title, snippet) VALUES (?1, ?2, ?3)", id, title,
                            "snippet of " + title));
    }

    void write_text(const std::string& name, std::string_view text) const {
        ok(base::write_file_atomic(folder() / name, text));
    }

    // The temporary folder belongs to a base class, so it exists when this is set up. The variable
    // is set before the harness is built and put back after it is gone.
    velk_testing::ScopedEnv data_home{"XDG_DATA_HOME", (temp.path() / "share").native()};
    CommandHarness h;
    // Empty until build() opens it, which is what lets a test run without an archive.
    std::optional<base::sqlite::Connection> archive_;
};

// Keeps the order of the answer, so the first id is that of the page ranked first.
std::vector<std::int64_t> ids(const nlohmann::ordered_json& pages) {
    std::vector<std::int64_t> out;
    for (const auto& page : pages) out.push_back(page.at("id").get<std::int64_t>());
    return out;
}

TEST_F(WebArchive, AnswersThePagesAsked) {
    build();
    // A member left empty is not checked, so each row states just what matters to it. The error is
    // compared by its beginning only.
    struct Case {
        const char* name;
        const char* command;
        json args;
        std::optional<std::size_t> count{};      // pages answered
        std::optional<std::int64_t> first{};     // the first page's id
        std::optional<std::string> content{};    // get_web_archive_page's text
        std::optional<std::string> error{};      // the start of the error text
        bool null = false;                        // answered null
    };
    // Of the recent pages 1012 comes first and not 1013, whose time is -1. In the errors about
    // NULL the column is counted from zero: id, url, title, then domain as column 3. A page that
    // is not found is a null answer and not an error.
    const Case cases[] = {
        {"recent by default", "get_web_archive_recent", json::object(), 10, 1012},
        {"recent capped at 50", "get_web_archive_recent", {{"limit", 500}}, 50, 1012},
        {"a negative recent limit is none", "get_web_archive_recent", {{"limit", -1}}, 0},
        {"search by default", "search_web_archive", {{"query", "gardening"}}, 20},
        {"search capped at 100", "search_web_archive", {{"query", "gardening"}, {"limit", 1000}}, 100},
        {"a negative search limit is none", "search_web_archive", {{"query", "gardening"}, {"limit", -5}}, 0},
        {"bm25 ranks the best first", "search_web_archive", {{"query", "lf"}}, 1, 1001},
        {"an unbalanced quote falls back", "search_web_archive", {{"query", "\"unbalanced"}}, 1, 1011},
        {"full-text syntax matching nothing stays empty", "search_web_archive", {{"query", "zzzz"}}, 0},
        {"% and _ match only themselves", "search_web_archive", {{"query", "0%_n"}}, 1, 1009},
        {"front matter closed by LF", "get_web_archive_page", {{"url", "https://example.com/lf"}}, {}, {},
         "The body after LF.\n"},
        {"front matter closed by CRLF", "get_web_archive_page", {{"url", "https://example.com/crlf"}}, {}, {},
         "The body after CRLF.\r\n"},
        {"no front matter", "get_web_archive_page", {{"url", "https://example.com/none"}}, {}, {}, "Just the text.\n"},
        {"front matter never closed", "get_web_archive_page", {{"url", "https://example.com/open"}}, {}, {},
         "---\nid: 1004\nno closing line\n"},
        {"no text file", "get_web_archive_page", {{"url", "https://example.com/empty"}}, {}, {}, ""},
        {"a trailing slash is another address", "get_web_archive_page", {{"url", "https://example.com/lf/"}}, {}, {},
         {}, {}, true},
        {"a path climbing out", "get_web_archive_page", {{"url", "https://example.com/climb"}}, {}, {}, {},
         "content path ../../x refused"},
        {"an absolute path", "get_web_archive_page", {{"url", "https://example.com/absolute"}}, {}, {}, {},
         "content path /etc/passwd refused"},
        {"a link leading out", "get_web_archive_page", {{"url", "https://example.com/link"}}, {}, {}, {},
         "content path content/link.md refused"},
        // The full-text attempt fails on the row too, so the error is the plain attempt's.
        {"a null in the row found", "search_web_archive", {{"query", "nullpage"}}, {}, {}, {}, "column 3 (domain)"},
        {"a null in the page asked", "get_web_archive_page", {{"url", "https://example.com/null"}}, {}, {}, {},
         "column 3 (domain)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = h.call(c.command, c.args);
        // The harness's plain call hands back either the answer or the error text, so one loop can
        // check both kinds of row.
        if (c.error) {
            ASSERT_FALSE(answer.has_value()) << answer->dump();
            EXPECT_TRUE(answer.error().starts_with(*c.error)) << answer.error();
            continue;
        }
        ASSERT_TRUE(answer.has_value()) << answer.error();
        if (c.null) { EXPECT_TRUE(answer->is_null()) << answer->dump(); }
        if (c.content) { EXPECT_EQ(answer->at("content"), *c.content); }
        // Rows about a single page end here; what follows reads lists.
        if (!c.count) continue;
        // Recent pages come as a bare array, search results as an object with pages and total. The
        // total counts the pages answered, not all that match: it is 100 for the capped search
        // although 130 pages fit.
        const auto& pages = answer->is_array() ? *answer : answer->at("pages");
        EXPECT_EQ(pages.size(), *c.count);
        if (!answer->is_array()) { EXPECT_EQ(answer->at("total"), *c.count); }
        if (c.first) { EXPECT_EQ(ids(pages).front(), *c.first); }
    }
    // The 130 garden pages and the special ones from 1001 to 1013 make 143. The page with the NULL
    // counts too, since counting does not read its columns.
    EXPECT_EQ(h.value("count_web_archive_pages"), plain_pages + 13);
}

// Compares the text as written, so a field that moves, appears or goes missing fails the test. A
// single page carries its content and no snippet; a page in a list carries a snippet and no
// content.
TEST_F(WebArchive, RecordsKeepTheirMembersInOrder) {
    build();
    const auto page = h.value("get_web_archive_page", {{"url", "https://example.com/none"}});
    EXPECT_EQ(page.dump(),
              R"({"id":1003,"url":"https://example.com/none","title":"No front matter","domain":"example.com",)"
              R"("content_path":"content/none.md","content":"Just the text.\n","format":"markdown",)"
              R"("word_count":3,"indexed_at":2003})");
    const auto recent = h.value("get_web_archive_recent", {{"limit", 1}});
    EXPECT_EQ(recent.dump(),
              R"([{"id":1012,"url":"https://example.com/inside","title":"abczzzzdef","domain":"example.com",)"
              R"("snippet":"snippet of abczzzzdef","content_path":"","word_count":3,"indexed_at":2012,)"
              R"("format":"markdown"}])");
}

TEST_F(WebArchive, ATextFileOverTheCapIsRefused) {
    build();
    ok(archive_->execute("UPDATE pages SET content_path = 'content/big.md' WHERE id = 1003"));
    // One byte over the cap, the smallest file that must be refused.
    write_text("content/big.md", std::string(velk_terminal::browser::archive::content_cap + 1, 'x'));
    const auto error = h.error("get_web_archive_page", {{"url", "https://example.com/none"}});
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;
}

TEST_F(WebArchive, ABusyArchiveIsWaitedFor) {
    build();
    auto writer = ok(base::sqlite::Connection::open(db()));
    // An exclusive transaction on a second connection keeps the command's read out until it is
    // committed.
    auto held = ok(writer.begin_exclusive());
    // Declared after the transaction and the writer, so it is joined before they are destroyed,
    // and the references it captures stay valid.
    std::jthread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ok(held.commit());
    });
    // The read meets the lock, waits, and is answered once it is let go.
    EXPECT_EQ(h.value("get_web_archive_recent", {{"limit", 2}}).size(), 2u);
}

TEST_F(WebArchive, AnArchiveLockedForLongerFailsWithSqlitesText) {
    build();
    auto writer = ok(base::sqlite::Connection::open(db()));
    // Never committed during the test, so the read gives up waiting and passes on SQLite's own
    // words.
    auto held = ok(writer.begin_exclusive());
    EXPECT_EQ(h.error("get_web_archive_recent"), "database is locked");
    // The count has no error to give: an archive it cannot read counts as 0, just like one that
    // does not exist.
    EXPECT_EQ(h.value("count_web_archive_pages"), 0);
}

// A plain SQLite open creates a missing file, so the last check matters: neither reading,
// searching nor counting may leave an empty archive behind.
TEST_F(WebArchive, NoArchiveIsNeverCreated) {
    EXPECT_EQ(h.error("get_web_archive_recent"), "web_archive.db not found at " + db().native());
    EXPECT_EQ(h.error("search_web_archive", {{"query", "x"}}), "web_archive.db not found at " + db().native());
    EXPECT_EQ(h.value("count_web_archive_pages"), 0);
    EXPECT_FALSE(fs::exists(db()));
}

TEST_F(WebArchive, WithoutDataHomeTheHomeFolderDecides) {
    // Takes away the variable the fixture has set, for this test only. The two are put back in
    // reverse order, so the fixture's value returns before its own object ends.
    const velk_testing::ScopedEnv no_data_home("XDG_DATA_HOME", std::nullopt);
    const velk_testing::ScopedEnv home("HOME", temp.path().native());
    EXPECT_EQ(velk_terminal::browser::archive::resolve_db_path(),
              temp.path() / ".local/share/Velk Browser/web_archive.db");
    // The commands were registered while the other variable was still set, yet they look below the
    // new home folder: the path is worked out at each call, not at registration.
    EXPECT_TRUE(h.error("get_web_archive_recent").starts_with("web_archive.db not found at " + temp.path().native()));
}

}  // namespace
