#pragma once
// The application's two databases as the shell sees them: velk.db, its
// schema and the steps that bring older files forward, and read-only
// connections to the engine's korvex.db. Also the keychain that velk.db's
// "keychain:v1" markers point at.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "platform/secret_store.hpp"

namespace velk_terminal::db {

using base::sqlite::Connection;

// velk.db in the data folder, fixed for the process on first use.
std::filesystem::path get_db_path();
// Fixes the engine database's folder as the data folder; once, at start-up.
void init_data_root();
// The engine database's path; init_data_root must have run.
std::filesystem::path korvex_db_path();

namespace schema {

inline constexpr std::int32_t current_version = 10;

// What bringing a database to the current version did.
struct MigrationReport {
    std::int32_t from_version = 0;  // as read before any step; 0 for a new file
    std::int32_t to_version = current_version;
    // Step names in order ("v1_to_v2", ...), or "init" for a fresh schema.
    std::vector<std::string> applied;

    bool operator==(const MigrationReport&) const = default;
};

// Reads the stored version and brings the database to the current one. Each
// step commits its changes together with its version, so a step that fails
// leaves nothing of itself behind and the next run resumes at it. Only a
// missing or empty version table reads as version 0; any other error there
// is returned, as a file misread as new would be re-migrated.
base::Result<MigrationReport> init(Connection& connection);

base::Result<void> migrate_v1_to_v2(Connection& connection);
base::Result<void> migrate_v2_to_v3(Connection& connection);
base::Result<void> migrate_v3_to_v4(Connection& connection);
base::Result<void> migrate_v4_to_v5(Connection& connection);
base::Result<void> migrate_v5_to_v6(Connection& connection);
base::Result<void> migrate_v6_to_v7(Connection& connection);
base::Result<void> migrate_v7_to_v8(Connection& connection);
base::Result<void> migrate_v8_to_v9(Connection& connection);
base::Result<void> migrate_v9_to_v10(Connection& connection);

}  // namespace schema

using schema::MigrationReport;

// velk.db at one path: its initialisation, serialised, and the first report
// it produced. The process has one, at get_db_path(); tests make their own.
class AppDatabase {
public:
    explicit AppDatabase(std::filesystem::path path) : path_(std::move(path)) {}

    // Creates the folder, opens and brings the schema forward. Errors are the
    // texts a person sees: "Failed to open database: ...", ...
    base::Result<MigrationReport> init();
    // The first report init() produced, kept for the process's lifetime.
    std::optional<MigrationReport> first_report() const;
    // A new connection with the engine's settings; creates no tables.
    base::Result<Connection> open() const;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    mutable std::mutex lock_;  // one init at a time; guards first_
    std::optional<MigrationReport> first_;
};

// The process's velk.db.
base::Result<MigrationReport> init_database();
std::optional<MigrationReport> last_migration_report();
base::Result<Connection> open_app_db();

// A new read-only connection to korvex.db (busy timeout 5 s); fails when the
// engine's path has not been fixed yet.
base::Result<Connection> open_korvex_db_ro();

// What a row keeps in place of a secret that lives in the keychain.
inline constexpr std::string_view keychain_marker = "keychain:v1";

// The session's secret store, kept in the data folder when no Secret
// Service answers.
platform::SecretStore& keychain();

}  // namespace velk_terminal::db
