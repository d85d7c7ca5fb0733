/*
 * Databases of each older schema version are built on disk, brought forward by AppDatabase::init
 * and compared with one made fresh, so that an upgraded file and a new one end alike. A test
 * usually shapes a file through its own connection, closes it, runs init and checks the report,
 * which names the version found, the version aimed at and the steps applied. Other cases make a
 * step fail midway, start several times at once or offer files that can't be used. The functions
 * that belong to the whole process are checked in a child process at the end.
 */
#include "velk_terminal/core/db.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "korvex/db/database.hpp"
#include "velk_terminal/core/identity.hpp"
#include "velk_terminal/core/profile.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = velk_terminal::db;
namespace schema = velk_terminal::db::schema;
using base::sqlite::Connection;
using db::MigrationReport;
using velk_testing::ok;

// In order, with the step that leaves version n at index n - 1. A new schema version needs its
// step added here and in make_release, and the 10 in the checks below raised.
const std::vector<std::string> all_steps = {"v1_to_v2", "v2_to_v3", "v3_to_v4", "v4_to_v5", "v5_to_v6",
                                            "v6_to_v7", "v7_to_v8", "v8_to_v9", "v9_to_v10"};

// steps_from(4) begins with v4_to_v5 and steps_from(10) is empty. The version must be at least 1,
// since 0 would point before the first element; callers turn a legacy 0 into 1.
std::vector<std::string> steps_from(int version) {
    return {all_steps.begin() + (version - 1), all_steps.end()};
}

using Message = std::tuple<std::int64_t, std::string, std::string, bool, std::string>;

// Two messages of a version-1 database, which had no threads.
const std::vector<Message> legacy_messages = {
    {3, "query", "where is my lease?", false, "2024-01-02 03:04:05"},
    {7, "response", "**lease.pdf**", true, "2024-01-02 03:04:06"},
};

// This is the table before any step ran. The INSERT names no columns, so the tuple's fields must
// stay in the table's order.
void create_legacy_messages(Connection& connection, bool with_rows) {
    ok(connection.execute_batch(R"(
CREATE TABLE chat_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    type TEXT NOT NULL,
    content TEXT NOT NULL,
    is_markdown BOOLEAN DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);)"));
    if (!with_rows) return;
    for (const auto& [id, type, content, markdown, at] : legacy_messages) {
        ok(connection.execute("INSERT INTO chat_messages VALUES (?1, ?2, ?3, ?4, ?5)", id, type, content, markdown,
                              at));
    }
}

std::int32_t version_of(Connection& connection) {
    // MAX over an empty table still returns one row, holding NULL. The outer optional stands for
    // no row and the inner one for NULL, and both count as version 0.
    auto version = ok(connection.query_row<std::optional<std::int32_t>>("SELECT MAX(version) FROM schema_version"));
    return version.value_or(std::nullopt).value_or(0);
}

bool has_column(Connection& connection, std::string_view table, std::string_view column) {
    auto columns = ok(korvex::db::migrations::column_names(connection, table));
    return std::ranges::find(columns, column) != columns.end();
}

// Every table, index and trigger with each table's columns as SQLite reports
// them: what a migrated file must share with a fresh one.
std::vector<std::string> shape_of(Connection& connection) {
    std::vector<std::string> shape;
    // SQLite names the indexes behind UNIQUE and PRIMARY KEY itself, so they are left out. Sorting
    // by type and name hides the order in which objects were created.
    auto objects = ok(connection.query_all<std::string, std::string>(
        "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY type, name"));
    for (const auto& [type, name] : objects) {
        shape.push_back(type + " " + name);
        if (type != "table") continue;
        // Columns are listed in table order, so a column that a step adds at the end must also
        // come last in the fresh schema. The quotes around notnull are needed because it is an
        // SQLite keyword. CHECK clauses and trigger bodies are not part of the shape.
        ok(connection.for_each(
            "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)",
            [&](const base::sqlite::Statement& row) {
                shape.push_back(fmt::format("  {} {} notnull={} default={} pk={}", row.column_text(0),
                                            row.column_text(1), row.column_int64(2), row.column_text(3),
                                            row.column_int64(4)));
            },
            name));
    }
    return shape;
}

class AppDb : public ::testing::Test {
protected:
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());

    // The data folder does not exist yet, so a test that starts with init also covers the making
    // of it.
    fs::path file(std::string_view name) const { return temp.path() / "data" / name; }

    // Opens the file without running any migration, so a test can shape an old database before
    // init sees it, or look at the result afterwards.
    static Connection open(const fs::path& path) {
        fs::create_directories(path.parent_path());
        return ok(korvex::db::open_sync(path));
    }

    // A database as a release of `version` left it: the version-1 layout
    // brought forward by the steps up to `version`; 0 is a legacy file with
    // no version table at all.
    static void make_release(const fs::path& path, int version, bool with_rows = true) {
        auto connection = open(path);
        create_legacy_messages(connection, with_rows);
        // A legacy file is recognised by the lack of this table, so it must not be created here.
        if (version == 0) return;
        ok(connection.execute_batch("CREATE TABLE schema_version (version INTEGER PRIMARY KEY, "
                                    "applied_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
                                    "INSERT INTO schema_version (version) VALUES (1);"));
        using StepFn = base::Result<void> (*)(Connection&);
        const std::vector<StepFn> steps = {schema::migrate_v1_to_v2, schema::migrate_v2_to_v3,
                                           schema::migrate_v3_to_v4, schema::migrate_v4_to_v5,
                                           schema::migrate_v5_to_v6, schema::migrate_v6_to_v7,
                                           schema::migrate_v7_to_v8, schema::migrate_v8_to_v9,
                                           schema::migrate_v9_to_v10};
        // A release of version 4 runs the first three steps, ending with v3_to_v4; version 1 runs
        // none. The steps are the schema's own functions, so a change to one also changes the old
        // files built here.
        for (int step = 1; step < version; ++step) ok(steps[step - 1](connection));
    }

    std::vector<std::string> fresh_shape() {
        const auto path = file("reference.db");
        ok(db::AppDatabase(path).init());
        auto connection = open(path);
        return shape_of(connection);
    }
};

TEST_F(AppDb, MissingFileGetsTheCurrentSchema) {
    db::AppDatabase database(file("velk.db"));
    const auto report = ok(database.init());
    // A missing file takes the single init step to version 10, not the chain of migrations.
    EXPECT_EQ(report, (MigrationReport{0, 10, {"init"}}));

    auto connection = open(database.path());
    EXPECT_EQ(version_of(connection), 10);
    // The health table starts with its one row already in place.
    EXPECT_EQ(ok(connection.query_all<std::int64_t>("SELECT id FROM browser_health")), std::vector<std::int64_t>{1});
    EXPECT_EQ(ok(base::sqlite::journal_mode(connection)), "wal");
    struct stat info {};
    ASSERT_EQ(stat(database.path().parent_path().c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "the folder holding velk.db is private";

    // The full-text triggers follow saved pages.
    ok(connection.execute("INSERT INTO saved_content (url, title, domain, text, saved_at) "
                          "VALUES ('https://a.example/x', 'Lease terms', 'a.example', 'rent is due', 1)"));
    // The new title is searched in small letters and must be found, which shows that the update
    // reached the index. After the delete, a word from the page's text must find nothing.
    ok(connection.execute("UPDATE saved_content SET title = 'Tenancy' WHERE id = 1"));
    EXPECT_EQ(ok(connection.query_row<std::int64_t>(
                  "SELECT COUNT(*) FROM saved_content_fts WHERE saved_content_fts MATCH 'tenancy'")),
              1);
    ok(connection.execute("DELETE FROM saved_content"));
    EXPECT_EQ(ok(connection.query_row<std::int64_t>(
                  "SELECT COUNT(*) FROM saved_content_fts WHERE saved_content_fts MATCH 'rent'")),
              0);
}

TEST_F(AppDb, EveryOlderReleaseEndsAtTheFreshSchema) {
    const auto reference = fresh_shape();
    struct Case {
        int version;
        bool with_rows;
    };
    // A legacy file is tried with and without messages, and versions 1 to 9 with them, which makes
    // eleven cases.
    std::vector<Case> cases = {{0, true}, {0, false}};
    for (int version = 1; version <= 9; ++version) cases.push_back({version, true});

    for (const auto& [version, with_rows] : cases) {
        SCOPED_TRACE(fmt::format("version {} {}", version, with_rows ? "with messages" : "without messages"));
        // The flag is written as true or false, so the two legacy cases get separate files.
        const auto path = file(fmt::format("v{}-{}.db", version, with_rows));
        make_release(path, version, with_rows);

        db::AppDatabase database(path);
        // The report keeps the 0 it found, although the chain then begins with the step from
        // version 1.
        EXPECT_EQ(ok(database.init()), (MigrationReport{version, 10, steps_from(version == 0 ? 1 : version)}));
        auto connection = open(path);
        EXPECT_EQ(shape_of(connection), reference);
        EXPECT_EQ(version_of(connection), 10);

        const auto messages = ok(connection.query_all<std::int64_t, std::string, std::string, bool, std::string>(
            "SELECT id, type, content, is_markdown, created_at FROM chat_messages ORDER BY id"));
        // Ids, flags and times must come through unchanged; the ids 3 and 7 have a gap, so
        // renumbered rows would show.
        EXPECT_EQ(messages, with_rows ? legacy_messages : std::vector<Message>{});
        // The old messages had no thread, so the upgrade must put them in one. The inner join
        // gives no title if a message was left without a valid thread_id.
        const auto threads = ok(connection.query_all<std::string>(
            "SELECT DISTINCT t.title FROM chat_messages m JOIN chat_threads t ON t.id = m.thread_id"));
        EXPECT_EQ(threads, with_rows ? std::vector<std::string>{"Previous Conversations"}
                                     : std::vector<std::string>{});
        // The upgraded table must also take a message of this type. The thread id comes from
        // chat_threads, which is why this needs the case with messages.
        if (with_rows) {
            ok(connection.execute("INSERT INTO chat_messages (thread_id, type, content) "
                                  "SELECT id, 'search-report', 'found 2 files' FROM chat_threads"));
        }
        // A second init on the same file finds version 10 and applies nothing.
        EXPECT_EQ(ok(database.init()), (MigrationReport{10, 10, {}})) << "a current file is left alone";
    }
}

TEST_F(AppDb, Version4RebuildsWebContentOnlyWhenPdfIsRefused) {
    struct Case {
        std::string_view name;
        std::string_view web_content;  // the table as the older release made it; empty: none
        bool rebuilt;
    };
    // The first table's CHECK refuses PDF and forces a rebuild, the second already allows it, and
    // in the third case there is no table to change.
    const Case cases[] = {
        {"without PDF", R"(CREATE TABLE web_content (
            id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL UNIQUE, title TEXT NOT NULL,
            domain TEXT NOT NULL, content_path TEXT NOT NULL,
            content_type TEXT CHECK (content_type IN ('Article', 'Documentation', 'Blog', 'News', 'Social')),
            word_count INTEGER DEFAULT 0, size_bytes INTEGER DEFAULT 0,
            saved_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
            created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);)",
         true},
        {"with PDF", R"(CREATE TABLE web_content (
            id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL UNIQUE, title TEXT NOT NULL,
            domain TEXT NOT NULL, content_path TEXT NOT NULL,
            content_type TEXT CHECK (content_type IN ('Article', 'PDF')),
            word_count INTEGER DEFAULT 0, size_bytes INTEGER DEFAULT 0,
            saved_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
            created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);)",
         false},
        {"missing", "", false},
    };
    constexpr std::string_view web_content_sql = "SELECT sql FROM sqlite_master WHERE name = 'web_content'";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = file(fmt::format("v4-{}.db", c.name));
        make_release(path, 4);
        std::string before;
        {
            auto connection = open(path);
            // A release of version 4 already has this table, so it is dropped and replaced by the
            // case's own.
            ok(connection.execute_batch("DROP TABLE web_content;"));
            if (!c.web_content.empty()) {
                ok(connection.execute_batch(c.web_content));
                ok(connection.execute("INSERT INTO web_content (id, url, title, domain, content_path, content_type, "
                                      "word_count, saved_at) VALUES (5, 'https://b.example', 'Guide', 'b.example', "
                                      "'/data/web_content/5.md', 'Article', 120, '2024-03-04 05:06:07')"));
                // Kept as SQLite stored it, to tell later whether the table was made anew.
                before = *ok(connection.query_row<std::string>(web_content_sql));
            }
        }
        EXPECT_EQ(ok(db::AppDatabase(path).init()).applied, steps_from(4));

        auto connection = open(path);
        if (c.web_content.empty()) {
            // The upgrade passes over a missing table and does not create it.
            EXPECT_FALSE(ok(connection.query_row<std::string>(web_content_sql)));
            continue;
        }
        const auto after = *ok(connection.query_row<std::string>(web_content_sql));
        // SQLite keeps the text of CREATE TABLE, so an unchanged text means the table was left in
        // place.
        EXPECT_EQ(after != before, c.rebuilt);
        EXPECT_EQ(ok(connection.query_row<std::string, std::int64_t, std::string>(
                      "SELECT title, word_count, saved_at FROM web_content WHERE id = 5")),
                  std::make_tuple(std::string("Guide"), std::int64_t{120}, std::string("2024-03-04 05:06:07")));
        // Accepted in both cases that reach this point; under the first table's old CHECK it would
        // fail.
        ok(connection.execute("INSERT INTO web_content (url, title, domain, content_path, content_type) "
                              "VALUES ('https://c.example/a.pdf', 'Scan', 'c.example', '/x', 'PDF')"));
    }
}

TEST_F(AppDb, Version7RenamesTheOldPeerIdColumn) {
    for (const bool old_name : {true, false}) {
        SCOPED_TRACE(old_name ? "libp2p_peer_id" : "peer_id");
        const auto path = file(fmt::format("v7-{}.db", old_name));
        make_release(path, 7);
        {
            auto connection = open(path);
            if (old_name) {
                // Turns the column back to its older name, so the next step has something to
                // rename. The other case keeps the current name and must pass through the same
                // step unharmed.
                ok(connection.execute_batch("ALTER TABLE trusted_peers RENAME COLUMN peer_id TO libp2p_peer_id;"));
            }
            // The column name is formatted into the statement because SQL parameters can stand
            // only for values.
            ok(connection.execute(fmt::format("INSERT INTO trusted_peers (peer_alias, public_key_fingerprint, {}) "
                                              "VALUES ('desk', 'pk_ab12...cd34', '12D3KooWpeer')",
                                              old_name ? "libp2p_peer_id" : "peer_id")));
        }
        // The step is reported as applied in both cases, whether or not there was a column to
        // rename.
        EXPECT_EQ(ok(db::AppDatabase(path).init()).applied, steps_from(7));
        auto connection = open(path);
        EXPECT_FALSE(has_column(connection, "trusted_peers", "libp2p_peer_id"));
        EXPECT_EQ(ok(connection.query_row<std::string>("SELECT peer_id FROM trusted_peers")), "12D3KooWpeer");
    }
}

TEST_F(AppDb, VersionsOutsideTheChainAreLeftAlone) {
    // One version is newer than the code knows and the other is below zero. Neither may be taken
    // for a legacy file, whose version is 0.
    for (const int version : {11, -1}) {
        SCOPED_TRACE(version);
        const auto path = file(fmt::format("v{}.db", version));
        {
            auto connection = open(path);
            ok(connection.execute_batch(
                "CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at TIMESTAMP);"));
            ok(connection.execute("INSERT INTO schema_version (version) VALUES (?1)", version));
        }
        EXPECT_EQ(ok(db::AppDatabase(path).init()), (MigrationReport{version, 10, {}}));
        auto connection = open(path);
        // A single name in sqlite_master shows that no table, index or trigger was added.
        EXPECT_EQ(ok(connection.query_all<std::string>("SELECT name FROM sqlite_master")),
                  std::vector<std::string>{"schema_version"})
            << "nothing is created";
    }
}

// Each step commits together with its version: a step that fails midway
// leaves nothing of itself behind, and the next start runs it again in full.
TEST_F(AppDb, AStepThatFailsMidwayIsUndoneAndRunsAgain) {
    struct Case {
        int release;
        int failing_target;  // the version whose write fails, after the step's other statements ran
    };
    // The pair 3 and 6 lets two steps succeed before the third fails; in the other pairs the very
    // first step to run is the one that fails.
    for (const auto& [release, failing_target] : {Case{0, 2}, Case{6, 7}, Case{8, 9}, Case{9, 10}, Case{3, 6}}) {
        SCOPED_TRACE(fmt::format("release {}, failing at v{}", release, failing_target));
        const auto path = file(fmt::format("fail-{}-{}.db", release, failing_target));
        make_release(path, release);
        {
            auto connection = open(path);
            // Release 0 has no version table, and the trigger below needs one to hang on.
            ok(connection.execute_batch("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY, "
                                        "applied_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"));
            // The trigger refuses only the row for the target version. RAISE(ABORT) undoes just
            // that one INSERT, so the step's earlier statements disappear only if the step rolls
            // back its own transaction.
            ok(connection.execute_batch(fmt::format(
                "CREATE TRIGGER fault BEFORE INSERT ON schema_version WHEN NEW.version = {} "
                "BEGIN SELECT RAISE(ABORT, 'disk went away'); END;",
                failing_target)));
        }
        auto failed = db::AppDatabase(path).init();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, "Failed to initialize schema: disk went away");
        auto connection = open(path);
        // A legacy file that fails in its first step has no version recorded yet, so it stays at 0
        // and not at 1.
        EXPECT_EQ(version_of(connection), failing_target == 2 ? 0 : failing_target - 1)
            << "the steps before the failing one stay done";
        // thread_id comes with the first step, so it is missing only where that step was undone.
        EXPECT_EQ(has_column(connection, "chat_messages", "thread_id"), failing_target != 2);
        EXPECT_EQ(has_column(connection, "trusted_peers", "peer_id"), failing_target > 7) << "no half-added column";
        // No table under a temporary old name may remain from a rebuild that was cut short.
        EXPECT_FALSE(ok(connection.query_row<std::string>("SELECT name FROM sqlite_master WHERE name LIKE '%_old'")));
        EXPECT_EQ(ok(connection.query_all<std::int64_t>("SELECT id FROM chat_messages ORDER BY id")),
                  (std::vector<std::int64_t>{3, 7}));

        ok(connection.execute_batch("DROP TRIGGER fault;"));
        const int resumed_at = failing_target == 2 ? 0 : failing_target - 1;
        // For the pair 3 and 6 the second start finds version 5 and applies v5_to_v6 up to
        // v9_to_v10. For 0 and 2 it finds 0 and runs the whole chain.
        EXPECT_EQ(ok(db::AppDatabase(path).init()),
                  (MigrationReport{resumed_at, 10, steps_from(failing_target - 1)}));
        EXPECT_EQ(version_of(connection), 10);
    }
}

TEST_F(AppDb, AnUnreadableVersionFailsInsteadOfStartingOver) {
    const auto path = file("unreadable.db");
    make_release(path, 10);
    {
        auto connection = open(path);
        // The version table is there but lacks the column that is read. Taking that error for
        // version 0 would run the chain over tables already at version 10.
        ok(connection.execute_batch("DROP TABLE schema_version; CREATE TABLE schema_version (v INTEGER);"));
    }
    auto failed = db::AppDatabase(path).init();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Failed to initialize schema: no such column: version");
    auto connection = open(path);
    EXPECT_TRUE(has_column(connection, "trusted_peers", "peer_id")) << "the legacy chain never ran";
    // The thread made for the old messages is still the only one.
    EXPECT_EQ(ok(connection.query_row<std::int64_t>("SELECT COUNT(*) FROM chat_threads")), 1);
}

TEST_F(AppDb, BadFilesAreRefusedWithTheirReason) {
    const auto not_sqlite = file("notes.db");
    fs::create_directories(not_sqlite.parent_path());
    // 4096 letters x lack the header that an SQLite file starts with, so the file exists but can't
    // be read as a database.
    std::ofstream(not_sqlite) << std::string(4096, 'x');
    auto opened = db::AppDatabase(not_sqlite).init();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "Failed to open database: file is not a database");

    // A plain file in place of the parent folder fails earlier than a bad database does, and has a
    // message of its own.
    std::ofstream(temp.path() / "plain") << "x";
    auto folder = db::AppDatabase(temp.path() / "plain" / "velk.db").init();
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().message.starts_with("Failed to create database directory: ")) << folder.error().message;
}

TEST_F(AppDb, TheFirstReportIsKeptAcrossConcurrentStarts) {
    db::AppDatabase database(file("velk.db"));
    EXPECT_FALSE(database.first_report());
    // The size is fixed before the threads start, so each one writes to its own element and the
    // vector never moves.
    std::vector<MigrationReport> reports(4);
    {
        // Leaving this block joins the threads, so the reports are complete when they are counted.
        std::vector<std::jthread> starts;
        for (auto& report : reports) starts.emplace_back([&] { report = ok(database.init()); });
    }
    // Without a lock around the check and the creation, two starts could both find version 0.
    EXPECT_EQ(std::ranges::count(reports, MigrationReport{0, 10, {"init"}}), 1) << "one start made the schema";
    EXPECT_EQ(std::ranges::count(reports, MigrationReport{10, 10, {}}), 3);
    // The report kept is that of the start which made the schema, not that of the last one to
    // finish.
    EXPECT_EQ(database.first_report(), (MigrationReport{0, 10, {"init"}}));
}

TEST_F(AppDb, OnlyOneProfileCanBeActive) {
    db::AppDatabase database(file("velk.db"));
    ok(database.init());
    auto connection = ok(database.open());
    ok(connection.execute("INSERT INTO user_profiles (pubkey, secret_key, avatar_seed) VALUES "
                          "('a', 'keychain:v1', 'a'), ('b', 'keychain:v1', 'b')"));
    ok(connection.execute("UPDATE user_profiles SET is_active = 1 WHERE pubkey = 'a'"));
    // Both profiles were inserted inactive. The database itself refuses the second active one with
    // a constraint error, so the rule holds without help from the calling code.
    auto second = connection.execute("UPDATE user_profiles SET is_active = 1 WHERE pubkey = 'b'");
    ASSERT_FALSE(second);
    EXPECT_TRUE(base::sqlite::is_constraint(second.error()));
}

// The process's velk.db, its first report and its keychain are fixed for the
// process, so they are checked in a child process of their own, with the
// data folder in a temporary folder and no session bus to find.
int failed_process_checks(const fs::path& root) {
    // The environment must be set before the first call below, because the process fixes its paths
    // and its keychain once.
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    const auto data = root / "Velk";
    int failures = 0;
    // Prints a failure and counts it, so one run shows them all. Only the exit code gets back to
    // the parent test.
    const auto check = [&](bool passed, std::string_view what) {
        if (passed) return;
        fmt::print(stderr, "failed: {}\n", what);
        ++failures;
    };
    // These two checks must stay ahead of init_database and init_data_root, which set what they
    // expect to be missing.
    check(!db::last_migration_report(), "no report before init");
    check(!db::open_korvex_db_ro(), "no engine database before its path is fixed");
    const auto first = db::init_database();
    check(first && *first == MigrationReport{0, 10, {"init"}}, "first init");
    check(db::init_database() == MigrationReport{10, 10, {}}, "second init");
    check(db::last_migration_report() == MigrationReport{0, 10, {"init"}}, "the first report is kept");
    check(db::get_db_path() == data / "velk.db" && fs::exists(data / "velk.db"), "velk.db in the data folder");
    check(db::open_app_db().has_value(), "open_app_db");

    db::init_data_root();
    // The file has to be made by a writable connection first, since a read-only one can't create
    // it.
    check(korvex::db::open_sync(db::korvex_db_path()).has_value(), "engine database made");
    auto engine = db::open_korvex_db_ro();
    // The connection must open and still refuse to create a table.
    check(engine && !engine->execute_batch("CREATE TABLE t (x);"), "engine connection is read-only");

    check(db::keychain().kind() == "file store", "file store without a session bus");
    const auto secret = velk_terminal::identity::initialize_or_get_identity();
    const auto made = velk_terminal::profile::create_profile("Ann");
    check(secret && made && made->is_active, "identity and profile through the process's stores");
    std::size_t items = 0;
    std::error_code error;
    // With an error code, a missing folder gives no entries and no exception; the count below then
    // reports it.
    for (const auto& entry : fs::directory_iterator(data / "secrets", error)) {
        check((entry.status().permissions() & fs::perms::all) == (fs::perms::owner_read | fs::perms::owner_write),
              "items are 0600");
        ++items;
    }
    // One item belongs to the identity and one to the profile made above.
    check(items == 2, "both keys are kept in the data folder's file store");
    check((fs::status(data / "secrets").permissions() & fs::perms::all) == fs::perms::owner_all,
          "the file store is 0700");
    return failures;
}

TEST(ProcessAppDb, LivesInTheDataFolderWithItsKeychain) {
    // The parent owns the temporary folder: std::exit in the child runs no destructors of local
    // objects, so the child would not clean it up.
    auto temp = ok(base::PrivateTempDir::create());
    EXPECT_EXIT(std::exit(failed_process_checks(temp.path()) == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
