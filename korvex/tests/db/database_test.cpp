/*
 * Exercises the korvex database layer against real SQLite files in private temporary folders:
 * opening, schema set-up, the write-ahead log, lock turns between writers, and the upgrade of
 * older databases. Upgrade tests start from a current database, run SQL that takes it back to an
 * older shape along with its row in schema_version, open it again and compare the answers from
 * before and after. Where a test must show that work was skipped or an index used, it looks at
 * SQLite itself: pages fetched, the schema cookie, traced statements and query plans. Cases in a
 * table often share one database, so their order is part of the test.
 */
#include "korvex/db/database.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "base/fs.hpp"
#include "korvex/db/file_store.hpp"
#include "korvex/db/text_index.hpp"
#include "korvex/discover/here.hpp"
#include "korvex/kinds/asked.hpp"
#include "korvex/search/store.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/support.hpp"

namespace {

using velk_testing::ok;

namespace fs = std::filesystem;
using base::sqlite::Connection;
using korvex::db::open_sync;



// GoogleTest builds a new fixture for each test, so no test sees another's database. The folder
// lives as long as the fixture, and connections made inside a test body close before it goes.
class EngineDb : public ::testing::Test {
protected:
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    // Built from temp, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    fs::path path = temp.path() / "korvex.db";

    // Opens in the order check, then schema: the compatibility check has to see the tables as they
    // were found, before init adds its own. On a new file there is no `files` table to refuse, and
    // init then builds everything. The connection is handed to the caller, who may open more
    // beside it on the same path.
    Connection fresh(const fs::path& at) {
        auto connection = ok(open_sync(at));
        ok(korvex::db::migrations::check_schema_compatible(connection, at));
        ok(korvex::db::schema::init(connection));
        return connection;
    }
    Connection fresh() { return fresh(path); }
    // A database of its own for each case: the process may still copy the
    // last one's log for a moment after its connections close.
    fs::path path_of_case(std::string_view name) const { return temp.path() / fmt::format("{}.db", name); }
};

std::int64_t count(Connection& c, std::string_view sql) { return ok(c.query_row<std::int64_t>(sql)).value(); }

// The name index's entries that may hold the term, looked up as search does.
std::int64_t named(Connection& c, const std::string& term) {
    // The span is a view of the single term, with no copy made. The outer value() expects the term
    // to give a lookup at all; trigrams need three characters, so callers pass terms at least that
    // long.
    return ok(c.query_row<std::int64_t>("SELECT COUNT(*) FROM file_names_fts WHERE file_names_fts MATCH ?1",
                                        korvex::search::store::name_trigram_query(std::span(&term, 1)).value()))
        .value();
}

TEST_F(EngineDb, FreshDatabaseGetsTheWholeSchemaPrivatelyInWal) {
    auto db = fresh();
    EXPECT_EQ(ok(base::sqlite::journal_mode(db)), "wal");
    // The inner query sorts first so that the joined text has a fixed order. It lists 17 versions,
    // with 1, 10 and 18 absent; SecondRunChangesNothing counts the same 17 rows, so a new schema
    // step changes both tests.
    EXPECT_EQ(ok(db.query_row<std::string>(
                     "SELECT group_concat(version, ',') FROM (SELECT version FROM schema_version ORDER BY 1)"))
                  .value(),
              "2,3,4,5,6,7,8,9,11,12,13,14,15,16,17,19,20")
        << "nothing kept from before masking and packing is left to do";
    // The seeded tags. SecondRunChangesNothing relies on this number too: 24 seeded and one of its
    // own make 25.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM tag_defs WHERE is_system = 1"), 24);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM tag_defs WHERE family = 'origin'"), 5);
    // Looked up by name without a type, so views and virtual tables count as well as plain tables.
    // A count of exactly 1 also rules out two entries under one name.
    for (std::string_view table :
         {"files", "file_fields", "file_tags", "kinds", "kind_examples", "file_content", "file_content_fts",
          "embeddings", "passages", "pages", "pages_fts", "marks", "marks_fts", "readings", "favicons", "captures",
          "file_tags_view", "forgetting_rules", "text_index_forward"}) {
        EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = ?1", table)), 1)
            << table;
    }
    // The word struct is needed because the function stat hides the type of the same name.
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask drops the file-type bits that st_mode also carries, leaving the permissions: read
    // and write for the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// SQLite keeps the log beside the database under the same name with "-wal" added, so the suffix is
// joined to the native string and not as a path component. A missing log counts as 0, which lets a
// check for an empty log pass whether the file was cut to nothing or removed.
std::uintmax_t wal_size(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(fs::path(path.native() + "-wal"), error);
    return error ? 0 : size;
}

// The log is cut back after checkpoints while running, and emptied at a
// clean stop though other connections of the process stay open.
TEST_F(EngineDb, TheWriteAheadLogStaysBoundedAndIsEmptiedForAStop) {
    auto db = fresh();
    // Stays open to the end of the test, so that the stop's checkpoint has to work with another
    // connection present.
    auto reader = ok(korvex::db::open_sync_ro(path));
    ok(db.execute("CREATE TABLE filler (x BLOB)"));
    const std::string blob(1 << 20, 'x');
    {
        // A reader's snapshot keeps the log from being reused, so it grows past the limit.
        auto snapshot = ok(reader.begin_deferred());
        // A deferred transaction takes its snapshot at its first read, not at BEGIN. Without this
        // count the reader would hold nothing and the inserts below could reuse the log.
        EXPECT_EQ(count(reader, "SELECT COUNT(*) FROM filler"), 0);
        // Each insert is its own commit of at least 1 MiB, so the log takes on over 80 MiB. Should
        // wal_size_limit be raised beyond that, the loop has to grow with it or the next check
        // fails.
        for (int i = 0; i < 80; ++i) ok(db.execute("INSERT INTO filler VALUES (?1)", blob));
        EXPECT_GT(wal_size(path), std::uintmax_t{korvex::db::wal_size_limit});
    }
    // The snapshot ended with the block above, so nothing keeps this checkpoint from copying every
    // frame. A restart leaves the log ready to be written from its beginning by the next writer.
    ok(base::sqlite::checkpoint(db, base::sqlite::CheckpointMode::restart));
    // This small commit is that next writer, and the size is measured only after it. It is also
    // row 81 of the count at the end.
    ok(db.execute("INSERT INTO filler VALUES (x'00')"));
    EXPECT_LE(wal_size(path), std::uintmax_t{korvex::db::wal_size_limit});

    // Takes the path and not a connection, while db and reader are both still open.
    ok(korvex::db::checkpoint_for_stop(path));
    EXPECT_EQ(wal_size(path), 0u);
    // The reader's old connection must still work after the log was emptied: 80 large rows and the
    // small one.
    EXPECT_EQ(count(reader, "SELECT COUNT(*) FROM filler"), 81);
}

// Commits that grow the log have it copied into the database while their
// writer goes on, a writer that keeps its turn too: with no reader in it the
// log then starts again from its beginning, where copies left to the commit
// past half the limit let it grow that far first.
TEST_F(EngineDb, CommitsThatGrowTheLogHaveItCopiedThoughTheWriterKeepsItsTurn) {
    auto db = fresh();
    ok(db.execute("CREATE TABLE filler (x BLOB)"));
    // Twelve rows of 4 MiB make at least 48 MiB in all, so a log that never started again would
    // hold all of it by the end.
    const std::string blob(4 << 20, 'x');
    std::uintmax_t largest = 0;
    for (int i = 0; i < 12; ++i) {
        {
            // Lives for the one insert only and ends before the wait below, so each commit happens
            // while the turn is kept.
            const korvex::db::KeptTurn kept;
            ok(db.execute("INSERT INTO filler VALUES (?1)", blob));
        }
        // The copying goes on beside the writer, so the test waits for it before it measures or
        // writes again. Without the wait the size would depend on how the threads happened to be
        // scheduled.
        korvex::db::wait_for_log_copies();
        largest = std::max(largest, wal_size(path));
    }
    // The size is taken after every round, so this bounds the log through the whole run and not
    // just at its end.
    EXPECT_LT(largest, std::uintmax_t{korvex::db::wal_size_limit / 4});
    // A passive checkpoint copies what it can without waiting for anyone. Equal counts mean that
    // no frame of the log is left outside the database.
    const auto left = ok(base::sqlite::checkpoint(db, base::sqlite::CheckpointMode::passive));
    EXPECT_EQ(left.checkpointed_frames, left.log_frames);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM filler"), 12);
}

// Readers that come one after another, each holding its snapshot while the
// writer commits, are always in the log: it must still be emptied as it goes,
// and a stop still leaves none. A snapshot held through a long statement
// outlasts a commit's short wait for the readers many times over.
TEST_F(EngineDb, ALogThatReadersAreAlwaysInStaysUnderTheLimit) {
    struct Case {
        std::string_view name;
        // Runs inside the reader's open transaction, and its first read is what fixes the
        // snapshot.
        std::function<void(Connection&)> hold;
    };
    // Both cases keep a snapshot open while the writer commits, but in different ways: the first
    // stays busy with 200 reads of the same snapshot, the second reads once and then stays idle
    // inside it.
    const Case cases[] = {
        {"many short statements",
         [](Connection& c) {
             for (int i = 0; i < 200; ++i) count(c, "SELECT COUNT(*) FROM filler");
         }},
        {"one long statement",
         [](Connection& c) {
             // The count fixes the snapshot, and the sleep then keeps the transaction open for 250
             // ms, which to the log is the same as a statement that runs that long.
             count(c, "SELECT COUNT(*) FROM filler");
             std::this_thread::sleep_for(std::chrono::milliseconds(250));
         }},
    };
    auto db = fresh();
    ok(db.execute("CREATE TABLE filler (x BLOB)"));
    const std::string blob(1 << 20, 'x');
    // Both cases write to one table, so the expected count carries over: 120 rows after the first,
    // 240 after the second.
    std::int64_t written = 0;
    for (const auto& [name, hold] : cases) {
        SCOPED_TRACE(name);
        std::atomic<bool> done{false};
        // Counts finished snapshots. The writer spins until the first one is done, so the reader
        // is known to be running before any commit is measured; otherwise early commits could meet
        // an empty log.
        std::atomic<int> snapshots{0};
        std::thread reader([&] {
            // Opened inside the thread, so the connection is used by this thread alone and closes
            // when the thread ends, before the stop below is tested.
            auto connection = ok(korvex::db::open_sync_ro(path));
            while (!done) {
                // Declared inside the loop, so each turn ends its snapshot and the next one begins
                // at once with a newer view. That leaves the log hardly a moment without a reader.
                auto snapshot = ok(connection.begin_deferred());
                hold(connection);
                ++snapshots;
            }
        });
        while (snapshots == 0) std::this_thread::yield();
        std::uintmax_t largest = 0;
        for (int i = 0; i < 120; ++i) {
            ok(db.execute("INSERT INTO filler VALUES (?1)", blob));
            // Measured after every commit, since a peak in the middle would be hidden by a log
            // that had been cut back by the end.
            largest = std::max(largest, wal_size(path));
        }
        written += 120;
        // Must come before the join: the reader leaves its loop only when it sees this flag.
        done = true;
        reader.join();
        EXPECT_LE(largest, std::uintmax_t{korvex::db::wal_size_limit});
        // Guards the check above it, which a log that was never seen with anything in it would
        // pass too.
        EXPECT_GT(largest, 0u);

        ok(korvex::db::checkpoint_for_stop(path));
        EXPECT_EQ(wal_size(path), 0u);
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM filler"), written);
    }
}

// Writers of the process wait for one another's commits and rollbacks, not
// for SQLite's sleeps: every transaction of writers taking turns gets the
// lock, whether the others commit or roll back, with a reader beside them.
TEST_F(EngineDb, WritersTakingTurnsAllGetTheLock) {
    // One mix of threads. The row count expected at the end is worked out from these fields, so a
    // new case needs no number of its own.
    struct Case {
        const char* name;
        int writers;
        int rolled_back_every;  // 0: every transaction commits
        bool reader;
    };
    const Case cases[] = {
        {"two writers committing", 2, 0, false},
        {"six writers committing", 6, 0, false},
        {"writers that roll back in turn", 4, 3, false},
        {"writers beside a reader", 4, 0, true},
    };
    // Each writer makes 150 transactions of 20 rows. With six writers that is 900 requests for the
    // one write lock, and a single refusal fails the case.
    constexpr int transactions = 150;
    constexpr int rows_each = 20;
    for (const Case& c : cases) {
        // The case name becomes the file name, so the names must differ from one another.
        const fs::path at = path_of_case(c.name);
        auto db = fresh(at);
        ok(db.execute("CREATE TABLE turns (writer INTEGER, n INTEGER)"));
        std::atomic<bool> done{false};
        // Left empty in cases without a reader; resetting an empty jthread later does nothing, so
        // the clean-up needs no condition.
        std::jthread reader;
        if (c.reader) {
            // Captures by reference, which holds because the thread is joined before the end of
            // the loop body, while done and at still exist.
            reader = std::jthread([&] {
                auto connection = ok(korvex::db::open_sync_ro(at));
                while (!done) count(connection, "SELECT COUNT(*) FROM turns");
            });
        }
        std::atomic<int> refused{0};
        std::vector<std::jthread> writers;
        for (int w = 0; w < c.writers; ++w) {
            writers.emplace_back([&, w] {
                // Each writer has a connection of its own, so the writers contend for the
                // database's lock as separate services would.
                auto connection = ok(open_sync(at));
                for (int t = 0; t < transactions; ++t) {
                    // An immediate transaction asks for the write lock at BEGIN. A refusal
                    // therefore shows here and not at the first insert, and a refused turn is
                    // counted and skipped without stopping the thread.
                    auto transaction = connection.begin_immediate();
                    if (!transaction) {
                        ++refused;
                        continue;
                    }
                    for (int r = 0; r < rows_each; ++r)
                        ok(connection.execute("INSERT INTO turns VALUES (?1, ?2)", w, t));
                    // With 3, the turns 0, 3, 6 up to 147 are rolled back. The zero check comes
                    // first because a remainder by zero is undefined.
                    const bool roll_back = c.rolled_back_every > 0 && t % c.rolled_back_every == 0;
                    if (roll_back) {
                        ok(transaction->rollback());
                    } else if (!transaction->commit()) {
                        ++refused;
                    }
                }
            });
        }
        // Destroying a jthread joins it, so this line waits for all the writers. Only then is done
        // set, which keeps the reader running beside them to the last commit.
        writers.clear();
        done = true;
        // Assigning an empty thread joins the old one. The reader's loop looks at done and not at
        // a stop token, so done has to be true already or this would never return.
        reader = {};
        // Rollbacks start at turn 0, so their number is the quotient rounded up: (150 + 3 - 1) / 3
        // = 50, which leaves 100 kept turns for each writer.
        const int kept_each = c.rolled_back_every > 0
                                  ? transactions - (transactions + c.rolled_back_every - 1) / c.rolled_back_every
                                  : transactions;
        EXPECT_EQ(refused, 0) << c.name;
        // Rows of rolled-back turns must not show, nor may any committed row be lost: 4 writers
        // with 100 kept turns of 20 rows give 8000, and two writers that always commit give 6000.
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM turns"), std::int64_t{c.writers} * kept_each * rows_each) << c.name;
    }
}

// A writer that keeps its turn begins again before the writer its commit
// would wake, whether or not the commit is large enough for the log's own
// checkpoint step, which leaves the lock free while it copies pages. A
// waiter still tries every few milliseconds, so a keeper the scheduler stops
// between its commit and its next begin can lose a round: most rounds must
// go to the keeper (without the keep the waiter takes every large one).
TEST_F(EngineDb, AWriterKeepingItsTurnBeginsAgainBeforeAWaitingWriter) {
    struct Case {
        const char* name;
        int blob_bytes;
    };
    // 5 << 20 is 5 MiB, which is 1280 pages at SQLite's usual 4096 bytes each; the small case
    // stays far below a thousand.
    const Case cases[] = {{"a small commit", 100}, {"a commit past a thousand pages", 5 << 20}};
    for (const Case& c : cases) {
        const fs::path at = path_of_case(c.name);
        auto keeper = fresh(at);
        ok(keeper.execute("CREATE TABLE turns (who TEXT, bytes BLOB)"));
        // Opened once and outside the thread, so the time to open it is no part of the race. In
        // each round only the waiter's thread uses it.
        auto waiter_connection = ok(open_sync(at));
        constexpr int rounds = 10;
        int kept_rounds = 0;
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(fmt::format("{}, round {}", c.name, round));
            // The keeper has the lock before the waiter's thread exists, so the waiter cannot go
            // first and has to wait for the commit.
            auto first = ok(keeper.begin_immediate());
            ok(keeper.execute("INSERT INTO turns VALUES ('keeper', zeroblob(?1))", c.blob_bytes));
            std::jthread waiter([&] {
                auto turn = ok(waiter_connection.begin_immediate());
                ok(waiter_connection.execute("INSERT INTO turns VALUES ('waiter', NULL)"));
                ok(turn.commit());
            });
            // Time for the waiter to reach the lock; one that comes later waits anyway.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Declared outside the inner block because the second transaction must outlive the
            // kept turn, and filled later because there is nothing to hold yet.
            std::optional<base::sqlite::Transaction> again;
            {
                // Has to cover both the commit and the next begin, as the gap between them is what
                // the waiter could slip into. It ends once the lock is held again, so the waiter
                // is held off from then on by the lock alone.
                const korvex::db::KeptTurn kept;
                ok(first.commit());
                again.emplace(ok(keeper.begin_immediate()));
            }
            ok(keeper.execute("INSERT INTO turns VALUES ('keeper again', NULL)"));
            ok(again->commit());
            // Joins the waiter, which can finish only after the second commit. Both rows of this
            // round are then in the table before the order is read.
            waiter = {};
            // Only one writer is in at a time, so rowids follow the order of the commits. The two
            // newest rows other than the round's first belong to this round, newest first:
            // "waiter" before "keeper again" means the keeper went first.
            const auto order = ok(keeper.query_all<std::string>(
                "SELECT who FROM turns WHERE who <> 'keeper' ORDER BY rowid DESC LIMIT 2"));
            ASSERT_EQ(order.size(), 2u);
            if (order == std::vector<std::string>{"waiter", "keeper again"}) ++kept_rounds;
        }
        // More than 5 of 10, so at least 6 rounds have to go to the keeper.
        EXPECT_GT(kept_rounds, rounds / 2) << c.name;
    }
}

// A lock that is never given up still fails the wait once its time is out.
TEST_F(EngineDb, AWriterStillGivesUpOnALockNeverReleased) {
    auto holder = fresh();
    auto held = ok(holder.begin_immediate());
    auto waiter = ok(open_sync(path));
    // Runs on the same thread that holds the lock, so nobody can release it during the wait: the
    // call returns only when its time is out, and the test takes that long.
    auto refused = waiter.begin_immediate();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, base::ErrorKind::database);
    ok(held.commit());
    // The same connection then gets the lock, so a wait that failed leaves it usable. The
    // transaction is a temporary and ends with this statement.
    EXPECT_TRUE(waiter.begin_immediate());
}

TEST_F(EngineDb, SecondRunChangesNothing) {
    auto db = fresh();
    ok(db.execute("INSERT INTO tag_defs (name, created_at) VALUES ('mine', 1)"));
    // Remembered because other tables refer to tags by id. A second run that replaced the seeded
    // rows could keep their number the same and still give them new ids.
    const auto receipt_id = ok(db.query_row<std::int64_t>("SELECT id FROM tag_defs WHERE name = 'kind:receipt'"));
    ok(korvex::db::schema::init(db));
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM schema_version"), 17);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM tag_defs"), 25);
    // The name still leads to the id from before, so rows that point to the tag stay true.
    EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT id FROM tag_defs WHERE name = 'kind:receipt'")), receipt_id);
}

// Every service opens the database for itself. Only the process's first open
// of a file, or one after its schema or text rule changed, walks the indexes:
// counted as the pages a cold connection fetches.
TEST_F(EngineDb, ALaterOpenBringsTheIndexesForwardOnlyAfterAChange) {
    auto db = fresh();
    // The files below name this device in device_id, so its row has to exist first.
    ok(db.execute(
        "INSERT INTO devices (id, name, type, os, created_at, last_seen_at) VALUES ('d', 'd', 'x', 'y', 0, 0)"));
    // One statement makes 3000 files in 40 folders; the number 41, for example, gives
    // /docs/1/report 41.txt. The folder repeats while each name stays unique, as the (device, uri)
    // key demands.
    ok(
        db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                   "INSERT INTO files (id, device_id, uri, path, filename, file_type, indexed_at, source) "
                   "SELECT 'f' || i, 'd', '/docs/' || (i % 40) || '/report ' || i || '.txt', "
                   "'/docs/' || (i % 40) || '/report ' || i || '.txt', 'report ' || i || '.txt', 'text', 0, 'scan' "
                   "FROM n"));
    // A quarter of the whole database serves as the measure of a walk. Taken from the real page
    // count, it follows page size and row width without a fixed number to maintain.
    const std::int64_t files_pages = count(db, "PRAGMA page_count") / 4;
    // Each call opens a new connection, whose page cache starts empty, so nearly every page it
    // needs is a miss and gets counted. The counter belongs to the connection, which makes the
    // work of others invisible to it. The zero at the end asks SQLite not to reset it.
    const auto pages_an_open_fetches = [&] {
        auto cold = ok(open_sync(path));
        ok(korvex::db::schema::init(cold));
        int misses = 0;
        int highest = 0;
        EXPECT_EQ(sqlite3_db_status(cold.raw(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 0), SQLITE_OK);
        return misses;
    };
    // What an open costs when there is nothing to do. The cases below are measured against it,
    // since opening alone already reads the schema.
    const int quiet = pages_an_open_fetches();
    EXPECT_LT(quiet, files_pages) << "the rows were written after the last bring-forward, by triggers";
    struct Case {
        std::string_view change;
        bool walks;
    };
    // The cases run in this order on one database, and each open settles what the change before it
    // left. The plain SELECT after the changed user_version thus shows that one walk was enough,
    // and the late file at the end that new rows alone cause none.
    const Case cases[] = {
        {"", false},
        {"PRAGMA user_version = 1", true},
        {"SELECT 1", false},
        {"DROP INDEX idx_files_hash", true},
        {"INSERT INTO files (id, device_id, uri, path, filename, file_type, indexed_at, source) "
         "VALUES ('late', 'd', '/late.txt', '/late.txt', 'late.txt', 'text', 0, 'scan')",
         false},
    };
    for (const Case& c : cases) {
        if (!c.change.empty()) ok(db.execute_batch(c.change));
        const int fetched = pages_an_open_fetches();
        if (c.walks) {
            // A walk must cost a quarter of the database more than a quiet open; the other branch
            // allows two pages of slack for small differences between opens.
            EXPECT_GT(fetched, quiet + files_pages) << c.change;
        } else {
            EXPECT_LE(fetched, quiet + 2) << c.change;
        }
    }
    // One case set this to 1, so the walk must have written the current rule back.
    EXPECT_EQ(count(db, "PRAGMA user_version"), korvex::db::text_index::text_rule);
    // The index dropped by a case was made again by the open after it.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_files_hash'"), 1);
    // The late file came after the last walk, so its entry can only come from the insert itself.
    EXPECT_EQ(named(db, "late"), 1);
}

TEST_F(EngineDb, ACleanStopIsTakenOnceByTheNextStart) {
    auto db = fresh();
    EXPECT_FALSE(ok(korvex::db::take_clean_stop(db)));  // a new database follows no stop
    ok(korvex::db::record_clean_stop(db));
    // A second connection, as the next start would have: the record must be found in the database
    // and not with the connection that wrote it.
    auto next = ok(open_sync(path));
    // Taking the record also removes it, which is why the same question gets the opposite answer
    // on the next line.
    EXPECT_TRUE(ok(korvex::db::take_clean_stop(next)));
    EXPECT_FALSE(ok(korvex::db::take_clean_stop(next)));  // a death from now on leaves none
}

// One shape of a `files` table made by hand, with the columns that the refusal must name. They are
// listed in alphabetical order, joined by a comma and a space, exactly as the message prints them.
struct StaleCase {
    std::string_view name;
    std::string_view files_ddl;
    std::string_view missing;  // empty: compatible
};

TEST_F(EngineDb, StaleFilesTableIsRefusedBeforeAnythingIsApplied) {
    // The second case offers only URI2 and an upper-case URI, so names are compared with their
    // case and a similar name does not count. In the third a view is read like a table and lacks
    // all but id. The last shows that column order and extra columns do not matter.
    const StaleCase cases[] = {
        {"lacks size and uri", "CREATE TABLE files (id TEXT, device_id TEXT, file_type TEXT)", "size_bytes, uri"},
        {"upper-case URI", "CREATE TABLE files (id, device_id, file_type, size_bytes, URI2, \"URI\")", "uri"},
        {"a view counts", "CREATE VIEW files AS SELECT 1 AS id", "device_id, file_type, size_bytes, uri"},
        {"complete", "CREATE TABLE files (uri, size_bytes, file_type, device_id, id, extra)", ""},
    };
    for (const auto& c : cases) {
        const auto case_path = temp.path() / fmt::format("{} db", c.name);  // a space, as in real folders
        // Opened without the schema, so that the check meets nothing but the table made on the
        // next line.
        auto db = ok(open_sync(case_path));
        ok(db.execute_batch(c.files_ddl));
        auto checked = korvex::db::migrations::check_schema_compatible(db, case_path);
        if (c.missing.empty()) {
            EXPECT_TRUE(checked) << c.name;
            continue;
        }
        ASSERT_FALSE(checked) << c.name;
        const auto& text = checked.error().message;
        // Only the first line is compared here, since the advice that follows it is checked on its
        // own below.
        EXPECT_EQ(text.substr(0, text.find('\n')),
                  fmt::format("the database at {} has a stale `files` table (missing: {}).", case_path.string(),
                              c.missing))
            << c.name;
        // The path stands in quotes because of its space, while the star stays outside them: a
        // shell does not expand a star within quotes, and the sidecar files would be left behind.
        EXPECT_NE(text.find(fmt::format("    rm '{}'*\n", case_path.string())), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("(The trailing * also removes the -wal and -shm sidecars.)"));
        // The refused database holds none of the schema's tables, so it is as it was found.
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'tag_defs'"), 0) << c.name;
    }
}

TEST_F(EngineDb, OpeningWhileAnotherConnectionWritesSucceedsOnceInWal) {
    // The returned connection is dropped at once. What stays is a file that has its schema and is
    // already in WAL mode.
    fresh();
    auto writer = ok(open_sync(path));
    // Holds the write lock with an uncommitted row through both opens below. An open that needed
    // the write lock would wait here for a writer that cannot finish before it.
    auto transaction = ok(writer.begin_immediate());
    ok(writer.execute("INSERT INTO tag_defs (name, created_at) VALUES ('busy', 1)"));
    EXPECT_TRUE(open_sync(path));
    EXPECT_TRUE(korvex::db::open_sync_ro(path));
    ok(transaction.commit());
}

TEST_F(EngineDb, UnwritableBookkeepingFailsTheSchemaAsAnError) {
    auto db = ok(open_sync(path));
    // A view takes the name of the bookkeeping table. SQLite refuses inserts into a plain view, so
    // recording a version cannot succeed, and the failure has to come back as an error value.
    ok(db.execute_batch("CREATE VIEW schema_version AS SELECT 1 AS version"));
    auto applied = korvex::db::schema::init(db);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, base::ErrorKind::database);
}

TEST_F(EngineDb, FileThatIsNotSqliteFailsToOpen) {
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // before the open. The content matters: an empty file would count as a new database.
    std::ofstream(path) << std::string(8192, 'x');
    auto opened = open_sync(path);
    ASSERT_FALSE(opened);
    // The wording is SQLite's own for a file whose header it does not recognise.
    EXPECT_EQ(opened.error().message, "file is not a database");
}

TEST_F(EngineDb, AsyncOpenersSeeTheSameDatabase) {
    fresh();
    auto writer = ok(korvex::db::open_async_rw(path));
    // call_wait gives back the result of the function it was handed, so the insert is finished
    // before the reader is opened.
    ok(writer.call_wait([](Connection& c) { return c.execute("INSERT INTO tag_defs (name, created_at) VALUES ('a', 1)"); }));
    auto reader = ok(korvex::db::open_async_ro(path));
    EXPECT_EQ(ok(reader.call_wait([](Connection& c) {
                  return c.query_row<std::int64_t>("SELECT COUNT(*) FROM tag_defs WHERE name = 'a'");
              })),
              1);
}

// Deleting a parent removes everything derived from it, full-text entries too.
TEST_F(EngineDb, DeletesCascadeToEverythingDerived) {
    auto db = fresh();
    // Two devices with a file each let the steps below be told apart: f1 goes by its own deletion,
    // f2 only through its device. The full-text rows are entered by hand under the rowids of the
    // rows they describe, as that is what ties the two together. The words apple, banana and
    // cherry occur once each, so a match shows exactly which entry was left behind.
    ok(db.execute_batch(R"sql(
        INSERT INTO devices VALUES ('d1', 'n', 'desktop', 'linux', 1, 1, NULL, 1);
        INSERT INTO devices VALUES ('d2', 'n', 'desktop', 'linux', 1, 1, NULL, 0);
        INSERT INTO files (id, device_id, uri, path, filename, file_type, indexed_at, source)
            VALUES ('f1', 'd1', 'file:///a', '/a', 'a', 'txt', 1, 'imported'),
                   ('f2', 'd2', 'file:///b', '/b', 'b', 'txt', 1, 'imported');
        INSERT INTO file_fields (file_id, key, value_text) VALUES ('f1', 'doc_title', 't');
        INSERT INTO tag_defs (id, name, created_at) VALUES (900, 'mine', 1);
        INSERT INTO file_tags VALUES ('f1', 900, 'user', NULL, NULL, 1), ('f2', 900, 'user', NULL, NULL, 1);
        INSERT INTO kinds VALUES (900, 'Mine', NULL, NULL, 'person', 1);
        INSERT INTO kind_examples VALUES (900, 'm', 0, 'name', NULL, 'mine', x'0000803f', 1, 1);
        INSERT INTO file_content (file_id, full_text, extraction_type, indexed_at) VALUES ('f1', 'apple', 'txt_read', 1);
        INSERT INTO file_content_fts (rowid, full_text) SELECT rowid, full_text FROM file_content;
        INSERT INTO embeddings VALUES ('f1', 'm', '1', x'0000803f', 1, 'semantic_text', 1);
        INSERT INTO passages VALUES ('f1', 'm', 0, 0, 5, x'0000803f', 1, 1);
        INSERT INTO pages (id, url, indexed_at) VALUES (7, 'https://example.com/', 1);
        INSERT INTO pages_fts (rowid, title, content) VALUES (7, 'example', 'banana');
        INSERT INTO marks (id, page_url, motivation, body, created_at, updated_at)
            VALUES ('m1', 'https://example.com/', 'commenting', 'cherry', 1, 1);
        INSERT INTO marks_fts (rowid, body) SELECT rowid, body FROM marks;
        INSERT INTO readings (page_url, first_at, last_at) VALUES ('https://example.com/', 1, 1);
    )sql"));

    ok(db.execute("DELETE FROM files WHERE id = 'f1'"));
    // The four tables held rows for f1 only, so each has to be empty now.
    for (std::string_view table : {"file_fields", "file_content", "embeddings", "passages"}) {
        EXPECT_EQ(ok(db.query_row<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", table))), 0) << table;
    }
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM file_content_fts WHERE file_content_fts MATCH 'apple'"), 0);
    // Both files carried tag 900; the row of f2 stays, which shows that the cascade took only what
    // belonged to f1.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM file_tags"), 1);

    // f2 was the last file and is never deleted directly, so an empty table proves the step from
    // device to file.
    ok(db.execute("DELETE FROM devices WHERE id = 'd2'"));
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM files"), 0);

    ok(db.execute("DELETE FROM tag_defs WHERE id = 900"));
    // Counts are never negative, so a sum of 0 means that both are 0.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM kinds") + count(db, "SELECT COUNT(*) FROM kind_examples"), 0);

    // Marks and readings hang on the page by its address, not by its id 7. The mark's full-text
    // entry is two steps away: it has to go although the mark itself was removed only by the
    // cascade.
    ok(db.execute("DELETE FROM pages WHERE id = 7"));
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM marks") + count(db, "SELECT COUNT(*) FROM readings"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'banana'"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM marks_fts WHERE marks_fts MATCH 'cherry'"), 0);
}

// A file is found by its address through the (device, uri) key. A database
// from before version 13 also kept an index of COALESCE(path, uri), the same
// entries again: its next open drops it, and paths are found and counted as
// the statements that index served answered.
// A database from before the forgetting rules were kept gains their table on
// open with its rows as they were, so its next start forgets by every rule;
// each device keeps a digest of its own.
TEST(EngineDbForgettingRules, AnOlderDatabaseGainsTheTableAndEachDeviceKeepsItsOwnDigest) {
    korvex_testing::EngineRows rows;
    rows.file("/home/ann/a.txt");
    // The table and the record of version 14 go together: with the record left in place the
    // database would claim a step whose table is absent.
    ok(rows.db.execute_batch("DROP TABLE forgetting_rules; DELETE FROM schema_version WHERE version = 14;"));
    ok(korvex::db::schema::init(rows.db));
    EXPECT_EQ(count(rows.db, "SELECT COUNT(*) FROM schema_version WHERE version = 14"), 1);
    EXPECT_EQ(count(rows.db, "SELECT COUNT(*) FROM files"), 1);
    korvex::db::file_store::FileStore store(rows.db);
    // Empty and not an error: a device without a row has no digest yet.
    EXPECT_EQ(ok(store.forgetting_rules()), std::nullopt);
    // The test says no for every path, so no file is forgotten and the number returned is 0.
    EXPECT_EQ(ok(store.forget_unread([](const fs::path&) { return false; })), 0u);

    // A row for the other device, there to be left alone by each change below.
    ok(rows.db.execute("INSERT INTO forgetting_rules (device_id, digest) VALUES (?1, 'theirs')", rows.other_device));
    // Run in order against one row: a first value, a value that replaces it, nothing, which clears
    // it, and a value after the clearing.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases{
        {"d1", "d1"}, {"d2", "d2"}, {std::nullopt, std::nullopt}, {"d3", "d3"}};
    for (const auto& [set, read] : cases) {
        ok(store.set_forgetting_rules(set));
        EXPECT_EQ(ok(store.forgetting_rules()), read) << set.value_or("none");
        EXPECT_EQ(ok(rows.db.query_row<std::string>("SELECT digest FROM forgetting_rules WHERE device_id = ?1",
                                                    rows.other_device)),
                  "theirs");
    }
}

// A file brought forward by another process, or copied from another home:
// an open walks its indexes only when the schema or text rule differs from
// those the last pass kept (or none were kept), and mend whatever was kept.
// A walk shows in the pages the open fetches and in the entry it writes for
// a row left without one.
TEST(EngineDbTextIndexForward, AnOpenElsewhereWalksTheIndexesOnlyWhenTheSchemaOrTextRuleChanged) {
    // Its database is brought up to date first and then copied under another name, so this process
    // has never opened the path that the cases use.
    korvex_testing::EngineRows rows;
    // Enough files that the pages any open reads (the schema's, the device's)
    // stay well under a quarter of theirs.
    ok(
        rows.db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
                        "INSERT INTO files (id, device_id, uri, path, filename, file_type, indexed_at, source) "
                        "SELECT 'f' || i, ?1, '/docs/' || (i % 40) || '/report ' || i || '.txt', "
                        "'/docs/' || (i % 40) || '/report ' || i || '.txt', 'report ' || i || '.txt', 'text', 0, "
                        "'scan' FROM n",
                        rows.device));
    // The only file with text, so a search for "lighthouse" finds one entry or none.
    rows.content("f7", "a lighthouse keeper");
    // Moves everything from the log into the main file. Only that file is copied, so rows still in
    // the log would be missing from the copy.
    ok(base::sqlite::checkpoint(rows.db, base::sqlite::CheckpointMode::truncate));
    const fs::path copy = rows.temp.path() / "elsewhere.db";
    fs::copy_file(rows.db_path, copy);
    auto db = ok(open_sync(copy));
    // A quarter of the copy's pages, as the measure of a walk.
    const std::int64_t files_pages = count(db, "PRAGMA page_count") / 4;
    // The rowid under which the full-text entry of f7 is kept. It is removed before each case, as
    // a trace that only a walk repairs.
    const std::int64_t kept = count(db, "SELECT rowid FROM file_content WHERE file_id = 'f7'");

    struct Case {
        std::string_view change;
        bool walks;
        // Calls mend directly where the other cases run the schema's init.
        bool mend = false;
    };
    // Each case starts from the state the last one left, and the empty ones after a walk show that
    // the walk recorded what it did. Setting both user_version and text_rule to 1 makes the two
    // agree with each other, so it tests that they are compared with the current rule as well.
    const Case cases[] = {
        {"", false},
        {"PRAGMA user_version = 1", true},
        {"", false},
        {"CREATE TABLE later (x)", true},  // as a table an older database lacked
        {"", false},
        {"DELETE FROM text_index_forward", true},  // from before the state was kept
        {"PRAGMA user_version = 1; UPDATE text_index_forward SET text_rule = 1", true},  // kept at an older rule
        {"INSERT INTO files (id, device_id, uri, path, filename, file_type, indexed_at, source) "
         "SELECT 'late', device_id, '/late.txt', '/late.txt', 'late.txt', 'text', 0, 'scan' FROM files LIMIT 1",
         false},
        {"", true, true},  // as after a death
        {"", false},
    };
    for (const Case& c : cases) {
        const std::string label = c.mend ? "mend" : std::string(c.change);
        // As a write cut short would leave it.
        ok(db.execute("DELETE FROM file_content_fts WHERE rowid = ?1", kept));
        if (!c.change.empty()) ok(db.execute_batch(c.change));
        int fetched = 0;
        {
            // Closed at the end of the block, before the entries are counted through the other
            // connection. Being new each time, it starts with an empty page cache.
            auto cold = ok(open_sync(copy));
            if (c.mend) {
                ok(korvex::db::text_index::mend(cold));
            } else {
                ok(korvex::db::schema::init(cold));
            }
            int highest = 0;
            EXPECT_EQ(sqlite3_db_status(cold.raw(), SQLITE_DBSTATUS_CACHE_MISS, &fetched, &highest, 0), SQLITE_OK);
        }
        // 1 when the walk wrote the missing entry again, 0 when the open left it missing. It
        // supports the page count with a sign that does not depend on sizes.
        const std::int64_t entries =
            count(db, "SELECT COUNT(*) FROM file_content_fts WHERE file_content_fts MATCH 'lighthouse'");
        if (c.walks) {
            EXPECT_GT(fetched, files_pages) << label;
            EXPECT_EQ(entries, 1) << label;
        } else {
            // A quarter of files_pages, so a sixteenth of the database. The wide space between the
            // two bounds keeps a small change in page use from turning one result into the other.
            EXPECT_LT(fetched, files_pages / 4) << label;
            EXPECT_EQ(entries, 0) << label;
        }
        // The state is one row that is overwritten, not one for each pass; the case that deleted
        // it gets it back.
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM text_index_forward"), 1) << label;
    }
    EXPECT_EQ(count(db, "PRAGMA user_version"), korvex::db::text_index::text_rule);
    EXPECT_EQ(named(db, "late"), 1);
}

// A database from before the indexes' state was kept gains the table on its
// next open, which walks the indexes once, and answers as before.
TEST(EngineDbTextIndexForward, AnOlderDatabaseGainsTheTableAndAnswersTheSame) {
    korvex_testing::EngineRows rows;
    // Each text contains its own address, so "lighthouse" is in all three while "sub" is only in
    // the second.
    for (const char* address : {"/home/ann/Work/a lighthouse.txt", "/home/ann/Work/sub/keeper notes.txt",
                                "/home/ann/Letters/lighthouse keeper.txt"}) {
        rows.content(rows.file(address), fmt::format("the text of {}, about a lighthouse", address));
    }
    ok(rows.db.execute_batch("DROP TABLE text_index_forward; DELETE FROM schema_version WHERE version = 15;"));
    // Gives rowids and not counts, so equal answers mean the same entries. The name lookups join
    // trigrams with AND because the index keeps no positions, which a phrase would need: "keeper"
    // becomes kee, eep, epe and per.
    const auto answers = [&] {
        std::vector<std::vector<std::int64_t>> found;
        for (const char* question :
             {"SELECT rowid FROM file_content_fts WHERE file_content_fts MATCH 'lighthouse' ORDER BY rowid",
              "SELECT rowid FROM file_content_fts WHERE file_content_fts MATCH 'sub' ORDER BY rowid",
              "SELECT rowid FROM file_names_fts WHERE file_names_fts MATCH '\"kee\" AND \"eep\" AND \"epe\" AND "
              "\"per\"' ORDER BY rowid",
              "SELECT rowid FROM folder_names_fts WHERE folder_names_fts MATCH '\"Wor\" AND \"ork\"' ORDER BY rowid"}) {
            found.push_back(ok(rows.db.query_all<std::int64_t>(question)));
        }
        return found;
    };
    const auto before = answers();
    // Without this the comparison at the end could hold between two empty answers.
    ASSERT_EQ(before[0].size(), 3u);

    auto opened = rows.open();
    EXPECT_EQ(count(opened, "SELECT COUNT(*) FROM schema_version WHERE version = 15"), 1);
    // The kept row must agree with what SQLite reports now, both the schema cookie and the text
    // rule; a difference would make the next open walk again.
    EXPECT_EQ(count(opened,
                    "SELECT COUNT(*) FROM text_index_forward WHERE schema_cookie = "
                    "(SELECT schema_version FROM pragma_schema_version) AND text_rule = "
                    "(SELECT user_version FROM pragma_user_version)"),
              1);
    // Asked through the older connection, which was open all along and must see the indexes as the
    // new one left them.
    EXPECT_EQ(answers(), before);
}

// A database from before the fact queues' indexes gains them on its next
// open, and the queues offer the same files in the same order.
TEST(EngineDbFactQueues, AnOlderDatabaseGainsTheKindsIndexesAndTheQueuesAnswerTheSame) {
    korvex_testing::EngineRows rows;
    // Rises by one with each file, which gives every queue a single right order, the newest first.
    std::int64_t modified = 100;
    for (const char* address : {"/p/a.jpg", "/p/b.HEIC", "/p/read.png", "/m/c.eml", "/m/d.emlx", "/r/e.mp3",
                                "/r/f.MPEG", "/r/tried.wav", "/t/g.txt", "/t/h.jpg.txt"}) {
        rows.content(rows.file(address, modified++), "");
    }
    rows.file("/p/unread.gif", modified++);
    // Would qualify by its ending and its text, but belongs to the other device.
    rows.file("/p/theirs.bmp", modified++, 1000, rows.other_device, "theirs");
    rows.content("theirs", "");
    // Marks the picture as already read by exif_v2, the version the queue asks for.
    rows.text_field("/p/read.png", "exif_read", "1", "exif_v2");
    // Tried 10,000 seconds before the clock used below. That is within the 86,400 seconds that
    // must pass before another try, so the recording is held back.
    rows.number_field("/r/tried.wav", "speech_tried", 1'799'990'000, "speech_try");
    const std::vector<std::string> kinds = {"idx_files_pictures", "idx_files_mail", "idx_files_recordings"};
    for (const auto& index : kinds) ok(rows.db.execute_batch("DROP INDEX " + index));
    ok(rows.db.execute("DELETE FROM schema_version WHERE version = 16"));
    const auto answers = [](Connection& db) {
        // The clock is passed in as a fixed number, so the waiting time for speech does not depend
        // on when the test runs.
        korvex::db::file_store::FileStore store(db, [] { return std::int64_t{1'800'000'000}; });
        std::vector<std::vector<std::string>> found;
        for (const auto& queue :
             {ok(store.needing_exif_facts("exif_v2", 100)), ok(store.needing_mail_facts("mail_facts_v1", 100)),
              ok(store.needing_speech("speech_v1", 86400, 100))}) {
            found.emplace_back();
            for (const auto& row : queue) found.back().push_back(row.path);
        }
        return found;
    };
    const auto before = answers(rows.db);
    // b.HEIC was modified at 101 and a.jpg at 100, so the newer comes first. Left out are the
    // picture already read, the one without text, the other device's, the recording just tried,
    // and h.jpg.txt, whose .jpg is not its ending.
    ASSERT_EQ(before, (std::vector<std::vector<std::string>>{
                          {"/p/b.HEIC", "/p/a.jpg"}, {"/m/d.emlx", "/m/c.eml"}, {"/r/f.MPEG", "/r/e.mp3"}}));

    auto opened = rows.open();
    EXPECT_EQ(count(opened, "SELECT COUNT(*) FROM schema_version WHERE version = 16"), 1);
    for (const auto& index : kinds) {
        EXPECT_EQ(ok(opened.query_row<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = ?1", index)), 1)
            << index;
    }
    // The indexes are a matter of speed alone: the queues gave the same answer while they were
    // gone.
    EXPECT_EQ(answers(opened), before);
}

TEST(EngineDbAddresses, AnOlderDatabaseLosesItsSecondAddressIndexAndFindsFilesAsBefore) {
    korvex_testing::EngineRows rows;
    // Work0 and Work2 begin like Work but lie outside it. Work0 is the sharpest case, because '0'
    // is the character right after '/' and so the first address past the folder's range.
    for (const char* address : {"/home/ann/Work", "/home/ann/Work/a.txt", "/home/ann/Work/sub/b.txt",
                                "/home/ann/Work2/c.txt", "/home/ann/Work0", "archive:///home/ann/Work/z.zip!/in.txt"}) {
        rows.file(address);
    }
    // Lies in Work but on the other device: file_at must not find it, though the count under a
    // folder includes it.
    rows.file("/home/ann/Work/other.txt", 100, 1000, rows.other_device);
    ok(
        rows.db.execute_batch("CREATE INDEX idx_files_device_address ON files(device_id, COALESCE(path, uri));"
                              "DELETE FROM schema_version WHERE version = 13;"));
    // Besides plain files and folders these are the edge cases: a trailing slash, the root, an
    // address that is no path, and a name that does not exist.
    const std::vector<std::string> places = {"/home/ann/Work",
                                             "/home/ann/Work/",
                                             "/home/ann/Work/a.txt",
                                             "/home/ann/Work/other.txt",
                                             "/home/ann",
                                             "/",
                                             "archive:///home/ann/Work/z.zip!/in.txt",
                                             "/home/ann/Work/none"};
    // What each place gave before, by the statements of then.
    const auto file_then = [&](const std::string& path) {
        return ok(
            rows.db.query_row<std::string>("SELECT id FROM files WHERE COALESCE(path, uri) = ?1 "
                                           "AND device_id = (SELECT id FROM devices WHERE is_current = 1) LIMIT 1",
                                           path));
    };
    const auto count_then = [&](std::string folder) -> std::optional<std::uint64_t> {
        // An address without a leading slash has no count at all, which is different from a count
        // of 0.
        if (!folder.starts_with('/')) return std::nullopt;
        while (folder.ends_with('/')) folder.pop_back();
        // A folder's contents are the addresses from its name with '/' up to its name with '0',
        // without that end. For /home/ann/Work this gives 4: the folder's own row, a.txt,
        // sub/b.txt and other.txt. For the root the stripped name is empty and the range takes in
        // all 6 addresses that begin with a slash.
        return ok(rows.db.query_row<std::int64_t>(
                      "SELECT COUNT(*) FROM files WHERE COALESCE(path, uri) = ?1 OR "
                      "(COALESCE(path, uri) >= ?1 || '/' AND COALESCE(path, uri) < ?1 || '0')",
                      folder))
            .value();
    };
    // Filled while the old index is still there, and compared below by position with the same list
    // of places.
    std::vector<std::optional<std::string>> files_then;
    std::vector<std::optional<std::uint64_t>> counts_then;
    for (const auto& place : places) {
        files_then.push_back(file_then(place));
        counts_then.push_back(count_then(place));
    }

    ok(korvex::db::schema::init(rows.db));
    EXPECT_EQ(count(rows.db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_files_device_address'"), 0);
    EXPECT_EQ(count(rows.db, "SELECT COUNT(*) FROM schema_version WHERE version = 13"), 1);
    // Every step over files goes through the key, none walks the table.
    std::vector<std::string> statements;
    // SQLite calls this as each statement starts and passes its text, parameters unexpanded, as
    // the last argument. It captures nothing, as it has to become a plain C function pointer, so
    // the vector travels through the context pointer.
    const auto keep = [](unsigned, void* kept, void*, void* sql) {
        static_cast<std::vector<std::string>*>(kept)->push_back(static_cast<const char*>(sql));
        return 0;
    };
    ASSERT_EQ(sqlite3_trace_v2(rows.db.raw(), SQLITE_TRACE_STMT, keep, &statements), SQLITE_OK);
    for (std::size_t i = 0; i < places.size(); ++i) {
        EXPECT_EQ(ok(korvex::kinds::file_at(rows.db, places[i])), files_then[i]) << places[i];
        EXPECT_EQ(ok(korvex::discover::read_under(rows.db, places[i])), counts_then[i]) << places[i];
    }
    // Switched off before the plans are asked for: those queries would otherwise be added to the
    // list too.
    sqlite3_trace_v2(rows.db.raw(), 0, nullptr, nullptr);
    ASSERT_FALSE(statements.empty());
    // The same statements ran for every place, so the set leaves one of each to explain.
    for (const auto& sql : std::set<std::string>(statements.begin(), statements.end())) {
        int steps_over_files = 0;
        for (const auto& [id, parent, unused, step] :
             ok(rows.db.query_all<int, int, int, std::string>("EXPLAIN QUERY PLAN " + sql, "/home/ann"))) {
            // Plan steps name the table or its alias f; steps over other tables are passed by. The
            // spaces matter, as they keep parts of longer names from matching.
            if (step.find(" files") == std::string::npos && step.find(" f ") == std::string::npos) continue;
            ++steps_over_files;
            // The name SQLite gives to the index behind a uniqueness rule of the table, numbered
            // by position. Changing the order of those rules in the table's declaration would
            // change the number expected here. The columns shown prove that both parts of the key
            // are used.
            EXPECT_NE(step.find("INDEX sqlite_autoindex_files_2 (device_id=? AND uri"), std::string::npos)
                << step << "\n"
                << sql;
        }
        // Each traced statement has to read files somewhere, or the check in the loop would have
        // passed without looking at anything.
        EXPECT_GT(steps_over_files, 0) << sql;
    }
}

// A database from before loses its index of parent folders on its next open
// and records so once; the rows stay as they were, and the folder arm still
// finds a folder's files through its own index, none walking the table.
TEST(EngineDbParentFolders, AnOlderDatabaseLosesItsParentFolderIndexAndFindsFoldersAsBefore) {
    korvex_testing::EngineRows rows;
    for (const char* address : {"/home/ann/Work/a.txt", "/home/ann/Work/sub/b.txt", "/home/ann/Play/c.txt"}) {
        rows.file(address);
    }
    // Removing the slashes from a path leaves the set of its other characters, and rtrim with that
    // set cuts back to the last slash: /home/ann/Work/a.txt becomes /home/ann/Work/. Taking that
    // away from the path gives the filename a.txt, and trimming its slash gives the parent
    // /home/ann/Work. The rows then look as an older build stored them.
    ok(
        rows.db.execute_batch("UPDATE files SET filename = replace(path, rtrim(path, replace(path, '/', '')), ''), "
                              "parent_dir = rtrim(rtrim(path, replace(path, '/', '')), '/');"
                              "CREATE INDEX IF NOT EXISTS idx_files_parent_dir ON files(parent_dir);"
                              "DELETE FROM schema_version WHERE version = 17;"));
    // The folder arm's join, as search reads it.
    const std::string folder_files = "SELECT files.path FROM file_folders CROSS JOIN files ON " +
                                     std::string(korvex::db::text_index::file_folder) +
                                     " = file_folders.folder WHERE file_folders.folder = ?1 ORDER BY files.path";
    const auto rows_now = [&](Connection& db) {
        return ok(db.query_all<std::string, std::string, std::string>(
            "SELECT path, filename, parent_dir FROM files ORDER BY path"));
    };
    const auto before = rows_now(rows.db);
    const auto work_before = ok(rows.db.query_all<std::string>(folder_files, "/home/ann/Work/"));
    // sub/b.txt is not included: a file belongs to the folder it lies in directly, not to those
    // above.
    ASSERT_EQ(work_before, std::vector<std::string>{"/home/ann/Work/a.txt"});

    // The second open finds the work done: the index stays away, and version 17 is not recorded
    // twice.
    for (int open = 0; open < 2; ++open) {
        auto opened = rows.open();
        EXPECT_EQ(count(opened, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_files_parent_dir'"), 0) << open;
        EXPECT_EQ(count(opened, "SELECT COUNT(*) FROM schema_version WHERE version = 17"), 1) << open;
        EXPECT_EQ(rows_now(opened), before) << open;
        EXPECT_EQ(ok(opened.query_all<std::string>(folder_files, "/home/ann/Work/")), work_before) << open;
        int steps_over_files = 0;
        for (const auto& [id, parent, unused, step] : ok(opened.query_all<int, int, int, std::string>(
                 "EXPLAIN QUERY PLAN " + folder_files, "/home/ann/Work/"))) {
            // The leading space keeps the table file_folders, which is also part of this plan,
            // from being counted as files.
            if (step.find(" files") == std::string::npos) continue;
            ++steps_over_files;
            EXPECT_NE(step.find("INDEX idx_files_folder"), std::string::npos) << step;
        }
        EXPECT_EQ(steps_over_files, 1) << open;
    }
}

// The name and folder indexes as version 17 declared them: every trigram with
// its positions.
constexpr const char* positioned_name_indexes = R"(
    DROP TABLE file_names_fts; DROP TABLE folder_names_fts;
    CREATE VIRTUAL TABLE file_names_fts USING fts5(filename, content = '', contentless_delete = 1,
                                                   tokenize = 'trigram');
    CREATE VIRTUAL TABLE folder_names_fts USING fts5(folder, content = '', contentless_delete = 1,
                                                     tokenize = 'trigram');
    INSERT INTO file_names_fts (rowid, filename) SELECT rowid, filename FROM files;
    INSERT INTO folder_names_fts (rowid, folder) SELECT rowid, folder FROM file_folders;
    DELETE FROM schema_version WHERE version = 19;
)";

// The kinds indexes, the folder index and its triggers as version 19 declared
// them: every row's ending lowered and its folder cut by characters.
constexpr const char* version_19_catalogue_forms = R"(
    DROP INDEX idx_files_pictures; DROP INDEX idx_files_mail; DROP INDEX idx_files_recordings;
    DROP INDEX idx_files_folder; DROP TRIGGER file_names_fts_ai; DROP TRIGGER file_names_fts_au;
    CREATE INDEX idx_files_pictures ON files(device_id, COALESCE(modified_at, 0))
        WHERE (lower(substr(COALESCE(path, uri), -4)) IN ('.jpg', '.png', '.bmp', '.tif', '.gif')
            OR lower(substr(COALESCE(path, uri), -5)) IN ('.jpeg', '.webp', '.tiff', '.heic', '.heif'));
    CREATE INDEX idx_files_mail ON files(device_id, COALESCE(modified_at, 0))
        WHERE (lower(substr(COALESCE(path, uri), -4)) IN ('.eml') OR lower(substr(COALESCE(path, uri), -5)) IN ('.emlx'));
    CREATE INDEX idx_files_recordings ON files(device_id, COALESCE(modified_at, 0))
        WHERE (lower(substr(COALESCE(path, uri), -4)) IN ('.mp3', '.m4a', '.aac', '.ogg', '.wav', '.wma', '.mp4', '.mov',
                '.avi', '.mkv', '.flv', '.wmv', '.m4v', '.mpg', '.3gp')
            OR lower(substr(COALESCE(path, uri), -5)) IN ('.flac', '.webm', '.mpeg'));
    CREATE INDEX idx_files_folder ON files(CASE WHEN substr(path, -length(filename) - 1) = '/' || filename
        THEN substr(path, 1, length(path) - length(filename)) ELSE path END);
    CREATE TRIGGER file_names_fts_ai AFTER INSERT ON files BEGIN
        INSERT INTO file_names_fts (rowid, filename) VALUES (new.rowid, new.filename);
        INSERT INTO file_folders (folder) SELECT picked.folder FROM (SELECT CASE WHEN substr(new.path, -length(new.filename) - 1) = '/' || new.filename THEN substr(new.path, 1, length(new.path) - length(new.filename)) ELSE new.path END AS folder) AS picked
            WHERE NOT EXISTS (SELECT 1 FROM file_folders AS known WHERE known.folder = picked.folder);
    END;
    CREATE TRIGGER file_names_fts_au AFTER UPDATE OF filename, path ON files BEGIN
        DELETE FROM file_names_fts WHERE rowid = old.rowid;
        INSERT INTO file_names_fts (rowid, filename) VALUES (new.rowid, new.filename);
        INSERT INTO file_folders (folder) SELECT picked.folder FROM (SELECT CASE WHEN substr(new.path, -length(new.filename) - 1) = '/' || new.filename THEN substr(new.path, 1, length(new.path) - length(new.filename)) ELSE new.path END AS folder) AS picked
            WHERE NOT EXISTS (SELECT 1 FROM file_folders AS known WHERE known.folder = picked.folder);
    END;
    DELETE FROM schema_version WHERE version = 20;
)";

// A database of version 19, or of 17 whose name indexes are older too, gets
// this build's kinds and folder forms on its next open, once: each fact
// queue reads its kinds index and offers the same files in the same order,
// the folder arm reads the folder index and finds the same files, the
// folders stay as stored, and a rewrite of a known file adds no folder.
TEST(EngineDbCatalogueForms, AnOlderDatabaseGetsTheCheaperFormsOnceAndAnswersTheSame) {
    struct Case {
        std::string_view name;
        std::string before;
    };
    // The second case runs both scripts, so the records of versions 19 and 20 are both gone and
    // two steps have to follow one another in a single open.
    const Case cases[] = {
        {"version 19", version_19_catalogue_forms},
        {"version 17", std::string(version_19_catalogue_forms) + positioned_name_indexes},
    };
    for (const Case& c : cases) {
        korvex_testing::EngineRows rows;
        std::int64_t modified = 100;
        // Chosen for their endings: mixed case, a name that is only an ending, a second ending
        // after .jpg, and a name jpg without a dot. The folder Été has letters of two bytes each,
        // so a cut that mistook bytes for characters would land in the wrong place.
        for (const char* address : {"/p/a.jpg", "/p/b.HEIC", "/p/.png", "/p/Été/c.JpEg", "/m/c.eml", "/m/d.EMLX",
                                    "/r/e.mp3", "/r/f.MPEG", "/t/g.txt", "/t/h.jpg.txt", "/t/jpg"}) {
            rows.content(rows.file(address, modified++), "");
        }
        // As the scanner stores them: the name's own name, and no extension
        // for a name that is only a dot and an ending.
        ok(
            rows.db.execute_batch("UPDATE files SET filename = replace(path, rtrim(path, replace(path, '/', '')), '');"
                                  "UPDATE files SET file_extension = NULL WHERE path = '/p/.png';"));
        ok(rows.db.execute_batch(c.before));
        // The folders as version 19 cut them, none left from the rows' first names.
        ok(rows.db.execute(
            "DELETE FROM file_folders WHERE NOT EXISTS (SELECT 1 FROM files WHERE CASE WHEN substr(path, "
            "-length(filename) - 1) = '/' || filename THEN substr(path, 1, length(path) - length(filename)) ELSE path "
            "END = folder)"));
        // Reads the rowids along with the names, so a folder that was removed and added again
        // would show as a change.
        const auto folders = [](Connection& db) {
            return ok(db.query_all<std::int64_t, std::string>("SELECT rowid, folder FROM file_folders ORDER BY rowid"));
        };
        const auto folders_before = folders(rows.db);

        auto opened = rows.open();
        EXPECT_EQ(count(opened, "SELECT COUNT(*) FROM schema_version WHERE version = 20"), 1) << c.name;
        korvex::db::file_store::FileStore store(opened, [] { return std::int64_t{1'800'000'000}; });
        // One work queue: the index its query must read, the call that asks it, and the paths it
        // must offer, in order. The calls refer to store, which therefore has to outlive the list.
        struct Queue {
            std::string_view index;
            std::function<std::vector<korvex::db::file_store::WorkPair>()> ask;
            std::vector<std::string> offered;
        };
        // Files were numbered upward from 100, so the last added comes first: c.JpEg at 103 before
        // .png at 102. The endings match in any case, and the two text files and the name without
        // a dot are in no list.
        const std::vector<Queue> queues = {
            {"idx_files_pictures",
             [&] { return ok(store.needing_exif_facts("exif_v2", 100)); },
             {"/p/Été/c.JpEg", "/p/.png", "/p/b.HEIC", "/p/a.jpg"}},
            {"idx_files_pictures",
             [&] { return ok(store.needing_image_embedding("clip", false, 100)); },
             {"/p/Été/c.JpEg", "/p/.png", "/p/b.HEIC", "/p/a.jpg"}},
            {"idx_files_mail",
             [&] { return ok(store.needing_mail_facts("mail_facts_v1", 100)); },
             {"/m/d.EMLX", "/m/c.eml"}},
            {"idx_files_recordings",
             [&] { return ok(store.needing_speech("speech_v1", 86400, 100)); },
             {"/r/f.MPEG", "/r/e.mp3"}},
        };
        for (const auto& queue : queues) {
            std::vector<std::string> statements;
            const auto keep = [](unsigned, void* kept, void*, void* sql) {
                static_cast<std::vector<std::string>*>(kept)->push_back(static_cast<const char*>(sql));
                return 0;
            };
            ASSERT_EQ(sqlite3_trace_v2(opened.raw(), SQLITE_TRACE_STMT, keep, &statements), SQLITE_OK);
            std::vector<std::string> offered;
            for (const auto& pair : queue.ask()) offered.push_back(pair.path);
            // Ends the trace before the plan is prepared and before the vector it points to goes
            // out of scope.
            sqlite3_trace_v2(opened.raw(), 0, nullptr, nullptr);
            EXPECT_EQ(offered, queue.offered) << c.name << ": " << queue.index;
            // The queue must be a single query, as only the first statement is explained below.
            ASSERT_EQ(statements.size(), 1u) << c.name;
            // Its parameters left unbound, as the plan does not depend on them.
            std::string plan;
            // Prepared through the C interface because a statement with unbound parameters is run
            // here; SQLite treats them as NULL.
            sqlite3_stmt* explained = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(opened.raw(), ("EXPLAIN QUERY PLAN " + statements.front()).c_str(), -1,
                                         &explained, nullptr),
                      SQLITE_OK);
            while (sqlite3_step(explained) == SQLITE_ROW) {
                // Column 3 of a plan row is its readable text; the ones before it are numbers.
                plan += reinterpret_cast<const char*>(sqlite3_column_text(explained, 3));
                plan += '\n';
            }
            // A statement left open would keep the connection from closing fully.
            sqlite3_finalize(explained);
            EXPECT_NE(plan.find("INDEX " + std::string(queue.index)), std::string::npos) << c.name << ":\n"
                                                                                         << plan << statements.front();
        }

        const std::string folder_files = "SELECT files.path FROM file_folders CROSS JOIN files ON " +
                                         std::string(korvex::db::text_index::file_folder) +
                                         " = file_folders.folder WHERE file_folders.folder = ?1 ORDER BY files.path";
        EXPECT_EQ(ok(opened.query_all<std::string>(folder_files, "/p/Été/")), std::vector<std::string>{"/p/Été/c.JpEg"})
            << c.name;
        // The file in /p/Été/ does not appear, as the folder has to be equal and not merely a
        // beginning.
        EXPECT_EQ(ok(opened.query_all<std::string>(folder_files, "/p/")),
                  (std::vector<std::string>{"/p/.png", "/p/a.jpg", "/p/b.HEIC"}))
            << c.name;
        for (const auto& [id, parent, unused, step] :
             ok(opened.query_all<int, int, int, std::string>("EXPLAIN QUERY PLAN " + folder_files, "/p/"))) {
            if (step.find(" files") != std::string::npos)
                EXPECT_NE(step.find("INDEX idx_files_folder"), std::string::npos) << step;
        }
        EXPECT_EQ(folders(opened), folders_before) << c.name;
        // A rewrite that replaces the row fires the insert trigger for a known folder.
        ok(opened.execute(
            "INSERT OR REPLACE INTO files (id, device_id, uri, path, filename, file_type, indexed_at, source) "
            "SELECT id, device_id, uri, path, filename, file_type, 1, source FROM files WHERE id = '/p/a.jpg'"));
        // The replaced row gets its folder looked up again, finds it known and adds nothing.
        EXPECT_EQ(folders(opened), folders_before) << c.name;
        EXPECT_EQ(named(opened, "HEIC"), 1) << c.name;

        // SQLite raises this number with every change of the schema. If it is the same after
        // another open, no index, table or trigger was dropped or made again.
        const auto cookie = count(opened, "PRAGMA schema_version");
        auto again = rows.open();
        EXPECT_EQ(count(again, "PRAGMA schema_version"), cookie) << c.name << ": rebuilt once";
    }
}

// An older database's name and folder indexes are rebuilt without positions
// on its next open, once, and find the same files and folders; the triggers
// keep them in step after, an insert trigger from before version 12 renewed
// too.
TEST(EngineDbNameIndexes, AnOlderDatabaseGetsPositionlessNameIndexesOnceAndFindsTheSame) {
    // A version to go back to. The script for the name indexes is added to every case, so before
    // holds only what has to be undone beyond that, and is empty for version 17.
    struct Case {
        std::string_view name;
        std::string_view before;
    };
    const Case cases[] = {
        {"version 17", ""},
        {"version 11, whose insert trigger looked for an older entry",
         "DROP TRIGGER file_names_fts_ai; "
         "CREATE TRIGGER file_names_fts_ai AFTER INSERT ON files BEGIN "
         "DELETE FROM file_names_fts WHERE rowid = new.rowid; "
         "INSERT INTO file_names_fts (rowid, filename) VALUES (new.rowid, new.filename); END; "
         "DELETE FROM schema_version WHERE version = 12;"},
    };
    // The order is used below: found adds two lists for each term, names then folders, so term i
    // has its names at 2i and its folders at 2i + 1. The term xyz occurs nowhere and must stay
    // without a result.
    const std::vector<std::string> terms = {"report", "lighthouse", "keeper", "Work", "ünï", "ann", "xyz"};
    for (const Case& c : cases) {
        korvex_testing::EngineRows rows;
        // Named by what follows the path's last "/", as the cataloguer names files.
        const auto add = [&](std::string_view address) {
            ok(
                rows.db.execute("INSERT INTO files (id, device_id, uri, path, filename, file_type, indexed_at, source) "
                                "VALUES (?1, ?2, ?1, ?1, replace(?1, rtrim(?1, replace(?1, '/', '')), ''), 'other', 0, "
                                "'auto_scan')",
                                address, rows.device));
        };
        for (const char* address : {"/home/ann/Work/a lighthouse.txt", "/home/ann/Work/sub/keeper notes.txt",
                                    "/home/ann/Letters/lighthouse keeper.txt", "/home/ann/Ünïcode/report.txt"}) {
            add(address);
        }
        // The triggers are put back first and the tables replaced after, so both cases end with
        // filled indexes of the old form.
        ok(rows.db.execute_batch(std::string(c.before) + positioned_name_indexes));
        const auto found = [&](Connection& db) {
            std::vector<std::vector<std::int64_t>> rowids;
            for (const std::string& term : terms) {
                const std::string lookup = korvex::search::store::name_trigram_query(std::span(&term, 1)).value();
                for (const char* index : {"file_names_fts", "folder_names_fts"}) {
                    rowids.push_back(ok(db.query_all<std::int64_t>(
                        fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?1 ORDER BY rowid", index), lookup)));
                }
            }
            return rowids;
        };
        const auto before = found(rows.db);
        // Index 2 is the second term by file name. The files were added in order, so rowids 1 and
        // 3 are "a lighthouse.txt" and "lighthouse keeper.txt".
        ASSERT_EQ(before[2], (std::vector<std::int64_t>{1, 3})) << c.name;  // "lighthouse" by name

        // The rebuild's own transaction fills both indexes: the pass after it
        // (whose short transactions a reader sees between) writes no entry.
        auto opened = ok(open_sync(rows.db_path));
        std::vector<std::string> statements;
        const auto keep = [](unsigned, void* kept, void*, void* sql) {
            static_cast<std::vector<std::string>*>(kept)->push_back(static_cast<const char*>(sql));
            return 0;
        };
        // Traced from before init to after it, so each statement of the upgrade is seen. That is
        // why the connection comes from open_sync here, with init called by hand.
        ASSERT_EQ(sqlite3_trace_v2(opened.raw(), SQLITE_TRACE_STMT, keep, &statements), SQLITE_OK);
        ok(korvex::db::schema::init(opened));
        sqlite3_trace_v2(opened.raw(), 0, nullptr, nullptr);
        // An entry written row by row would be an insert with bound values into one of the two
        // name tables; the rebuild fills them from a SELECT and does not match.
        for (const auto& sql : statements) {
            EXPECT_FALSE(sql.find("_names_fts (rowid,") != std::string::npos &&
                         sql.find("VALUES (?1") != std::string::npos)
                << c.name << ": " << sql;
        }
        for (const char* index : {"file_names_fts", "folder_names_fts"}) {
            // Read from the stored declaration, as the searches alone would give the same answer
            // with positions or without.
            EXPECT_NE(ok(opened.query_row<std::string>("SELECT sql FROM sqlite_master WHERE name = ?1", index))
                          .value_or("")
                          .find("detail = none"),
                      std::string::npos)
                << c.name << ": " << index;
        }
        EXPECT_EQ(count(opened, "SELECT COUNT(*) FROM schema_version WHERE version = 19"), 1) << c.name;
        EXPECT_EQ(found(opened), before) << c.name;
        const auto insert_trigger =
            ok(opened.query_row<std::string>("SELECT sql FROM sqlite_master WHERE name = 'file_names_fts_ai'"))
                .value_or("");
        // The newer trigger only inserts, so the word DELETE anywhere in it would mean that the
        // old one was kept.
        EXPECT_EQ(insert_trigger.find("DELETE"), std::string::npos) << c.name << ": " << insert_trigger;
        const auto cookie = count(opened, "PRAGMA schema_version");
        auto again = rows.open();
        EXPECT_EQ(count(again, "PRAGMA schema_version"), cookie) << c.name << ": rebuilt once";

        // Written through the connection from before the upgrade and searched through the newest,
        // so the renewed triggers have to serve both.
        add("/home/ann/Later/late report.txt");
        const auto late = found(again);
        // Only the name list for "report" is compared: "late report.txt" adds one to what it held
        // before.
        EXPECT_EQ(late[0].size(), before[0].size() + 1) << c.name << ": a name written after";
        // "Later" as its three trigrams. "Letters" shares only ter with it, so the one match is
        // the new folder.
        EXPECT_EQ(count(again,
                        "SELECT COUNT(*) FROM folder_names_fts WHERE folder_names_fts MATCH '\"Lat\" AND "
                        "\"ate\" AND \"ter\"'"),
                  1)
            << c.name << ": a folder written after";
    }
}

// The path cell is process-wide, so these run in a child process of their own.
TEST(EngineDbPath, FixedOncePerProcess) {
    auto temp = ok(base::PrivateTempDir::create());
    // The first child gives the same root twice, which is accepted, and exits with 0 only if the
    // path is the expected one and the database opens. std::exit does not unwind the stack, so the
    // child does not remove the folder that its parent goes on using.
    EXPECT_EXIT(
        {
            korvex::db::init_data_root(temp.path() / "data");
            korvex::db::init_data_root(temp.path() / "data");
            const bool fixed = korvex::db::get_db_path() == temp.path() / "data" / "korvex.db";
            std::exit(fixed && korvex::db::open_connection() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // A second, different root must end the process. The text is matched against what the child
    // writes to its error stream.
    EXPECT_DEATH(
        {
            korvex::db::init_data_root(temp.path() / "one");
            korvex::db::init_data_root(temp.path() / "two");
        },
        "the database path was already fixed at");
    EXPECT_DEATH((void)korvex::db::get_db_path(), "must be called before get_db_path");
    // Runs in the parent, where the children's calls left no trace: the path is still unset, and
    // this form of the question answers with nothing where get_db_path ends the process. It holds
    // only while no other test here fixes the path in the parent itself.
    EXPECT_FALSE(korvex::db::try_get_db_path());
}

}  // namespace
