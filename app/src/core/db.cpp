/*
 * Keeps the application's SQLite file at the current schema and hands out connections to it.
 * AppDatabase::init makes the folder, opens the file and calls schema::init, which reads the
 * stored version and then either builds every table at once or runs the migration steps in order.
 * Each step commits its changes together with its new version number, so an interrupted chain
 * resumes at the step that did not finish. The free functions at the end share one process-wide
 * AppDatabase; open_app_db only opens the file, so init_database has to run first for the tables
 * to be there.
 */
#include "velk_terminal/core/db.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "korvex/db/database.hpp"
#include "velk_terminal/core/paths.hpp"

namespace velk_terminal::db {

std::filesystem::path get_db_path() { return paths::velk_db(); }

// Passes this application's data root to the engine's database layer. open_korvex_db_ro fails
// while that layer has no folder fixed.
void init_data_root() { korvex::db::init_data_root(paths::data_root()); }

std::filesystem::path korvex_db_path() { return korvex::db::get_db_path(); }

namespace schema {
namespace {

constexpr std::string_view log_target = "velk_terminal::db::schema";

// ---- table definitions, shared by the fresh schema and the steps ----

constexpr std::string_view chat_threads_sql = R"(
CREATE TABLE IF NOT EXISTS chat_threads (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    title TEXT NOT NULL DEFAULT 'New Chat',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);)";

// Before step 8 a message could not be a search report.
constexpr std::string_view chat_messages_v1_sql = R"(
CREATE TABLE IF NOT EXISTS chat_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    thread_id INTEGER NOT NULL,
    type TEXT NOT NULL CHECK (type IN ('query', 'response', 'YT')),
    content TEXT NOT NULL,
    is_markdown BOOLEAN DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (thread_id) REFERENCES chat_threads(id) ON DELETE CASCADE
);)";

// The current form, used by the fresh schema and by the step to version 9. It differs from the v1
// form only in the CHECK list, so widen_message_types can copy rows across by the same column
// names. A new message type needs a new step with a rebuild; editing this text alone would not
// reach existing files.
constexpr std::string_view chat_messages_sql = R"(
CREATE TABLE IF NOT EXISTS chat_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    thread_id INTEGER NOT NULL,
    type TEXT NOT NULL CHECK (type IN ('query', 'response', 'YT', 'search-report')),
    content TEXT NOT NULL,
    is_markdown BOOLEAN DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (thread_id) REFERENCES chat_threads(id) ON DELETE CASCADE
);)";

// Kept apart from the table text because a rebuild has to run it last. Index names are unique
// within the database, so while the renamed old table still holds these names, IF NOT EXISTS would
// skip them, and dropping that table would then leave the new one without indexes.
constexpr std::string_view chat_message_indexes_sql = R"(
CREATE INDEX IF NOT EXISTS idx_messages_thread ON chat_messages(thread_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_chat_content ON chat_messages(content);)";

constexpr std::string_view chat_thread_index_sql = R"(
CREATE INDEX IF NOT EXISTS idx_threads_updated ON chat_threads(updated_at DESC);)";

constexpr std::string_view ui_tables_sql = R"(
CREATE TABLE IF NOT EXISTS ui_preferences (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS recent_searches (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    query TEXT NOT NULL,
    search_type TEXT DEFAULT 'file',
    timestamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_recent_searches ON recent_searches(timestamp DESC);)";

// saved_content_fts is an external-content FTS5 table: it stores only the search index and reads
// the text from saved_content by id. The three triggers keep the two in step. FTS5's 'delete'
// command must be given the values that were indexed, hence the old.* columns, and an update
// removes the old entry before adding the new one. browser_health can hold just one row, because
// id must be 1; INSERT OR IGNORE creates it and leaves its figures alone if it already exists.
// Deleting a session keeps its history rows and sets their session_id to NULL.
constexpr std::string_view browser_tables_sql = R"(
CREATE TABLE IF NOT EXISTS browser_sessions (
    session_id TEXT PRIMARY KEY,
    start_time TIMESTAMP NOT NULL,
    end_time TIMESTAMP,
    tabs_opened INTEGER DEFAULT 0,
    pages_visited INTEGER DEFAULT 0,
    duration_ms INTEGER,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_browser_sessions_time ON browser_sessions(start_time DESC);
CREATE TABLE IF NOT EXISTS browsing_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT,
    url TEXT NOT NULL,
    title TEXT,
    domain TEXT NOT NULL,
    visit_time TIMESTAMP NOT NULL,
    duration_ms INTEGER DEFAULT 0,
    tab_id TEXT,
    referrer TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (session_id) REFERENCES browser_sessions(session_id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_browsing_history_time ON browsing_history(visit_time DESC);
CREATE INDEX IF NOT EXISTS idx_browsing_history_domain ON browsing_history(domain);
CREATE INDEX IF NOT EXISTS idx_browsing_history_url ON browsing_history(url);
CREATE TABLE IF NOT EXISTS blocked_ads (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    url TEXT NOT NULL,
    domain TEXT NOT NULL,
    page_url TEXT,
    blocked_at TIMESTAMP NOT NULL,
    ad_type TEXT CHECK (ad_type IN ('tracker', 'ad', 'analytics', 'social', 'other')),
    rule_matched TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_blocked_ads_time ON blocked_ads(blocked_at DESC);
CREATE INDEX IF NOT EXISTS idx_blocked_ads_domain ON blocked_ads(domain);
CREATE INDEX IF NOT EXISTS idx_blocked_ads_type ON blocked_ads(ad_type);
CREATE TABLE IF NOT EXISTS saved_content (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    url TEXT NOT NULL UNIQUE,
    title TEXT NOT NULL,
    domain TEXT NOT NULL,
    html TEXT,
    text TEXT,
    saved_at TIMESTAMP NOT NULL,
    size_bytes INTEGER DEFAULT 0,
    tags TEXT,
    metadata TEXT,
    thumbnail_url TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_saved_content_time ON saved_content(saved_at DESC);
CREATE INDEX IF NOT EXISTS idx_saved_content_domain ON saved_content(domain);
CREATE VIRTUAL TABLE IF NOT EXISTS saved_content_fts USING fts5(
    title, text, tags, content='saved_content', content_rowid='id'
);
CREATE TABLE IF NOT EXISTS browser_health (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    cache_size_bytes INTEGER DEFAULT 0,
    cookies_count INTEGER DEFAULT 0,
    extensions_count INTEGER DEFAULT 0,
    last_cleanup TIMESTAMP,
    performance_warnings TEXT,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
INSERT OR IGNORE INTO browser_health (id) VALUES (1);
CREATE TRIGGER IF NOT EXISTS saved_content_ai AFTER INSERT ON saved_content BEGIN
    INSERT INTO saved_content_fts(rowid, title, text, tags) VALUES (new.id, new.title, new.text, new.tags);
END;
CREATE TRIGGER IF NOT EXISTS saved_content_ad AFTER DELETE ON saved_content BEGIN
    INSERT INTO saved_content_fts(saved_content_fts, rowid, title, text, tags)
    VALUES ('delete', old.id, old.title, old.text, old.tags);
END;
CREATE TRIGGER IF NOT EXISTS saved_content_au AFTER UPDATE ON saved_content BEGIN
    INSERT INTO saved_content_fts(saved_content_fts, rowid, title, text, tags)
    VALUES ('delete', old.id, old.title, old.text, old.tags);
    INSERT INTO saved_content_fts(rowid, title, text, tags) VALUES (new.id, new.title, new.text, new.tags);
END;)";

// This text already allows 'PDF', and the step to version 4 uses it too. migrate_v4_to_v5 searches
// the stored CREATE text for that quoted word, so keep its spelling when editing the list.
constexpr std::string_view web_content_table_sql = R"(
CREATE TABLE IF NOT EXISTS web_content (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    url TEXT NOT NULL UNIQUE,
    title TEXT NOT NULL,
    domain TEXT NOT NULL,
    content_path TEXT NOT NULL,
    content_type TEXT CHECK (content_type IN ('Article', 'Documentation', 'Blog', 'News', 'Social', 'PDF')),
    word_count INTEGER DEFAULT 0,
    size_bytes INTEGER DEFAULT 0,
    saved_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);)";

// Separate from the table so that rebuild_web_content can create the indexes after the old table,
// and the index names it holds, are gone.
constexpr std::string_view web_content_indexes_sql = R"(
CREATE INDEX IF NOT EXISTS idx_web_content_time ON web_content(saved_at DESC);
CREATE INDEX IF NOT EXISTS idx_web_content_domain ON web_content(domain);
CREATE INDEX IF NOT EXISTS idx_web_content_type ON web_content(content_type);
CREATE INDEX IF NOT EXISTS idx_web_content_url ON web_content(url);)";

// updated_at is a whole number of Unix seconds here, unlike the text that CURRENT_TIMESTAMP gives
// in the chat and browser tables. The identity code writes its rows with the same unit.
constexpr std::string_view local_preferences_sql = R"(
CREATE TABLE IF NOT EXISTS local_preferences (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER))
);)";

// Step 6 adds peer_id to the step-5 form.
constexpr std::string_view trusted_peers_v5_sql = R"(
CREATE TABLE IF NOT EXISTS trusted_peers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    peer_alias TEXT NOT NULL,
    public_key_fingerprint TEXT NOT NULL UNIQUE,
    last_known_ip TEXT,
    trust_state TEXT NOT NULL DEFAULT 'active',
    added_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER)),
    last_seen_at INTEGER
);)";

// peer_id stands last because ALTER TABLE ADD COLUMN appends, so a fresh table and a migrated one
// have the same column order.
constexpr std::string_view trusted_peers_sql = R"(
CREATE TABLE IF NOT EXISTS trusted_peers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    peer_alias TEXT NOT NULL,
    public_key_fingerprint TEXT NOT NULL UNIQUE,
    last_known_ip TEXT,
    trust_state TEXT NOT NULL DEFAULT 'active',
    added_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER)),
    last_seen_at INTEGER,
    peer_id TEXT
);)";

// The partial unique index covers only rows with is_active = 1, so at most one profile can be
// active while many can hold 0. To switch from profile A to profile B, set A to 0 first; setting B
// to 1 while A is still 1 breaks the index and the statement fails.
constexpr std::string_view user_profiles_sql = R"(
CREATE TABLE IF NOT EXISTS user_profiles (
    pubkey TEXT PRIMARY KEY,
    secret_key TEXT NOT NULL,
    display_name TEXT,
    email TEXT,
    phone TEXT,
    avatar_seed TEXT NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 0 CHECK (is_active IN (0, 1)),
    created_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER)),
    last_used_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_user_profiles_last_used ON user_profiles(last_used_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_user_profiles_one_active ON user_profiles(is_active) WHERE is_active = 1;)";

// Holds one row for each version reached, not a single counter. A file migrated from 8 to 10 gains
// the rows 9 and 10, and stored_version takes the highest.
constexpr std::string_view schema_version_sql = R"(
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY,
    applied_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);)";

// WAL mode is recorded in the file itself, while the other settings last only as long as the
// connection. The journal limit is in bytes: 67108864 is 64 * 1024 * 1024, or 64 MiB.
constexpr std::string_view connection_pragmas_sql =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY; PRAGMA foreign_keys=ON; "
    "PRAGMA journal_size_limit=67108864;";

// ---- helpers ----

base::Result<void> run_batch(Connection& connection, std::initializer_list<std::string_view> parts) {
    // The parts run in list order and stop at the first error. Nothing is undone here, so callers
    // that need all or nothing wrap the call in commit_step.
    for (const auto part : parts) {
        if (auto done = connection.execute_batch(part); !done) return done;
    }
    return {};
}

base::Result<void> write_version(Connection& connection, std::int32_t version) {
    // REPLACE lets a version be written again without a primary key conflict, and refreshes its
    // applied_at. The schema_version table must exist by now, which is why the steps that create
    // it do so before this call.
    auto written = connection.execute("INSERT OR REPLACE INTO schema_version (version) VALUES (?1)", version);
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

// Runs `steps` and commits; any failure rolls everything back.
template <class Steps>
base::Result<void> in_transaction(Connection& connection, Steps&& steps) {
    // An immediate transaction takes the write lock at the start, so a competing writer shows up
    // here, before any step has changed something. SQLite does not nest BEGIN, so `steps` must not
    // open a transaction of its own.
    auto transaction = connection.begin_immediate();
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    // Returning without a commit leaves the undoing to the transaction object as it goes out of
    // scope.
    if (auto done = steps(); !done) return done;
    return transaction->commit();
}

// A step's changes and its version, all or nothing.
template <class Body>
base::Result<void> commit_step(Connection& connection, std::int32_t target, Body&& body) {
    return in_transaction(connection, [&] {
        // The version is written only after the body has succeeded, within the same transaction. A
        // stored version of 6 therefore means that the changes of step 6 are in the file too.
        if (auto done = body(); !done) return done;
        return write_version(connection, target);
    });
}

base::Result<void> plain_step(Connection& connection, std::int32_t target,
                              std::initializer_list<std::string_view> statements) {
    // For steps that are nothing but fixed SQL. A step that has to look at the data or choose
    // between paths passes its own body to commit_step.
    return commit_step(connection, target, [&] { return run_batch(connection, statements); });
}

// A schema-catalogue question; an error counts as "no".
bool has_table(Connection& connection, std::string_view name) {
    auto found = connection.query_row<std::int64_t>(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", name);
    return found && found->has_value();
}

bool is_missing_table(const base::Error& error) {
    // Goes by the start of SQLite's message text as well as the error kind. Other database errors,
    // such as a locked or damaged file, stay errors and are not mistaken for an empty database.
    return error.kind == base::ErrorKind::database && error.message.starts_with("no such table");
}

base::Result<std::int32_t> stored_version(Connection& connection) {
    // Several rows are normal, so the highest version wins. Without the descending order, a file
    // with the rows 2, 3 and 4 could be read as version 2 and have finished steps run again.
    auto version = connection.query_row<std::int32_t>(
        "SELECT version FROM schema_version ORDER BY version DESC LIMIT 1");
    if (!version) {
        // No schema_version table means version 0, and so does a table without rows (see the
        // value_or below). init then tells a new file from an old unversioned one by looking for
        // chat_messages.
        if (is_missing_table(version.error())) return 0;
        return std::unexpected(std::move(version.error()));
    }
    return version->value_or(0);
}

base::Result<void> create_fresh_schema(Connection& connection) {
    // Runs before the transaction because SQLite cannot switch to WAL inside one, and a change of
    // foreign_keys there has no effect.
    if (auto pragmas = connection.execute_batch(connection_pragmas_sql); !pragmas) return pragmas;
    // Goes straight to current_version with the newest table texts, so no migration step runs on a
    // new file. A change made in a step has to be made in these texts as well, or fresh and
    // migrated files drift apart. Tables come before their indexes, and schema_version must be
    // created before commit_step writes the version row.
    return plain_step(connection, current_version,
                      {chat_threads_sql, chat_messages_sql, chat_message_indexes_sql, chat_thread_index_sql,
                       ui_tables_sql, browser_tables_sql, web_content_table_sql, web_content_indexes_sql,
                       local_preferences_sql, trusted_peers_sql, user_profiles_sql, schema_version_sql});
}

// `name` is what MigrationReport lists as applied; `run` performs the step and commits it with its
// version.
struct Step {
    std::string_view name;
    base::Result<void> (*run)(Connection&);
};

// Position matters: the entry at index i takes a file from version i + 1 to i + 2, so index 0 is
// v1_to_v2 and index 8 is v9_to_v10. Append new steps at the end, raise the array size and keep
// current_version equal to the last target, since run_steps_from computes its start from the
// position.
constexpr std::array<Step, 9> steps = {{
    {"v1_to_v2", migrate_v1_to_v2},
    {"v2_to_v3", migrate_v2_to_v3},
    {"v3_to_v4", migrate_v3_to_v4},
    {"v4_to_v5", migrate_v4_to_v5},
    {"v5_to_v6", migrate_v5_to_v6},
    {"v6_to_v7", migrate_v6_to_v7},
    {"v7_to_v8", migrate_v7_to_v8},
    {"v8_to_v9", migrate_v8_to_v9},
    {"v9_to_v10", migrate_v9_to_v10},
}};

// Runs the steps from `version` on; names are reported only for a whole chain.
base::Result<void> run_steps_from(Connection& connection, std::int32_t version, std::vector<std::string>& applied) {
    std::vector<std::string> names;
    // Version 7 starts at index 6 and runs v7_to_v8, v8_to_v9 and v9_to_v10. `version` must be at
    // least 1: with 0 the subtraction gives -1, which becomes a huge index, and the loop would end
    // at once without running a step. That is why init passes 1 for an unversioned file.
    for (auto index = static_cast<std::size_t>(version - 1); index < steps.size(); ++index) {
        // Steps that finished before a failure stay committed, so the next init starts at the one
        // that failed.
        if (auto done = steps[index].run(connection); !done) return done;
        names.emplace_back(steps[index].name);
    }
    // Reached only when the whole chain has succeeded; on a failure `applied` keeps what the
    // caller had in it.
    applied = std::move(names);
    return {};
}

// SQLite cannot change a CHECK in place: the table is made anew under its
// definition and every row's `columns` copied over.
base::Result<void> rebuild_table(Connection& connection, std::string_view table, std::string_view create_sql,
                                 std::string_view columns) {
    // The rename has to come first: with the old table still under its name, CREATE TABLE IF NOT
    // EXISTS would do nothing. `columns` serves both as the insert list and the select list, so
    // values are matched by name, and a column left out is lost with the old table. Table and
    // column names go into the SQL as they are, so pass fixed names only. Callers supply the
    // transaction and create the indexes afterwards.
    return run_batch(connection, {fmt::format("ALTER TABLE {0} RENAME TO {0}_old;", table), create_sql,
                                  fmt::format("INSERT INTO {0} ({1}) SELECT {1} FROM {0}_old; DROP TABLE {0}_old;",
                                              table, columns)});
}

base::Result<std::int64_t> insert_previous_conversations(Connection& connection) {
    auto inserted = connection.execute(
        "INSERT INTO chat_threads (title, created_at, updated_at) "
        "VALUES ('Previous Conversations', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // Must follow the insert directly, because another insert on this connection would change the
    // value.
    return connection.last_insert_rowid();
}

// Moves the messages of a version-1 file into one new thread.
base::Result<void> thread_legacy_messages(Connection& connection) {
    base::log::info(log_target, "Found existing messages, creating default thread...");
    // The thread row has to exist before the copy, since every copied message refers to it through
    // thread_id.
    auto thread = insert_previous_conversations(connection);
    if (!thread) return std::unexpected(std::move(thread.error()));
    base::log::info(log_target, "Created default thread with id: {}", *thread);
    // Frees the name chat_messages. Otherwise the CREATE below would find the old table, do
    // nothing and leave it without a thread_id column.
    if (auto renamed = connection.execute_batch("ALTER TABLE chat_messages RENAME TO chat_messages_old;"); !renamed) {
        return renamed;
    }
    if (auto created = connection.execute_batch(chat_messages_v1_sql); !created) return created;
    // The ids are copied too, so messages keep their numbers and dates. Only thread_id is new,
    // with the same value for all of them.
    auto copied = connection.execute(
        "INSERT INTO chat_messages (id, thread_id, type, content, is_markdown, created_at) "
        "SELECT id, ?1, type, content, is_markdown, created_at FROM chat_messages_old",
        *thread);
    if (!copied) return std::unexpected(std::move(copied.error()));
    if (auto dropped = connection.execute_batch("DROP TABLE chat_messages_old;"); !dropped) return dropped;
    base::log::info(log_target, "Migrated existing messages to default thread");
    return {};
}

// The version-1 table has no thread column. With messages they move into
// one thread; an empty one is replaced, as keeping it would leave the new
// indexes nothing to stand on. Only a missing table reads as no messages:
// a table is never dropped on a guess.
base::Result<void> create_threaded_messages(Connection& connection) {
    // COUNT gives a row even for an empty table, so false means the table is there but empty, and
    // a missing table shows up as an error.
    auto any = connection.query_row<bool>("SELECT COUNT(*) > 0 FROM chat_messages");
    if (!any && !is_missing_table(any.error())) return std::unexpected(std::move(any.error()));
    if (any && any->value_or(false)) return thread_legacy_messages(connection);
    // Reached when the table is missing or has no rows, so the drop loses no messages. IF EXISTS
    // covers the missing case.
    if (auto dropped = connection.execute_batch("DROP TABLE IF EXISTS chat_messages;"); !dropped) return dropped;
    return connection.execute_batch(chat_messages_v1_sql);
}

base::Result<void> rebuild_web_content(Connection& connection) {
    return commit_step(connection, 5, [&] {
        if (auto rebuilt = rebuild_table(connection, "web_content", web_content_table_sql,
                                         "id, url, title, domain, content_path, content_type, word_count, "
                                         "size_bytes, saved_at, created_at, updated_at");
            !rebuilt) {
            return rebuilt;
        }
        // Comes after the rebuild, when dropping the old table has released the index names.
        return connection.execute_batch(web_content_indexes_sql);
    });
}

base::Result<void> widen_message_types(Connection& connection) {
    // The transaction covers the rename, copy, drop and indexes, so a failure halfway leaves the
    // old chat_messages in place under its own name. The caller must have switched foreign keys
    // off before this begins.
    return commit_step(connection, 9, [&] {
        if (auto rebuilt = rebuild_table(connection, "chat_messages", chat_messages_sql,
                                         "id, thread_id, type, content, is_markdown, created_at");
            !rebuilt) {
            return rebuilt;
        }
        return connection.execute_batch(chat_message_indexes_sql);
    });
}

}  // namespace

base::Result<void> migrate_v1_to_v2(Connection& connection) {
    base::log::info(log_target, "Starting migration from v1 to v2...");
    // Threads come first because messages refer to them, and the message indexes come last because
    // they need the thread_id column. All of it is one transaction with the version row.
    auto done = commit_step(connection, 2, [&]() -> base::Result<void> {
        if (auto created = connection.execute_batch(chat_threads_sql); !created) return created;
        if (auto messages = create_threaded_messages(connection); !messages) return messages;
        // schema_version is created here because an unversioned file has none, and commit_step
        // writes to it right after this body returns.
        return run_batch(connection,
                         {chat_message_indexes_sql, chat_thread_index_sql, ui_tables_sql, schema_version_sql});
    });
    if (!done) return done;
    base::log::info(log_target, "Migration to v2 completed successfully");
    return {};
}

base::Result<void> migrate_v2_to_v3(Connection& connection) {
    base::log::info(log_target, "Starting migration from v2 to v3 (adding browser content tables)...");
    // The step targets must stay in line with the order of the `steps` table: this one stores 3,
    // so the next start begins with v3_to_v4.
    if (auto done = plain_step(connection, 3, {browser_tables_sql}); !done) return done;
    base::log::info(log_target, "Migration from v2 to v3 completed successfully");
    return {};
}

base::Result<void> migrate_v3_to_v4(Connection& connection) {
    base::log::info(log_target, "Starting migration from v3 to v4 (add web_content table)...");
    // A file that passes through here gets the table with 'PDF' already allowed, so the following
    // step finds nothing to rebuild and only stores its version.
    if (auto done = plain_step(connection, 4, {web_content_table_sql, web_content_indexes_sql}); !done) return done;
    base::log::info(log_target, "Migration from v3 to v4 completed successfully");
    return {};
}

base::Result<void> migrate_v4_to_v5(Connection& connection) {
    base::log::info(log_target, "Starting migration from v4 to v5 (allow PDF content_type)...");
    // Without the table there is nothing to widen. A single INSERT is atomic in SQLite by itself,
    // so the version needs no explicit transaction here.
    if (!has_table(connection, "web_content")) {
        if (auto done = write_version(connection, 5); !done) return done;
        base::log::info(log_target, "web_content table missing; schema version updated to v5");
        return {};
    }
    auto create_text = connection.query_row<std::string>(
        "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'web_content'");
    // sqlite_master keeps the text of the CREATE statement, so the CHECK list can be searched in
    // it. The quotes are part of the search, so that only the SQL literal matches and not a name
    // containing PDF.
    if (create_text && create_text->has_value() && (*create_text)->find("'PDF'") != std::string::npos) {
        if (auto done = write_version(connection, 5); !done) return done;
        base::log::info(log_target, "web_content already allows PDF; schema version updated to v5");
        return {};
    }
    if (auto done = rebuild_web_content(connection); !done) return done;
    base::log::info(log_target, "Migration from v4 to v5 completed successfully");
    return {};
}

base::Result<void> migrate_v5_to_v6(Connection& connection) {
    base::log::info(log_target,
                    "Starting migration from v5 to v6 (add local_preferences and trusted_peers for fleet)...");
    // Uses the older trusted_peers text on purpose: with the current one peer_id would already be
    // there, and the next step's ADD COLUMN would fail on the duplicate.
    if (auto done = plain_step(connection, 6, {local_preferences_sql, trusted_peers_v5_sql}); !done) return done;
    base::log::info(log_target, "Migration from v5 to v6 completed successfully");
    return {};
}

base::Result<void> migrate_v6_to_v7(Connection& connection) {
    base::log::info(log_target, "Starting migration from v6 to v7 (add peer_id to trusted_peers)...");
    // In one transaction with the version, so a crash cannot leave the column
    // added and the step due again ("duplicate column name").
    if (auto done = plain_step(connection, 7, {"ALTER TABLE trusted_peers ADD COLUMN peer_id TEXT;"}); !done) {
        return done;
    }
    base::log::info(log_target, "Migration from v6 to v7 completed successfully");
    return {};
}

base::Result<void> migrate_v7_to_v8(Connection& connection) {
    base::log::info(log_target,
                    "Starting migration from v7 to v8 (rename libp2p_peer_id → peer_id in trusted_peers)...");
    auto columns = korvex::db::migrations::column_names(connection, "trusted_peers");
    // Looked up before the transaction and used again for the log line after it, when the old name
    // would no longer be found.
    const bool old_name = columns && std::ranges::find(*columns, "libp2p_peer_id") != columns->end();
    auto done = commit_step(connection, 8, [&]() -> base::Result<void> {
        // A table that got its column from the previous step already calls it peer_id, so only the
        // version is stored. The rename is for tables that still carry libp2p_peer_id.
        if (!old_name) return {};
        return connection.execute_batch("ALTER TABLE trusted_peers RENAME COLUMN libp2p_peer_id TO peer_id;");
    });
    if (!done) return done;
    base::log::info(log_target, "{}",
                    old_name ? "Renamed libp2p_peer_id → peer_id"
                             : "Column already named peer_id — no rename needed");
    base::log::info(log_target, "Migration from v7 to v8 completed successfully");
    return {};
}

base::Result<void> migrate_v8_to_v9(Connection& connection) {
    base::log::info(log_target,
                    "Starting migration from v8 to v9 (add 'search-report' to chat_messages type constraint)...");
    // Foreign keys cannot be switched inside a transaction.
    if (auto off = connection.execute_batch("PRAGMA foreign_keys=OFF;"); !off) return off;
    // The result is held back rather than returned, so that foreign keys are switched on again
    // whether or not the rebuild worked. While they are off, a message whose thread no longer
    // exists is copied like the others instead of stopping the step.
    auto rebuilt = widen_message_types(connection);
    if (auto on = connection.execute_batch("PRAGMA foreign_keys=ON;"); !on) return on;
    if (!rebuilt) return rebuilt;
    base::log::info(log_target, "Migration from v8 to v9 completed successfully");
    return {};
}

base::Result<void> migrate_v9_to_v10(Connection& connection) {
    base::log::info(log_target, "Starting migration from v9 to v10 (add user_profiles table)...");
    if (auto done = plain_step(connection, 10, {user_profiles_sql}); !done) return done;
    base::log::info(log_target, "Migration from v9 to v10 completed successfully");
    return {};
}

base::Result<MigrationReport> init(Connection& connection) {
    auto version = stored_version(connection);
    if (!version) return std::unexpected(std::move(version.error()));
    base::log::info(log_target, "Current database schema version: {}", *version);

    // from_version stays as it was read, so an unversioned old file reports 0 even though its
    // chain starts at step 1.
    MigrationReport report{.from_version = *version, .to_version = current_version, .applied = {}};
    // Version 0 has two meanings. A file with chat_messages dates from before versions were stored
    // and is treated as version 1; one without it is taken as new. Testing this first keeps an old
    // file's messages from meeting the fresh schema, whose CREATE IF NOT EXISTS would leave the
    // old table shape as it is.
    if (*version == 0 && has_table(connection, "chat_messages")) {
        base::log::info(log_target, "Migrating old database schema to version {}...", current_version);
        if (auto done = run_steps_from(connection, 1, report.applied); !done) return std::unexpected(done.error());
    } else if (*version == 0) {
        base::log::info(log_target, "Creating fresh database schema v{}...", current_version);
        if (auto done = create_fresh_schema(connection); !done) return std::unexpected(done.error());
        // A fresh file reports the single name "init" instead of a list of steps.
        report.applied = {"init"};
    } else if (*version < 0) {
        base::log::warn(log_target, "Database version {} is older than current version {}", *version,
                        current_version);
    } else if (*version < current_version) {
        base::log::info(log_target, "Migrating database from v{} to v{}...", *version, current_version);
        if (auto done = run_steps_from(connection, *version, report.applied); !done) {
            return std::unexpected(done.error());
        }
    }
    base::log::info(log_target, "Database schema initialized successfully");
    return report;
}

}  // namespace schema

namespace {

constexpr std::string_view log_target = "velk_terminal::db";

AppDatabase& process_database() {
    // Built on the first call, and C++ guarantees that only one thread does so. get_db_path() is
    // read at that moment only, so the data root has to be settled before any of the functions
    // below is used.
    static AppDatabase database(get_db_path());
    return database;
}

}  // namespace

base::Result<MigrationReport> AppDatabase::init() {
    // One init at a time on this object. open() takes no lock itself, which is what allows the
    // call below while the lock is held.
    std::lock_guard guard(lock_);
    base::log::info(log_target, "Initializing Database at: {:?}", path_.string());
    // A bare file name has no parent path and so no folder to make. Otherwise the folder must
    // exist first, because SQLite creates a file but not its directory.
    if (path_.has_parent_path()) {
        if (auto created = base::ensure_private_dir(path_.parent_path()); !created) {
            return base::fail(created.error().kind,
                              fmt::format("Failed to create database directory: {}", created.error().message));
        }
    }
    auto connection = open();
    if (!connection) {
        return base::fail(connection.error().kind,
                          fmt::format("Failed to open database: {}", connection.error().message),
                          connection.error().code);
    }
    auto report = schema::init(*connection);
    if (!report) {
        // Puts the stage in front of the message but keeps the kind and code, so callers can still
        // branch on the cause.
        return base::fail(report.error().kind, fmt::format("Failed to initialize schema: {}", report.error().message),
                          report.error().code);
    }
    // Only the first successful run is remembered. If it went from 7 to 10, a second call returns
    // a report from 10 to 10 with no steps, while first_ still tells of the migration. A failed
    // run returns earlier and leaves it unset.
    if (!first_) first_ = *report;
    base::log::info(log_target, "Database initialized successfully");
    return report;
}

std::optional<MigrationReport> AppDatabase::first_report() const {
    std::lock_guard guard(lock_);
    return first_;
}

base::Result<Connection> AppDatabase::open() const { return korvex::db::open_sync(path_); }

base::Result<MigrationReport> init_database() { return process_database().init(); }

std::optional<MigrationReport> last_migration_report() { return process_database().first_report(); }

// Opens the file without creating the folder or checking the schema; both are the work of
// init_database.
base::Result<Connection> open_app_db() { return process_database().open(); }

base::Result<Connection> open_korvex_db_ro() {
    // Asks for the path in a form that can be absent, so that a call before the folder is fixed
    // becomes an ordinary error for the caller.
    const auto path = korvex::db::try_get_db_path();
    if (!path) return base::fail(base::ErrorKind::internal, "the engine database's folder is not fixed yet");
    return korvex::db::open_sync_ro(*path);
}

platform::SecretStore& keychain() { return platform::session_secret_store(paths::data_root() / "secrets"); }

}  // namespace velk_terminal::db
