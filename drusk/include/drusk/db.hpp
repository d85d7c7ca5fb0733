#pragma once
// The vault file: one SQLite database holding the device-local header
// (vault_meta), the replicated sealed rows (vault, vault_entry, vault_history,
// vault_match_index) and the trigger-fed change log (sync_log). No column
// outside the sealed, nonce, MAC and wrapped-key columns holds credential data.
// The store opens no transaction of its own: callers that need several
// statements to land together open one on connection().

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "drusk/crypto.hpp"

namespace drusk::db {

using crypto::Bytes;
using crypto::Nonce;
using crypto::Salt;

namespace error {
enum class StoreErrorKind { sqlite, io, corrupt };

struct StoreError {
    StoreErrorKind kind = StoreErrorKind::sqlite;
    // The inner error's text (Sqlite, Io) or the fixed corruption detail.
    std::string detail;

    // "storage error: ...", "filesystem error: ...", "corrupt vault data: ..."
    std::string text() const;
    base::Error to_error() const;
    bool operator==(const StoreError&) const = default;
};

StoreError corrupt(std::string_view detail);
// A failure reported by base::sqlite, kept as its text.
StoreError sqlite(const base::Error& error);
}  // namespace error

using error::StoreError;
using error::StoreErrorKind;
template <class T>
using StoreResult = std::expected<T, StoreError>;

// The vault file's format written by this version.
inline constexpr std::uint32_t vault_format_version = 2;

class Db {
public:
    // Opens or creates the file (0600, never through a symbolic link) and
    // creates the schema on a new file.
    static StoreResult<Db> open(const std::filesystem::path& path);
    static StoreResult<Db> open_in_memory();

    base::sqlite::Connection& connection() { return connection_; }
    const std::optional<std::filesystem::path>& path() const { return path_; }

private:
    Db(base::sqlite::Connection connection, std::optional<std::filesystem::path> path)
        : connection_(std::move(connection)), path_(std::move(path)) {}

    base::sqlite::Connection connection_;
    std::optional<std::filesystem::path> path_;
};

// Sets the file's mode to 0600 without following a symbolic link.
StoreResult<void> restrict_permissions(const std::filesystem::path& path);

// The complete schema text, as a new file gets it.
std::string_view schema_sql();

namespace meta {
struct BiometricSlot {
    Bytes bio_wrapped_account_key;
    Nonce bio_wrapped_account_key_nonce{};
    std::int64_t bio_enrolled_at = 0;
    bool operator==(const BiometricSlot&) const = default;
};

struct VaultMeta {
    std::uint32_t format_version = vault_format_version;
    std::string kdf_name = "argon2id";
    Salt kdf_salt{};
    std::uint32_t kdf_m_kib = 0;
    std::uint32_t kdf_t_cost = 0;
    std::uint32_t kdf_p_lanes = 0;
    Bytes wrapped_account_key;
    Nonce wrapped_account_key_nonce{};
    std::optional<BiometricSlot> biometric;  // the three bio_ columns, all or none
    Bytes header_mac;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    // Exactly the bytes the header MAC covers (not id, header_mac or the times).
    Bytes canonical_header_bytes() const;
    // Replaces header_mac; every writer calls it after its last change.
    void seal(const crypto::AccountKey& account);
    bool operator==(const VaultMeta&) const = default;
};

StoreResult<std::optional<VaultMeta>> load(Db& db);
StoreResult<void> insert(Db& db, const VaultMeta& meta);
StoreResult<std::optional<std::uint32_t>> stored_format_version(Db& db);
// Rewrites the password slot and KDF settings of row 1, dropping the
// biometric slot: a new key-encryption key always ends biometric enrolment.
StoreResult<void> update_password_slot(Db& db, const VaultMeta& meta);
// Rewrites the biometric slot (set or emptied) of row 1.
StoreResult<void> update_biometric_slot(Db& db, const VaultMeta& meta);
}  // namespace meta

using meta::VaultMeta;

namespace vault {
struct VaultRow {
    std::string id;
    std::string name;
    Bytes wrapped_vault_key;
    Nonce wrapped_vault_key_nonce{};
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> deleted_at;
    std::int64_t revision = 0;
    std::string origin_device;
    bool operator==(const VaultRow&) const = default;
};

StoreResult<std::optional<VaultRow>> load(Db& db, std::string_view id);
StoreResult<void> insert(Db& db, const VaultRow& row);
// Insert, or replace every other column of the row with this id.
StoreResult<void> upsert(Db& db, const VaultRow& row);
}  // namespace vault

using vault::VaultRow;

namespace entry {
struct EntryRow {
    std::string id;
    std::string vault_id;
    std::string kind = "login";
    Bytes ciphertext;
    Nonce nonce{};
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> deleted_at;
    std::int64_t revision = 0;
    std::string origin_device;
    bool operator==(const EntryRow&) const = default;
};

StoreResult<std::optional<EntryRow>> get(Db& db, std::string_view id);
// Live rows of one vault, oldest created_at first.
StoreResult<std::vector<EntryRow>> list_live(Db& db, std::string_view vault_id);
StoreResult<void> insert(Db& db, const EntryRow& row);
StoreResult<void> upsert(Db& db, const EntryRow& row);
// Sets kind, ciphertext, nonce, updated_at, revision and origin_device;
// answers the number of rows changed.
StoreResult<int> update(Db& db, const EntryRow& row);
// Tombstones a live entry of the vault; answers the number of rows changed.
StoreResult<int> tombstone(Db& db, std::string_view vault_id, std::string_view id, std::int64_t now,
                           std::string_view origin_device);
}  // namespace entry

using entry::EntryRow;

namespace history {
struct HistoryRow {
    std::string id;
    std::string entry_id;
    Bytes ciphertext;
    Nonce nonce{};
    std::int64_t replaced_at = 0;
    std::string reason;
    bool operator==(const HistoryRow&) const = default;
};

StoreResult<std::vector<HistoryRow>> list_for_entry(Db& db, std::string_view entry_id);
StoreResult<std::optional<HistoryRow>> get(Db& db, std::string_view id);
StoreResult<void> insert(Db& db, const HistoryRow& row);
// True when inserted, false when a row with this id was already there.
StoreResult<bool> insert_if_absent(Db& db, const HistoryRow& row);
}  // namespace history

using history::HistoryRow;

namespace match_index {
struct MatchRow {
    Bytes domain_mac;
    Bytes exact_origin_mac;
    bool operator==(const MatchRow&) const = default;
};

enum class Query { exact_origin, domain };

StoreResult<std::vector<std::string>> find_by(Db& db, Query query, crypto::ByteView mac);
// Deletes the entry's rows, then inserts one per given row.
StoreResult<void> rewrite(Db& db, std::string_view entry_id, const std::vector<MatchRow>& rows);

// One entry's stored rows, in the store's order, with their row ids.
struct StoredRows {
    std::vector<std::int64_t> rowids;
    std::vector<MatchRow> rows;
};
using RowsByEntry = std::map<std::string, StoredRows, std::less<>>;
// Every entry's rows from one pass. The table has no index on entry_id, so
// work over many entries reads it once instead of scanning it per entry.
StoreResult<RowsByEntry> all_by_entry(Db& db);
// Deletes the old rows by row id, then inserts the entry's new rows.
StoreResult<void> replace(Db& db, std::string_view entry_id, const StoredRows& old_rows,
                          const std::vector<MatchRow>& rows);
}  // namespace match_index

namespace sync_log {
struct Dirty {
    std::string table_name;
    std::string row_key;
    bool operator==(const Dirty&) const = default;
};

StoreResult<std::int64_t> high_water(Db& db);
// Distinct changed rows with lower < seq <= upper, by table_name, row_key.
StoreResult<std::vector<Dirty>> dirty_between(Db& db, std::int64_t lower, std::int64_t upper);
// The entry's MAC pairs in byte order, identical on every device.
StoreResult<std::vector<match_index::MatchRow>> match_rows(Db& db, std::string_view entry_id);
}  // namespace sync_log

}  // namespace drusk::db
