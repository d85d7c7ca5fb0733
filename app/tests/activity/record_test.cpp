// The activity record on a real velk.db and korvex.db: the ids, the cursor
// forms, the batches over box choices and readings, and the deletion record.

#include "velk_terminal/activity/record.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velk_terminal/commands/box_choices.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace record = velk_terminal::activity::record;
namespace box = velk_terminal::commands::box_choices;
using velk_testing::ok;

TEST(ActivityIds, NameBasedInTheUrlNamespaceWithoutTheFragment) {
    // Oracle: Python's uuid.uuid5(uuid.NAMESPACE_URL, name).
    EXPECT_EQ(record::box_id("install-1", 42, 1000), "20380d49-d42e-5b1b-9456-f565d9eb213c");
    EXPECT_EQ(
        record::box_ids("install-1", 42, 1000),
        (std::array<std::string, 2>{"20380d49-d42e-5b1b-9456-f565d9eb213c", "d81b4361-0f6d-5e84-ba03-eed4d62b8cae"}));
    EXPECT_EQ(record::box_id("install-1", -3, -7), "49bf55ad-8c2e-5f01-909c-a400c220c2b0");
    for (const auto* url : {"https://a.org/p?q=1", "https://a.org/p?q=1#top", "https://a.org/p?q=1#a#b"})
        EXPECT_EQ(record::read_id("install-1", url, 40), "d8303b73-a294-52b1-a388-4c6b1e00c5ef") << url;
    EXPECT_NE(record::read_id("install-2", "https://a.org/p?q=1", 40),
              record::read_id("install-1", "https://a.org/p?q=1", 40));
}

TEST(ActivityCursors, NumbersThatDoNotReadCountAsZero) {
    const struct {
        const char* text;
        std::int64_t value;
    } cases[] = {{"17", 17},
                 {"+7", 7},
                 {"-7", -7},
                 {"", 0},
                 {"x", 0},
                 {"5x", 0},
                 {"+-5", 0},
                 {"--5", 0},
                 {" 5", 0},
                 {"+", 0},
                 {"-", 0},
                 {"9223372036854775807", 9223372036854775807},
                 {"9223372036854775808", 0},
                 {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}};
    for (const auto& c : cases) EXPECT_EQ(record::number_or_zero(c.text), c.value) << c.text;
}

TEST(ActivityCursors, ReadsCursorForms) {
    const std::string last = "\xF4\x8F\xBF\xBF";
    const struct {
        const char* name;
        std::optional<std::string> cursor;
        std::int64_t last_at;
        std::string page_url;
    } cases[] = {{"none", std::nullopt, 0, ""},
                 {"time and address", "120|https://a.org/x", 120, "https://a.org/x"},
                 {"bars in the address", "120|https://a.org/?a=1|2|", 120, "https://a.org/?a=1|2|"},
                 {"the older time alone", "120", 120, last},
                 {"a time that does not read", "x|5", 0, "5"},
                 {"only a bar", "|", 0, ""},
                 {"out of range", "9223372036854775808|u", 0, "u"}};
    for (const auto& c : cases) {
        const auto at = record::cursor(c.cursor);
        EXPECT_EQ(at.last_at, c.last_at) << c.name;
        EXPECT_EQ(at.page_url, c.page_url) << c.name;
    }
}

// velk.db with the box's table, and korvex.db with readings of pages.
class ActivityRecord : public ::testing::Test {
protected:
    ActivityRecord() { ok(box::table(app_)); }

    void choose(const std::string& typed, std::int64_t at_s) {
        ok(box::note(app_,
                     box::Choice{.typed = typed,
                                 .first_lane = "mine",
                                 .chosen_lane = "mine",
                                 .place = 0,
                                 .how = "enter",
                                 .on_page = false},
                     at_s));
    }
    void read(const std::string& url, const std::string& kind, std::int64_t first_at, std::int64_t last_at,
              const std::string& title = "A page") {
        ok(engine_.db.execute("INSERT OR IGNORE INTO pages (url, title, domain, indexed_at) VALUES (?1, ?2, ?3, 0)",
                              url, title, "news.example.com"));
        ok(engine_.db.execute(
            "INSERT INTO readings (page_url, kind, channel, first_at, last_at) VALUES (?1, ?2, 'Chan', ?3, ?4)", url,
            kind, first_at, last_at));
    }
    base::sqlite::Connection engine_ro() {
        return ok(base::sqlite::Connection::open(engine_.db_path, {.read_only = true}));
    }
    void cursor(const std::string& source, const std::string& upto) {
        ok(app_.execute("INSERT OR REPLACE INTO activity_sent (source, upto) VALUES (?1, ?2)", source, upto));
    }
    std::vector<std::string> texts(const record::Next& batch) {
        std::vector<std::string> out;
        for (const auto& item : batch.items) out.push_back(item.text);
        return out;
    }
    record::Next next_with_reads() {
        auto engine = engine_ro();
        return ok(record::next(app_, &engine));
    }
    std::string install() { return ok(record::install(app_)); }

    base::PrivateTempDir folder_ = ok(base::PrivateTempDir::create());
    base::sqlite::Connection app_ = ok(base::sqlite::Connection::open(folder_.path() / "velk.db", {}));
    korvex_testing::EngineRows engine_;
};

TEST_F(ActivityRecord, OneInstallationIdEvenWhenFirstAskedAtOnce) {
    std::vector<std::string> ids(4);
    {
        std::vector<std::jthread> threads;
        for (auto& id : ids)
            threads.emplace_back([&id, path = folder_.path() / "velk.db"] {
                auto own = ok(base::sqlite::Connection::open(path, {.busy_timeout = std::chrono::seconds(30)}));
                id = ok(record::install(own));
            });
    }
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
    EXPECT_EQ(ids[0].size(), 36u);
    EXPECT_EQ(install(), ids[0]);
}

TEST_F(ActivityRecord, ABatchCarriesKeptSearchesAndReadingsAndMovesPastWhatItSkips) {
    choose("garden party", 100);
    choose("a", 101);                                                                  // one character
    choose(std::string(201, 'x'), 102);                                                // too long
    choose("key sk-ant-api03-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 103);  // a secret
    choose("see https://me:pw@x.com/a", 104);                                          // an address with credentials
    choose("  weather   lyon ", 105);
    read("https://news.example.com/a#part", "page", 40, 200, "Garden news");
    read("https://v.example.org/v/1", "video", 50, 210, "A talk");
    read("https://example.com/?token=1", "page", 60, 220);  // withheld
    const auto id = install();

    const auto batch = next_with_reads();
    EXPECT_EQ(texts(batch), (std::vector<std::string>{"garden party", "weather lyon", "Garden news", "A talk"}));
    EXPECT_EQ(batch.box, "105|6");
    EXPECT_EQ(batch.reads, "220|https://example.com/?token=1") << "the cursor passes the withheld reading";
    const auto& search = batch.items[0];
    EXPECT_EQ(search.activity_id, record::box_id(id, 1, 100));
    EXPECT_EQ(search.kind, "search");
    EXPECT_EQ(search.at_ms, 100'000);
    EXPECT_EQ(search.url, "");
    const auto& page = batch.items[2];
    EXPECT_EQ(page.activity_id, record::read_id(id, "https://news.example.com/a", 40));
    EXPECT_EQ(page.kind, "read");
    EXPECT_EQ(page.url, "https://news.example.com/a");
    EXPECT_EQ(page.subject, "example.com");
    EXPECT_EQ(page.at_ms, 200'000);
    EXPECT_EQ(batch.items[3].kind, "watch");
    EXPECT_EQ(batch.items[3].subject, "Chan");

    ok(record::sent(app_, batch));
    EXPECT_EQ(ok(record::upto(app_, "box")), "105|6");
    const auto after = next_with_reads();
    EXPECT_TRUE(after.used_up());
    EXPECT_TRUE(after.items.empty());
}

TEST_F(ActivityRecord, FiveHundredRowsOfEachSourceABatch) {
    ok(app_.execute_batch("BEGIN"));
    for (int i = 1; i <= 600; ++i) choose("search " + std::to_string(i), 1000 + i);
    ok(app_.execute_batch("COMMIT"));
    for (int i = 1; i <= 50; ++i) read("https://news.example.com/" + std::to_string(i), "page", 1, 10 + i);

    auto first = next_with_reads();
    EXPECT_EQ(first.items.size(), 550u);
    EXPECT_EQ(first.box, "1500|500");
    ok(record::sent(app_, first));
    auto second = next_with_reads();
    EXPECT_EQ(second.items.size(), 100u);
    EXPECT_EQ(second.items.front().text, "search 501");
    EXPECT_FALSE(second.reads) << "the readings were used up in the first";
    ok(record::sent(app_, second));
    EXPECT_TRUE(next_with_reads().used_up());
}

TEST_F(ActivityRecord, BoxCursorForms) {
    choose("first one", 10);   // row 1
    choose("second one", 20);  // row 2
    choose("third one", 20);   // row 3
    const struct {
        const char* name;
        std::optional<std::string> cursor;
        std::vector<std::string> texts;
    } cases[] = {
        {"none: from the start", std::nullopt, {"first one", "second one", "third one"}},
        {"at_s and row", "20|2", {"third one"}},
        {"the older row id alone", "2", {"third one"}},
        {"an older row id whose choice is gone", "17", {"first one", "second one", "third one"}},
        {"a time that does not read", "x|5", {"first one", "second one", "third one"}},
        {"only a bar", "|", {"first one", "second one", "third one"}},
        {"a signed time", "+10|1", {"second one", "third one"}},
        {"out of range", "9223372036854775808|2", {"first one", "second one", "third one"}},
    };
    ok(record::install(app_));
    for (const auto& c : cases) {
        ok(app_.execute("DELETE FROM activity_sent WHERE source = 'box'"));
        if (c.cursor) cursor("box", *c.cursor);
        EXPECT_EQ(texts(ok(record::next(app_, nullptr))), c.texts) << c.name;
    }
}

TEST_F(ActivityRecord, OlderReadsCursorResumesAfterItsTime) {
    read("https://news.example.com/a", "page", 1, 100);
    read("https://news.example.com/b", "page", 1, 100);
    read("https://news.example.com/c", "page", 1, 101);
    ok(record::install(app_));
    cursor("reads", "100");
    EXPECT_EQ(next_with_reads().items.size(), 1u) << "nothing at exactly that time again";
    cursor("reads", "100|https://news.example.com/a");
    EXPECT_EQ(next_with_reads().items.size(), 2u);
}

TEST_F(ActivityRecord, WithoutTheEngineTheReadsCursorStays) {
    read("https://news.example.com/a", "page", 1, 100);
    choose("garden party", 100);
    ok(record::install(app_));
    cursor("reads", "5|x");
    const auto batch = ok(record::next(app_, nullptr));
    EXPECT_EQ(batch.items.size(), 1u);
    EXPECT_FALSE(batch.reads);
    ok(record::sent(app_, batch));
    EXPECT_EQ(ok(record::upto(app_, "reads")), "5|x");
}

TEST_F(ActivityRecord, DeletedIdsAreNotSentAndToldNeverGoesBack) {
    choose("garden party", 100);
    choose("weather lyon", 200);
    read("https://news.example.com/a#x", "page", 40, 300);
    read("https://news.example.com/b", "page", 41, 301);
    ok(record::forget_box(app_, {{1, 100}}));
    ok(record::forget_reads(app_, engine_.db, {"https://news.example.com/a#x", "https://nowhere.example/"}));
    EXPECT_EQ(ok(record::untold(app_)).size(), 3u) << "both box forms and the one reading; no reading, no id";
    EXPECT_EQ(texts(next_with_reads()), (std::vector<std::string>{"weather lyon", "A page"}));

    const auto id = install();
    const auto older = record::box_ids(id, 1, 100)[1];
    EXPECT_TRUE(ok(record::gone(app_, older)));
    ok(record::forget_ids(app_, {older}, true));
    ok(record::forget_ids(app_, {older}, false));
    EXPECT_EQ(ok(record::untold(app_)).size(), 2u) << "a told id stays told";
    EXPECT_FALSE(ok(record::gone(app_, "never-deleted")));
}

TEST_F(ActivityRecord, UntoldIdsComeFiveHundredAtATime) {
    std::vector<std::string> ids;
    for (int i = 0; i < 1200; ++i) ids.push_back("id-" + std::to_string(i));
    ok(record::forget_ids(app_, ids, false));
    EXPECT_EQ(ok(record::untold(app_)).size(), 500u);
}

TEST_F(ActivityRecord, ForgettingHereRemovesTheChoicesEitherIdNames) {
    choose("one", 10);
    choose("two", 20);
    choose("three", 30);
    const auto id = install();
    ok(record::forget_here(app_, {record::box_id(id, 1, 10), record::box_ids(id, 3, 30)[1], "other"}, false));
    auto left = ok(box::remembered(app_, 10));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].typed, "two");
    ok(record::forget_here(app_, {}, true));
    EXPECT_TRUE(ok(box::remembered(app_, 10)).empty());
}

TEST_F(ActivityRecord, AFailingStatementFailsTheWholeBatch) {
    choose("garden party", 100);
    ok(engine_.db.execute_batch("DROP TABLE readings"));
    auto engine = engine_ro();
    EXPECT_FALSE(record::next(app_, &engine));
    EXPECT_FALSE(ok(record::upto(app_, "box"))) << "no cursor was written";
    EXPECT_FALSE(record::forget_reads(app_, engine_.db, {"https://news.example.com/a"}));
}

}  // namespace
