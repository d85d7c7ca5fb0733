#include "velk_terminal/velk_chat/account_link/kept.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/velk_chat/chats/chats.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace kept = velk_terminal::velk_chat::account_link::kept;
using base::sqlite::Connection;
using nlohmann::json;
using velk_testing::ok;

Connection memory_db() { return ok(Connection::open_in_memory()); }

std::optional<json> read(Connection& conn, std::string_view account, std::string_view key) {
    return ok(kept::get(conn, account, key));
}

TEST(KeptTest, ValuesRoundTripAndReplaceCompactly) {
    auto conn = memory_db();
    EXPECT_EQ(read(conn, "acct", "draft"), std::nullopt);

    const json first = {{"text", "héllo"}, {"lines", {1, 2}}};
    ok(kept::put(conn, "acct", "draft", first, 1000));
    EXPECT_EQ(read(conn, "acct", "draft"), first);
    EXPECT_EQ(read(conn, "acct", "other"), std::nullopt);
    EXPECT_EQ(read(conn, "other", "draft"), std::nullopt);

    ok(kept::put(conn, "acct", "draft", json("second"), 2000));
    EXPECT_EQ(read(conn, "acct", "draft"), json("second"));
    const auto row = ok(conn.query_row<std::string, std::int64_t>(
        "select value, kept_at from velk_kept where account_id = 'acct' and key = 'draft'"));
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, std::make_tuple(std::string("\"second\""), std::int64_t{2000}));
    EXPECT_EQ(ok(conn.query_row<std::int64_t>("select count(*) from velk_kept")), 1);
}

TEST(KeptTest, TextThatIsNotJsonCountsAsNotKeptAndStays) {
    auto conn = memory_db();
    ok(kept::ensure(conn));
    ok(conn.execute("insert into velk_kept (account_id, key, value, kept_at) values ('acct', 'draft', '{oops', 1)"));

    EXPECT_EQ(read(conn, "acct", "draft"), std::nullopt);
    EXPECT_EQ(ok(conn.query_row<std::string>("select value from velk_kept")), "{oops");

    ok(kept::put(conn, "acct", "draft", json(7), 2));  // a later put mends it
    EXPECT_EQ(read(conn, "acct", "draft"), json(7));
}

TEST(KeptTest, ForgetRemovesOnlyThatAccount) {
    auto conn = memory_db();
    const std::array<std::string_view, 3> others = {"other", kept::this_machine, kept::installation};
    for (const auto account : {std::string_view("acct"), others[0], others[1], others[2]}) {
        ok(kept::put(conn, account, "a", json(1), 0));
        ok(kept::put(conn, account, "b", json(2), 0));
    }
    ok(kept::forget(conn, "acct"));
    ok(kept::forget(conn, "nobody"));

    EXPECT_EQ(read(conn, "acct", "a"), std::nullopt);
    EXPECT_EQ(read(conn, "acct", "b"), std::nullopt);
    for (const auto account : others) {
        EXPECT_EQ(read(conn, account, "a"), json(1)) << account;
        EXPECT_EQ(read(conn, account, "b"), json(2)) << account;
    }
}

TEST(KeptTest, ReadOnlyDatabaseAnswersSqliteTextsAndKeepsEarlierValue) {
    const auto temp = ok(base::PrivateTempDir::create());
    const auto with_table = temp.path() / "kept.db";
    const auto without_table = temp.path() / "bare.db";
    {
        auto writer = ok(Connection::open(with_table));
        ok(kept::put(writer, "acct", "draft", json("earlier"), 1));
        auto bare = ok(Connection::open(without_table));
        ok(bare.execute_batch("create table other (x integer)"));
    }
    const std::string refused = "attempt to write a readonly database";

    auto reader = ok(Connection::open(with_table, {.read_only = true}));
    EXPECT_EQ(kept::put(reader, "acct", "draft", json("later"), 2).error(), refused);
    EXPECT_EQ(kept::forget(reader, "acct").error(), refused);
    EXPECT_EQ(read(reader, "acct", "draft"), json("earlier"));

    // Without the table even a read fails: making the table is a write.
    auto bare = ok(Connection::open(without_table, {.read_only = true}));
    EXPECT_EQ(kept::get(bare, "acct", "draft").error(), refused);
}

TEST(KeptTest, AValueIsStoredInItsOwnKeyOrder) {
    auto conn = memory_db();
    using velk_terminal::velk_chat::chats::chats::Row;
    const std::vector<Row> rows = {{"c2", "group", "Zed", "hi", 5, 1, false, 0, true, false, true},
                                   {"c1", "self", "Notes to myself", "", 1, 0, true, 3, false, false, false}};
    ok(kept::put(conn, "acct", "list", rows, 10));
    const auto stored = ok(conn.query_row<std::string>("select value from velk_kept where key = 'list'"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, nlohmann::ordered_json(rows).dump());
    EXPECT_TRUE(stored->starts_with(R"([{"chat_id":"c2","kind":"group","name":"Zed",)")) << *stored;
    EXPECT_EQ(read(conn, "acct", "list"), json::parse(*stored));  // readers take any order

    ok(kept::put(conn, "acct", "list", std::vector<Row>{}, 11));
    EXPECT_EQ(ok(conn.query_row<std::string>("select value from velk_kept where key = 'list'")), "[]");
    EXPECT_EQ(kept::history_key("c1"), "history:c1");
    EXPECT_EQ(kept::history_key(""), "history:");
}

TEST(KeptTest, AValueThatCannotBeWrittenLeavesTheEarlierOne) {
    auto conn = memory_db();
    ok(kept::put(conn, "acct", "draft", json("earlier"), 1));
    const auto refused = kept::put(conn, "acct", "draft", json(std::string("bad \xff byte")), 2);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("UTF-8"), std::string::npos) << refused.error();
    EXPECT_EQ(ok(conn.query_row<std::string, std::int64_t>("select value, kept_at from velk_kept")),
              std::make_tuple(std::string("\"earlier\""), std::int64_t{1}));
}

// Two connections to one velk.db, as two commands keep at once: SQLite
// orders the writes and none is lost.
TEST(KeptTest, TwoConnectionsWriteAtOnce) {
    const auto temp = ok(base::PrivateTempDir::create());
    velk_terminal::db::AppDatabase app(temp.path() / "velk.db");
    ok(app.init());
    constexpr int each = 200;
    const auto writer = [&](std::string account) {
        auto conn = ok(app.open());
        for (int i = 0; i < each; ++i) ok(kept::put(conn, account, "k" + std::to_string(i % 20), json(i), i));
    };
    {
        std::jthread first(writer, "a");
        std::jthread second(writer, "b");
    }
    auto conn = ok(app.open());
    EXPECT_EQ(ok(conn.query_row<std::int64_t>("select count(*) from velk_kept")), 40);
    EXPECT_EQ(read(conn, "a", "k19"), json(each - 1));
    EXPECT_EQ(read(conn, "b", "k0"), json(each - 20));
}

}  // namespace
