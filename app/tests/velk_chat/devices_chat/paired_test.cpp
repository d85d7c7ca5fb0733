/*
 * Exercises the velk_devices table through the functions that pair a device, note what it told,
 * list devices and unpair them. Pairing writes a row, hearing from a device stores its facts and a
 * time in that row, and listing reads the rows back in a fixed order. The tests share nothing but
 * the fixture's one connection, on which they also run SQL of their own. A test that inserts rows
 * by hand must first call one of the paired functions, since those create the table.
 */
#include "velk_terminal/velk_chat/devices_chat/paired.hpp"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "home_rows.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace paired = velk_terminal::velk_chat::devices_chat::paired;
namespace facts = velk_terminal::velk_chat::devices_chat::facts;
using velk_testing::ok;

// The five numbers all differ, so two fields swapped on the way in or out of the database would
// show in a comparison.
const facts::Facts told{.photos = 10, .places = 2, .documents = 30, .receipts = 4, .ids = 1};

class Paired : public ::testing::Test {
protected:
    velk_testing::HomeRows rows;
    // Refers into rows, so it has to stay declared after it: members are initialised in the order
    // they are declared.
    base::sqlite::Connection& db = rows.app;

    // Inserts past pair(), so a test can choose heard_at_ms freely and store facts text that does
    // not read. The chat id and name come from the account: "heard-5" gets chat "chat-heard-5".
    // The table must already exist.
    void row(const std::string& account, std::int64_t paired_at_ms, std::int64_t heard_at_ms,
             std::optional<std::string> kept_facts = std::nullopt) {
        ok(
            db.execute("INSERT INTO velk_devices (account_id, chat_id, name, paired_at_ms, facts, heard_at_ms) "
                       "VALUES (?1, 'chat-' || ?1, 'name of ' || ?1, ?2, ?3, ?4)",
                       account, paired_at_ms, kept_facts, heard_at_ms));
    }
    std::vector<std::string> listed() {
        std::vector<std::string> accounts;
        for (const auto& device : ok(paired::list(db))) accounts.push_back(device.account_id);
        return accounts;
    }
};

TEST_F(Paired, AFreshDatabaseHoldsNoDeviceAndGetsTheTable) {
    // The test has made no table yet, and both questions must still answer with "none" instead of
    // an error.
    EXPECT_FALSE(ok(paired::is(db, "acct-b")));
    EXPECT_TRUE(ok(paired::list(db)).empty());
    // Hearing from an account that was never paired succeeds but adds no row, as the count of 0
    // below confirms.
    EXPECT_TRUE(paired::heard(db, "acct-b", told, 5));
    using Column = std::tuple<std::string, std::string, std::int64_t, std::optional<std::string>, std::int64_t>;
    // Each entry is name, type, not-null flag, default and primary key position. SQLite reports a
    // TEXT primary key as nullable unless it is declared NOT NULL, hence the 0 for account_id. A
    // default comes back as SQL text, so heard_at_ms has the string "0".
    const std::vector<Column> columns = {
        {"account_id", "TEXT", 0, std::nullopt, 1}, {"chat_id", "TEXT", 1, std::nullopt, 0},
        {"name", "TEXT", 1, std::nullopt, 0},       {"paired_at_ms", "INTEGER", 1, std::nullopt, 0},
        {"facts", "TEXT", 0, std::nullopt, 0},      {"heard_at_ms", "INTEGER", 1, "0", 0},
    };
    // "notnull" is quoted because NOTNULL is also an SQLite operator.
    EXPECT_EQ((ok(db.query_all<std::string, std::string, std::int64_t, std::optional<std::string>, std::int64_t>(
                  "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('velk_devices')"))),
              columns);
    EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM velk_devices")), 0);
    EXPECT_EQ(ok(db.query_row<std::int64_t>(
                  "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'velk_devices'")),
              1);  // the primary key's own
}

TEST_F(Paired, ListsTheLatestHeardFirstThenTheLatestPaired) {
    // Called only for its effect of creating the table; the answer does not matter.
    ok(paired::is(db, "make the table"));
    // Rows go in out of order, so insertion order cannot pass for sorting. The tie at 7 goes to
    // the one paired at 400 over 200, and the two never heard, at 0, come last with 300 before 50.
    row("heard-5", 100, 5);
    row("never-old", 50, 0);
    row("heard-9", 10, 9);
    row("tie-older", 200, 7);
    row("never-new", 300, 0);
    row("tie-newer", 400, 7);
    EXPECT_EQ(listed(),
              (std::vector<std::string>{"heard-9", "tie-newer", "tie-older", "heard-5", "never-new", "never-old"}));
    EXPECT_TRUE(ok(paired::is(db, "heard-9")));
    // Account ids are compared with regard to case.
    EXPECT_FALSE(ok(paired::is(db, "HEARD-9")));
}

TEST_F(Paired, FactsThatDoNotReadListAsAbsent) {
    ok(paired::is(db, "make the table"));
    // c lacks "ids" and d has a fraction for a count: both are valid JSON, yet neither counts as
    // facts. Only the text json_of() wrote reads back.
    const struct Case {
        const char* account;
        std::optional<std::string> kept;
        std::optional<facts::Facts> read;
    } cases[] = {
        {"a-null", std::nullopt, std::nullopt},
        {"b-not-json", "ten photos", std::nullopt},
        {"c-refused", R"({"photos":10,"places":2,"documents":30,"receipts":4})", std::nullopt},
        {"d-fraction", R"({"photos":1.5,"places":2,"documents":30,"receipts":4,"ids":1})", std::nullopt},
        {"e-kept", facts::json_of(told), told},
    };
    for (const auto& c : cases) row(c.account, 1, 1, c.kept);
    const auto devices = ok(paired::list(db));
    // Unreadable facts empty the field but do not drop the device from the list.
    ASSERT_EQ(devices.size(), std::size(cases));
    // All rows have the same two times, so each is looked up by account and not by position.
    for (const auto& c : cases) {
        const auto found = std::ranges::find(devices, std::string(c.account), &paired::Device::account_id);
        ASSERT_NE(found, devices.end()) << c.account;
        EXPECT_EQ(found->facts, c.read) << c.account;
    }
}

TEST_F(Paired, ARowThatDoesNotConvertFailsTheWholeList) {
    ok(paired::is(db, "make the table"));
    row("fine", 1, 9);
    // SQLite keeps 'yesterday' as text in the INTEGER column because it cannot be converted, and
    // the mismatch only appears when the row is read as a number. The good row, heard at 9, sorts
    // ahead of this one at 0, yet it is not returned as a partial list.
    ok(
        db.execute("INSERT INTO velk_devices (account_id, chat_id, name, paired_at_ms) "
                   "VALUES ('bad', 'chat-bad', 'bad', 'yesterday')"));
    auto listed_devices = paired::list(db);
    ASSERT_FALSE(listed_devices);
    EXPECT_EQ(listed_devices.error().code, SQLITE_MISMATCH) << listed_devices.error().message;
}

TEST_F(Paired, HeardChangesOnlyTheFactsAndTheirTime) {
    ok(paired::pair(db, "acct-b", "chat-ab", "Ann's laptop", 1000));
    ASSERT_TRUE(paired::heard(db, "acct-b", told, 2000));
    // The unknown account comes with a later time, so a write that missed its account condition
    // would leave 3000 in acct-b's row.
    ASSERT_TRUE(paired::heard(db, "acct-nobody", told, 3000));
    EXPECT_EQ(ok(paired::list(db)), (std::vector<paired::Device>{{.account_id = "acct-b",
                                                                  .chat_id = "chat-ab",
                                                                  .name = "Ann's laptop",
                                                                  .paired_at_ms = 1000,
                                                                  .facts = told,
                                                                  .heard_at_ms = 2000}}));
    EXPECT_EQ(ok(db.query_row<std::string>("SELECT facts FROM velk_devices")), facts::json_of(told));
}

TEST_F(Paired, PairingAgainMovesAndRenamesButKeepsWhatWasTold) {
    const paired::Device first = ok(paired::pair(db, "acct-b", "chat-1", "Ann's laptop", 1000));
    EXPECT_EQ(first, (paired::Device{.account_id = "acct-b",
                                     .chat_id = "chat-1",
                                     .name = "Ann's laptop",
                                     .paired_at_ms = 1000,
                                     .facts = std::nullopt,
                                     .heard_at_ms = 0}));
    ok(paired::heard(db, "acct-b", told, 1500));
    // Pairing a known account updates its row: chat and name change, while paired_at_ms stays 1000
    // although 2000 is passed in. The returned device is the row as it now stands, with the facts
    // and time heard earlier.
    const paired::Device again = ok(paired::pair(db, "acct-b", "chat-2", "Studio", 2000));
    EXPECT_EQ(again, (paired::Device{.account_id = "acct-b",
                                     .chat_id = "chat-2",
                                     .name = "Studio",
                                     .paired_at_ms = 1000,
                                     .facts = told,
                                     .heard_at_ms = 1500}));
    EXPECT_EQ(ok(paired::list(db)), std::vector<paired::Device>{again});
    EXPECT_EQ(paired::to_json(again).dump(),
              R"({"account_id":"acct-b","chat_id":"chat-2","name":"Studio","paired_at_ms":1000,)"
              R"("facts":{"photos":10,"places":2,"documents":30,"receipts":4,"ids":1},"heard_at_ms":1500})");
    EXPECT_TRUE(ok(paired::unpair(db, "acct-b")));
    // The result tells whether a row was removed, so a second unpair is false and not an error.
    EXPECT_FALSE(ok(paired::unpair(db, "acct-b")));
    EXPECT_FALSE(ok(paired::is(db, "acct-b")));
}

}  // namespace
