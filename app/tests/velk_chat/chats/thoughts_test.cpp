/*
 * Exercises an outbox of thoughts kept in an SQLite table: throwing one in, listing those that
 * wait, marking one as sent and building its message text. Each test starts with a new velk.db in
 * a temporary directory and calls the functions on real connections to it. Where the functions'
 * own answers would not show enough, raw SQL reads the table or sqlite_master directly. The table
 * appears on first use, so a test that looks at it must first make a call that reaches the
 * database.
 */
#include "velk_terminal/velk_chat/chats/thoughts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace thoughts = velk_terminal::velk_chat::chats::thoughts;
using base::sqlite::Connection;
using velk_testing::ok;

// The temporary directory comes from a base class, and bases are constructed before members, so
// the path already exists when db is initialised by open(). Turning TempFiles into a member
// declared after db would break that.
class ThoughtsTest : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    Connection open() { return ok(Connection::open(temp.path() / "velk.db", {})); }
    std::int64_t rows() { return ok(db.query_row<std::int64_t>("select count(*) from thought_outbox")).value_or(-1); }
    std::vector<std::string> waiting_texts() {
        std::vector<std::string> texts;
        for (const auto& thought : ok(thoughts::waiting(db))) texts.push_back(thought.text);
        return texts;
    }

    Connection db = open();
};

// A call to waiting is enough to create the table, even with nothing thrown yet. The comparison
// covers line breaks and indentation, so merely reindenting the statement makes this test fail.
TEST_F(ThoughtsTest, TheTableIsMadeByItsOwnStatement) {
    ok(thoughts::waiting(db));
    EXPECT_EQ(ok(db.query_row<std::string>("select sql from sqlite_master where name = 'thought_outbox'")),
              // SQLite keeps the statement as given, its first words aside.
              "CREATE TABLE thought_outbox (\n"
              "            id text primary key,\n"
              "            text text not null,\n"
              "            came_from text not null default '',\n"
              "            thrown_at integer not null,\n"
              "            sent_at integer)");
}

TEST_F(ThoughtsTest, AThoughtIsKeptAsTypedAndWaitsUntilSent) {
    const auto id = ok(thoughts::throw_thought(db, "  buy milk \n", "  https://shop.test/  ", 1000));
    EXPECT_EQ(id.size(), 36u);
    // The id is 36 characters in groups of 8-4-4-4-12 with hyphens between, so index 14 (8 + 1 + 4
    // + 1) is the first character of the third group, where a UUID holds its version.
    EXPECT_EQ(id[14], '4');  // a version 4 id
    // sent_at is read as an optional because it stays null until the thought is sent. The text
    // keeps its outer spaces and line break, while came_from is trimmed before it is stored.
    const auto row = ok(db.query_row<std::string, std::string, std::int64_t, std::optional<std::int64_t>>(
        "select text, came_from, thrown_at, sent_at from thought_outbox where id = ?1", id));
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, std::make_tuple(std::string("  buy milk \n"), std::string("https://shop.test/"), std::int64_t{1000},
                                    std::optional<std::int64_t>{}));
    EXPECT_EQ(ok(thoughts::waiting(db)), (std::vector<thoughts::Waiting>{{id, "  buy milk \n", "https://shop.test/"}}));

    ok(thoughts::sent(db, id, 2000));
    ok(thoughts::sent(db, id, 3000));  // already sent: the first time stays
    ok(thoughts::sent(db, "no-such-id", 3000));
    EXPECT_EQ(ok(db.query_row<std::int64_t>("select sent_at from thought_outbox where id = ?1", id)), 2000);
    EXPECT_TRUE(ok(thoughts::waiting(db)).empty());
    EXPECT_EQ(rows(), 1);  // a sent thought keeps its row
}

TEST_F(ThoughtsTest, BlankOrTooLongThoughtsAreNotStored) {
    struct Case {
        const char* name;
        std::string text;
        std::string came_from;
        std::string says;
    };
    // The limit applies to the whole message, not the text alone: 8190 characters, one line break
    // and the 2 of "ab" make 8193, one too many. An ideographic space counts as blank, and a
    // source given with a blank text does not rescue it.
    const Case cases[] = {
        {"empty", "", "", "A thought needs words."},
        {"spaces and line breaks", " \n\t \u3000", "somewhere", "A thought needs words."},
        {"8,193 characters", std::string(8193, 'x'), "", "That is 8193 characters; a message holds 8192."},
        {"8,192 with where it came from", std::string(8190, 'x'), "ab",
         "That is 8193 characters; a message holds 8192."},
    };
    for (const auto& c : cases) {
        const auto thrown = thoughts::throw_thought(db, c.text, c.came_from, 1);
        ASSERT_FALSE(thrown) << c.name;
        EXPECT_EQ(thrown.error(), (base::Error{base::ErrorKind::invalid_input, c.says})) << c.name;
    }
    // The blank ones never touch the database; the long ones never reach the table.
    EXPECT_FALSE(ok(db.query_row<std::int64_t>("select 1 from sqlite_master where name = 'thought_outbox'")));
    // Both of these land exactly on the limit: 8192 alone, and 8190 + 1 line break + 1 = 8192.
    ok(thoughts::throw_thought(db, std::string(8192, 'x'), "", 1));
    ok(thoughts::throw_thought(db, std::string(8190, 'y'), "z", 1));
    EXPECT_EQ(rows(), 2);
}

TEST_F(ThoughtsTest, WaitingIsInTheOrderThrownOnEveryConnection) {
    auto other = open();
    ok(thoughts::throw_thought(db, "b", "", 20));
    // Random ids cannot settle a tie in thrown_at, so b before c shows that equal times fall back
    // to the order of insertion, even across connections.
    ok(thoughts::throw_thought(other, "c", "", 20));  // the same millisecond: after b
    ok(thoughts::throw_thought(db, "a", "", 10));
    ok(thoughts::throw_thought(other, "d", "", 30));
    EXPECT_EQ(waiting_texts(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(ThoughtsTest, TheMessageCarriesWhereItCameFrom) {
    struct Case {
        thoughts::Waiting thought;
        const char* message;
    };
    // The source follows after a single line break, which is left out when there is no source. The
    // text is not trimmed, so one that already ends in a line break shows an empty line before
    // "box".
    const Case cases[] = {
        {{"i", "an idea", ""}, "an idea"},
        {{"i", "a passage", "https://p.test/a"}, "a passage\nhttps://p.test/a"},
        {{"i", " kept \n", "box"}, " kept \n\nbox"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.thought.message(), c.message);
}

TEST_F(ThoughtsTest, AnUnwritableDatabaseIsSQLitesOwnError) {
    // The writable connection creates the file's table first, so the read-only one opens a
    // complete database and the refusal concerns the write itself.
    ok(thoughts::waiting(db));
    auto read_only = ok(Connection::open(temp.path() / "velk.db", {.read_only = true}));
    const auto thrown = thoughts::throw_thought(read_only, "x", "", 1);
    ASSERT_FALSE(thrown);
    EXPECT_NE(thrown.error().message.find("readonly"), std::string::npos) << thrown.error().message;
}

}  // namespace
