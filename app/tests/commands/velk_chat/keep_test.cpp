/*
 * Calls keep() with a connection opener, a time, an account, a key and a JSON value, then judges
 * the result from outside: by reading the velk_kept table or by counting captured log lines. The
 * first test gives it an initialised database, the second gives it openers whose connection fails
 * or cannot be written. In both, the log is part of the contract: silent on success, one warning
 * per failed keep.
 */
#include "velk_terminal/commands/velk_chat/keep.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/velk_chat/account_link/kept.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace keeping = velk_terminal::commands::velk_chat;
namespace kept = velk_terminal::velk_chat::account_link::kept;
using velk_testing::ok;

TEST(KeepTest, KeepsUnderTheAccountWithTheTimeGiven) {
    const auto temp = ok(base::PrivateTempDir::create());
    velk_terminal::db::AppDatabase app(temp.path() / "velk.db");
    ok(app.init());
    const velk_testing::LogCapture log("warn");
    const auto open = [&] { return app.open(); };
    keeping::keep(open, 5, "acct", "list", nlohmann::ordered_json::array());
    // Same account and key as the call before, so this value and time replace the first: three
    // calls leave two rows. The ordered type also matters, since plain json would sort the keys
    // and store a before b.
    keeping::keep(open, 6, "acct", "list", nlohmann::ordered_json{{"b", 1}, {"a", 2}});
    keeping::keep(open, 7, "other", "list", nlohmann::ordered_json::array());
    auto conn = ok(app.open());
    EXPECT_EQ(ok(conn.query_all<std::string, std::string, std::int64_t>(
                  "select account_id, value, kept_at from velk_kept order by account_id")),
              (std::vector<std::tuple<std::string, std::string, std::int64_t>>{{"acct", R"({"b":1,"a":2})", 6},
                                                                               {"other", "[]", 7}}));
    EXPECT_EQ(log.text(), "");
}

TEST(KeepTest, AFailureIsOneWarningAndGoesNoFurther) {
    const auto temp = ok(base::PrivateTempDir::create());
    const velk_testing::LogCapture log("warn");
    // A folder where the database file should be cannot be opened.
    const auto unopenable = [&] { return base::sqlite::Connection::open(temp.path()); };
    keeping::keep(unopenable, 1, "acct", "list", nlohmann::ordered_json::array());
    EXPECT_EQ(log.count("[velk] list not kept: "), 1u) << log.text();
    // Counted before the second failure, because both go to the same capture.
    EXPECT_EQ(log.count("velk_terminal::commands::velk_chat"), 1u) << log.text();

    // SQLite does not create a missing file on a read-only open, so a writable connection opens
    // the path first.
    auto conn = ok(base::sqlite::Connection::open(temp.path() / "velk.db"));
    keeping::keep([&] { return base::sqlite::Connection::open(temp.path() / "velk.db", {.read_only = true}); }, 1,
                  "acct", "history:c1", nlohmann::ordered_json::array());
    EXPECT_EQ(log.count("[velk] history:c1 not kept: "), 1u) << log.text();
}

}  // namespace
