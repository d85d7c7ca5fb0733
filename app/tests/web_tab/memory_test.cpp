// The reading memory's commands over a real korvex.db, through the router.

#include "velk_terminal/web_tab/memory.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "korvex/browsing/store.hpp"
#include "korvex/db/database.hpp"
#include "velk_testing/engine_rows.hpp"

namespace {

namespace memory = velk_terminal::web_tab::memory;
namespace browsing = korvex::browsing;
using korvex_testing::ok;

// Each command runs against the same korvex.db the tests write through `db`. The note and tell
// callbacks append to `steps`, so a test can check their order relative to each other and to the
// removal.
struct MemoryCommandsTest : korvex_testing::EngineRows, ::testing::Test {
    velk_testing::CommandHarness harness;
    std::vector<std::string> steps;  // noted, told, as they happen
    bool refuse_note = false;

    // The callbacks capture `this` and read `db_path` and `refuse_note` when a command runs, so a
    // test can flip the flag after registration. The clock is fixed at 1000, which keeps stored
    // times independent of the machine.
    MemoryCommandsTest() {
        ok(memory::register_memory_commands(
            harness.router,
            {.open_rw = [this] { return korvex::db::open_sync(db_path); },
             .open_ro = [this] { return base::sqlite::Connection::open(db_path, {.read_only = true}); },
             .pages_dir = temp.path(),
             .now_s = [] { return std::int64_t{1000}; },
             .noted_gone = [this](memory::Connection& engine, const std::vector<std::string>& urls)
                 -> base::Result<void> {
                 // Fails before anything is added to `steps`, so a refused note leaves no trace
                 // there.
                 if (refuse_note) return base::fail(base::ErrorKind::database, "no note");
                 // The lookup goes through the connection the command hands over. The suffix "
                 // read" therefore shows that the reading had not yet been deleted when the note
                 // was made; an address never read gets no suffix.
                 for (const auto& url : urls) {
                     // Noted while the reading is still there.
                     const bool read = ok(browsing::is_read(engine, url));
                     steps.push_back("noted " + url + (read ? " read" : ""));
                 }
                 return {};
             },
             .tell = [this]() -> base::Result<void> {
                 steps.push_back("told");
                 return {};
             }}));
    }
    // Stores a video reading at position 125, the value the `open` and `position` checks below
    // rely on. The default text holds "words", which the searches look for.
    void read(const std::string& url, std::string text = "some words") {
        ok(browsing::remember_read(db, temp.path(),
                                   {url, "T", "video", "", std::move(text), 20, 600, 125, 900, true}));
    }
};

// Like and note are refused until the page is kept, and keeping by address works only once a
// reading of it exists, so the order of the steps matters.
TEST_F(MemoryCommandsTest, LikesAndNotesNeedAKeepFirst) {
    const nlohmann::json page = {{"url", "https://k.test/"}};
    EXPECT_EQ(harness.value("web_marks", page).dump(), R"({"kept":false,"liked":false,"note":""})");
    EXPECT_EQ(harness.error("web_like", {{"url", "https://k.test/"}, {"liked", true}}), memory::keep_first);
    EXPECT_EQ(harness.error("web_note", {{"url", "https://k.test/"}, {"body", "n"}}), memory::keep_first);
    EXPECT_EQ(harness.value("web_keep_url", page), false) << "an unknown page is not kept";

    read("https://k.test/");
    EXPECT_EQ(harness.value("web_keep_url", page), true);
    // The answer is the new liked state, so false here is a successful unlike and not a failure.
    EXPECT_EQ(harness.value("web_like", {{"url", "https://k.test/"}, {"liked", false}}), false);
    EXPECT_EQ(harness.value("web_like", {{"url", "https://k.test/"}, {"liked", true}}), true);
    // The note is stored trimmed: " noted " comes back as "noted". A body of blanks alone, two
    // steps on, clears the note while the page stays kept.
    EXPECT_EQ(harness.value("web_note", {{"url", "https://k.test/"}, {"body", " noted "}}), nullptr);
    EXPECT_EQ(harness.value("web_marks", page).dump(), R"({"kept":true,"liked":true,"note":"noted"})");
    EXPECT_EQ(harness.value("web_note", {{"url", "https://k.test/"}, {"body", "  "}}), nullptr);
    EXPECT_EQ(harness.value("web_marks", page)["note"], "");
    EXPECT_EQ(harness.value("pages_kept").size(), 1u);
    // A query with no searchable word gives an empty list, not an error from the search.
    EXPECT_EQ(harness.value("pages_search", {{"query", "!!!"}}).dump(), "[]");
    EXPECT_EQ(harness.value("pages_search", {{"query", "words"}})[0]["url"], "https://k.test/");
    // A missing `liked` is an error and is not taken as false, which would silently unlike the
    // page.
    EXPECT_EQ(harness.error("web_like", {{"url", "https://k.test/"}}),
              "invalid args `liked` for command `web_like`: command web_like missing required key liked");
}

TEST_F(MemoryCommandsTest, ReadingRowsCarryWhereToOpenThemAgain) {
    read("https://www.youtube.com/watch?v=a");
    const auto rows = harness.value("reads_search", {{"query", "words"}});
    ASSERT_EQ(rows.size(), 1u);
    // The address already has a query, so the start time joins with "&": position 125 becomes
    // "&t=125s".
    EXPECT_EQ(rows[0]["open"], "https://www.youtube.com/watch?v=a&t=125s");
    EXPECT_EQ(rows[0]["position"], 125);
    const auto history = harness.value("web_history");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["open"], "https://www.youtube.com/watch?v=a&t=125s");
    EXPECT_EQ(history[0]["read"], true);

    // With the video above, eleven readings now match "words", and the search hands back eight of
    // them.
    for (int i = 0; i < 10; ++i) read("https://many.test/" + std::to_string(i));
    EXPECT_EQ(harness.value("reads_search", {{"query", "words"}}).size(), 8u);
    EXPECT_EQ(harness.value("web_is_read", {{"url", "https://many.test/1"}}), true);
    EXPECT_EQ(harness.value("web_copy", {{"url", "https://many.test/1"}})["text"], "some words");
    EXPECT_EQ(harness.value("web_copy", {{"url", "https://none.test/"}}), nullptr);
}

TEST_F(MemoryCommandsTest, ForgettingNotesFirstRemovesThenTells) {
    // Three pages belong to site.test, one of them on a subdomain and one on www; k.test must
    // survive the site's removal.
    for (const char* url : {"https://a.site.test/1", "https://site.test/2", "https://www.site.test/3", "https://k.test/1"})
        read(url);
    // Forgetting by site from other.site.test takes neither site.test nor its other subdomains,
    // hence 0.
    EXPECT_EQ(harness.value("web_forget_read", {{"url", "https://other.site.test/x"}, {"site", true}}), 0)
        << "the address's own domain is the site";
    steps.clear();
    EXPECT_EQ(harness.value("web_forget_read", {{"url", "https://site.test/anything"}, {"site", true}}), 3);
    // The order among the notes is not fixed, so they are sorted for comparison. The last step
    // stays out of the sort, so the check still fails if "told" came before a note.
    std::ranges::sort(steps.begin(), steps.end() - 1);
    EXPECT_EQ(steps, (std::vector<std::string>{"noted https://a.site.test/1 read", "noted https://site.test/2 read",
                                                "noted https://www.site.test/3 read", "told"}));
    steps.clear();
    // The answer is 1 even though this page was never read. It is still noted, without the " read"
    // suffix, and told.
    EXPECT_EQ(harness.value("web_forget_read", {{"url", "https://never.test/"}}), 1) << "one page is one";
    EXPECT_EQ(steps, (std::vector<std::string>{"noted https://never.test/", "told"}));

    // A removal that fails after the note: answered, and not told.
    ok(db.execute_batch("CREATE TRIGGER refuse BEFORE DELETE ON readings BEGIN SELECT RAISE(ABORT, 'held'); END;"));
    // The trigger aborts the delete, and its text "held" comes back as the command's error. The
    // one step left shows that the note ran first and that telling was skipped.
    steps.clear();
    EXPECT_EQ(harness.error("web_forget_page", {{"url", "https://k.test/1"}}), "held");
    EXPECT_EQ(steps, std::vector<std::string>{"noted https://k.test/1 read"});
    ok(db.execute_batch("DROP TRIGGER refuse"));

    // A note that fails removes nothing.
    refuse_note = true;
    EXPECT_EQ(harness.error("web_forget_page", {{"url", "https://k.test/1"}}), "no note");
    // The reading has outlived both the aborted delete and the refused note, so the last removal
    // still has something to remove.
    EXPECT_TRUE(ok(browsing::is_read(db, "https://k.test/1")));
    refuse_note = false;
    EXPECT_EQ(harness.value("web_forget_page", {{"url", "https://k.test/1"}}), nullptr);
    // The site.test pages went earlier and k.test has just gone, so the history is empty.
    EXPECT_EQ(harness.value("web_history").dump(), "[]");
}

TEST_F(MemoryCommandsTest, Passages) {
    // Prefix, quote and suffix together, "a " + "passage" + " here", rebuild the kept text
    // exactly. The page is kept before it is marked.
    ok(browsing::keep_page(db, temp.path(), {"https://p.test/", "T", "a passage here", 1}));
    ok(browsing::mark_passage(db, "https://p.test/", {"passage", "a ", " here"}, "", 2));
    const auto passages = harness.value("web_passages", {{"url", "https://p.test/"}});
    ASSERT_EQ(passages.size(), 1u);
    EXPECT_EQ(passages[0]["quote"].dump(), R"({"exact":"passage","prefix":"a ","suffix":" here"})");
    EXPECT_EQ(harness.value("web_passages", {{"url", "https://none.test/"}}).dump(), "[]");
}

}  // namespace
