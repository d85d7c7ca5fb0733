#pragma once
// The engine database, korvex.db: where it lives, how every connection to it
// is opened, the one schema every open applies, and the refusal of a database
// left by an older schema. There are no migrations.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace korvex::db {

using base::sqlite::AsyncConnection;
using base::sqlite::Connection;

inline constexpr std::chrono::milliseconds busy_timeout{5000};

// Fixes the database path as root/korvex.db once per process and creates root
// (private, 0700). Fixing a different path later stops the process.
void init_data_root(const std::filesystem::path& root);
// The fixed path; stops the process when init_data_root never ran.
std::filesystem::path get_db_path();
std::optional<std::filesystem::path> try_get_db_path();
// The database a service opens: `given`, else the fixed path; invalid_input
// when neither is set.
base::Result<std::filesystem::path> database_path(const std::optional<std::filesystem::path>& given);

// The start-up open: folder, connection, stale check, schema, full-text
// bring-forward. Errors are the texts a person sees.
base::Result<Connection> open_connection();

// Read-write openers create the file, turn foreign keys and recursive triggers (a row REPLACE takes away fires its
// delete triggers) on and make sure of WAL; all four wait up to busy_timeout for other connections' locks.
base::Result<Connection> open_sync(const std::filesystem::path& path);
base::Result<Connection> open_sync_ro(const std::filesystem::path& path);
base::Result<AsyncConnection> open_async_rw(const std::filesystem::path& path);
base::Result<AsyncConnection> open_async_ro(const std::filesystem::path& path);

// Switches the database to WAL, waiting up to 5 s for another connection that
// holds it: "database is locked (journal mode)" after that. Commits that
// grow the WAL have its pages copied into the database on a thread of the
// process's own, the WAL is cut back to wal_size_limit whenever a checkpoint
// has emptied it, and a commit that finds it past half the limit waits for
// the readers in it and empties it, so a busy run never holds hundreds of
// megabytes beside the database.
base::Result<void> ensure_wal(Connection& connection);
inline constexpr std::int64_t wal_size_limit = 64 << 20;

// A commit or rollback on an engine connection wakes the engine's writers
// waiting for the write lock, unless its thread keeps its turn: it means to
// begin its next write at once, and the waiters would otherwise take the lock
// between the two. They are woken when the keep ends, and try again every few
// milliseconds meanwhile, so a keeper holds a keep only briefly.
class KeptTurn {
public:
    KeptTurn();
    ~KeptTurn();
    KeptTurn(const KeptTurn&) = delete;
    KeptTurn& operator=(const KeptTurn&) = delete;
};

// Returns once the copies of WAL pages that commits of this process asked
// for before the call have run.
void wait_for_log_copies();

// For a clean stop: moves the whole WAL into the database and truncates the
// file, waiting up to busy_timeout for the other connections, once the
// copies asked before have run.
base::Result<void> checkpoint_for_stop(const std::filesystem::path& path);

// A clean stop is recorded once every writer has stopped, and taken
// (answered and cleared) by the next start, so a run that dies leaves none:
// what only a death can spoil is checked at a start that finds none.
base::Result<void> record_clean_stop(Connection& connection);
base::Result<bool> take_clean_stop(Connection& connection);

namespace schema {
// Runs the whole schema (idempotent), then the full-text bring-forward when the schema or text rule has changed.
base::Result<void> init(Connection& connection);
}  // namespace schema

// A stage service's connections to its database: the schema applied on a
// connection of its own first ("open database", "initialize schema" in the
// error), then a read-only and a read-write one ("open db_ro", "open db_rw").
struct ServiceConnections {
    std::shared_ptr<AsyncConnection> ro;
    std::shared_ptr<AsyncConnection> rw;
};
base::Result<ServiceConnections> open_for_service(const std::filesystem::path& path);

namespace migrations {
// Refuses a database whose `files` table lacks a column this schema needs;
// the path only appears in the message.
base::Result<void> check_schema_compatible(Connection& connection, const std::filesystem::path& path);
base::Result<std::vector<std::string>> column_names(Connection& connection, std::string_view table);
}  // namespace migrations

}  // namespace korvex::db
