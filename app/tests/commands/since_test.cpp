#include "velk_terminal/commands/since.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "home_rows.hpp"

namespace {

namespace since = velk_terminal::commands::since;
using velk_testing::FileRow;
using velk_testing::ok;

constexpr std::int64_t now = 10'000'000;

class Since : public ::testing::Test {
protected:
    // A fresh run of the application: its own once-state over the same velk.db.
    void start_run() {
        harness_ = std::make_unique<velk_testing::CommandHarness>();
        ok(since::register_since_commands(
            harness_->router, {.open_korvex_db_ro = rows_.engine_db(),
                               .last_opened = std::make_shared<since::LastOpened>(rows_.app_db()),
                               .now_s = [this] { return now_s_; },
                               .mail_title = [](std::string_view path) -> std::optional<std::string> {
                                   if (path == "/m/known.eml") return "Lunch — Ann";
                                   return std::nullopt;
                               }}));
    }
    std::optional<std::int64_t> stored() {
        return ok(rows_.app.query_row<std::int64_t>("SELECT at_s FROM velk_home_opened WHERE k = 1"));
    }
    nlohmann::ordered_json since_now() { return harness_->value("home_since"); }

    velk_testing::HomeRows rows_;
    std::int64_t now_s_ = now;
    std::unique_ptr<velk_testing::CommandHarness> harness_;
};

TEST_F(Since, TheFirstRunCountsSevenDaysAndStoresItsOpening) {
    start_run();
    EXPECT_EQ(since_now(), nlohmann::ordered_json::parse(R"({"since_s":9395200,"arrived":[]})"));
    EXPECT_EQ(stored(), now);
}

TEST_F(Since, ARunIsAnchoredAtThePreviousRunsOpening) {
    struct Case {
        const char* name;
        std::int64_t remembered;
        std::int64_t since_s;
    };
    const Case cases[] = {
        {"older than seven days", now - since::floor_s - 5, now - since::floor_s},
        {"newer", now - 100, now - 100},
        {"the clock was set back", now + 500, now + 500},
    };
    ok(rows_.app.execute_batch(
        "CREATE TABLE velk_home_opened (k INTEGER PRIMARY KEY CHECK (k = 1), at_s INTEGER NOT NULL)"));
    for (const auto& c : cases) {
        ok(rows_.app.execute("INSERT OR REPLACE INTO velk_home_opened (k, at_s) VALUES (1, ?1)", c.remembered));
        start_run();
        EXPECT_EQ(since_now()["since_s"], c.since_s) << c.name;
        EXPECT_EQ(stored(), now) << c.name;
        // Later calls of the run read no database and keep the anchor, until the floor overtakes it.
        ok(rows_.app.execute("UPDATE velk_home_opened SET at_s = 1"));
        now_s_ = now + 50;
        EXPECT_EQ(harness_->value("home_since")["since_s"], std::max(c.since_s, now + 50 - since::floor_s)) << c.name;
        EXPECT_EQ(stored(), 1) << c.name;
        now_s_ = now;
    }
}

TEST_F(Since, CategoriesCountWhatCameAfterSinceInTheirOrder) {
    ok(rows_.app.execute_batch(
        "CREATE TABLE velk_home_opened (k INTEGER PRIMARY KEY CHECK (k = 1), at_s INTEGER NOT NULL);"
        "INSERT INTO velk_home_opened VALUES (1, 9999000)"));
    const std::int64_t since_s = 9'999'000;
    rows_.add({.id = "at", .path = "/p/at.jpg", .file_type = "photo", .indexed_at = since_s});
    rows_.add({.id = "p", .path = "/p/p.jpg", .file_type = "photo", .indexed_at = since_s + 1});
    rows_.add({.id = "b", .path = "/b/b.epub", .file_type = "epub", .indexed_at = since_s + 2});
    rows_.add({.id = "o", .path = "/o/o.pdf", .indexed_at = since_s + 3, .device = rows_.other_device});
    rows_.add({.id = "v", .path = "/v/v.mov", .file_type = "video", .indexed_at = since_s + 4});
    rows_.add({.id = "r", .path = "/r/r.jpg", .file_type = "other", .indexed_at = 5});
    rows_.add({.id = "m1", .path = "/m/known.eml", .file_type = "email", .indexed_at = since_s + 5});
    rows_.add({.id = "m2", .path = "/m/other.eml", .file_type = "email", .indexed_at = since_s + 6});
    const auto receipt = rows_.kind("receipt", "Receipt");
    rows_.tag("r", receipt, since_s + 7);
    rows_.tag("r", receipt, since_s + 9, "user");
    start_run();
    EXPECT_EQ(since_now()["arrived"],
              nlohmann::ordered_json::parse(R"([{"what":"emails","count":2},{"what":"photos","count":1},)"
                                    R"({"what":"recordings","count":1},{"what":"documents","count":1},)"
                                    R"({"what":"receipts","count":1}])"));
    EXPECT_EQ(harness_->value("home_since_items", {{"what", "receipts"}}),
              nlohmann::ordered_json::parse(R"([{"path":"/r/r.jpg","name":"r.jpg","at_s":9999009}])"));
    EXPECT_EQ(harness_->value("home_since_items", {{"what", "emails"}}),
              nlohmann::ordered_json::parse(R"([{"path":"/m/other.eml","name":"other.eml","at_s":9999006},)"
                                    R"({"path":"/m/known.eml","name":"Lunch — Ann","at_s":9999005}])"));
    for (const auto* unknown : {"Photos", "", "places", "photos' OR 1=1 --"})
        EXPECT_EQ(harness_->value("home_since_items", {{"what", unknown}}), nlohmann::json::array()) << unknown;
    EXPECT_FALSE(harness_->error("home_since_items", nlohmann::json::object()).empty());
}

TEST_F(Since, AnUnreadableVelkDbCountsSevenDaysWithoutAnError) {
    harness_ = std::make_unique<velk_testing::CommandHarness>();
    ok(since::register_since_commands(
        harness_->router,
        {.open_korvex_db_ro = rows_.engine_db(),
         .last_opened = std::make_shared<since::LastOpened>(
             [] { return base::Result<base::sqlite::Connection>(base::fail(base::ErrorKind::io, "no disk")); }),
         .now_s = [] { return now; }}));
    EXPECT_EQ(since_now()["since_s"], now - since::floor_s);
}

}  // namespace
