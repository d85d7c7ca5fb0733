/*
 * Stores an encrypted vault in SQLite: it opens or creates the database, installs the schema, and
 * reads and writes the header, vaults, entries, history, match index and change log. Reads go
 * through column lists and tuples whose positions must agree, and the header, vault, entry and
 * history tuples then pass through decoders that check nonce lengths and turn bad stored data into
 * corrupt errors. Writes bind their values to numbered parameters, and triggers in the schema
 * record most row changes in sync_log, so the write functions never log by themselves. The
 * sync_log functions read those records back as ranges of sequence numbers. The row functions open
 * no transaction, so several calls that must succeed or fail together need one around them.
 */
#include "drusk/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <tuple>

#include "base/encoding.hpp"
#include "base/fs.hpp"

namespace drusk::db {
namespace {

// journal_mode and foreign_keys are set on the connection before this runs:
// WAL cannot be switched on inside the transaction that creates the tables.
constexpr std::string_view schema = R"sql(
CREATE TABLE vault_meta (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    format_version INTEGER NOT NULL,
    kdf_name TEXT NOT NULL,
    kdf_salt BLOB NOT NULL,
    kdf_m_kib INTEGER NOT NULL,
    kdf_t_cost INTEGER NOT NULL,
    kdf_p_lanes INTEGER NOT NULL,
    wrapped_account_key BLOB NOT NULL,
    wrapped_account_key_nonce BLOB NOT NULL,
    bio_wrapped_account_key BLOB,
    bio_wrapped_account_key_nonce BLOB,
    bio_enrolled_at INTEGER,
    header_mac BLOB NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE vault (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    wrapped_vault_key BLOB NOT NULL,
    wrapped_vault_key_nonce BLOB NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    deleted_at INTEGER,
    revision INTEGER NOT NULL DEFAULT 0,
    origin_device TEXT NOT NULL
);
CREATE TABLE vault_entry (
    id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL REFERENCES vault(id),
    kind TEXT NOT NULL,
    ciphertext BLOB NOT NULL,
    nonce BLOB NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    deleted_at INTEGER,
    revision INTEGER NOT NULL DEFAULT 0,
    origin_device TEXT NOT NULL
);
CREATE INDEX idx_entry_vault ON vault_entry(vault_id);
CREATE INDEX idx_entry_updated ON vault_entry(updated_at);
CREATE TABLE vault_match_index (
    entry_id TEXT NOT NULL REFERENCES vault_entry(id) ON DELETE CASCADE,
    domain_mac BLOB NOT NULL,
    exact_origin_mac BLOB NOT NULL
);
CREATE INDEX idx_match_domain ON vault_match_index(domain_mac);
CREATE INDEX idx_match_exact ON vault_match_index(exact_origin_mac);
CREATE TABLE vault_history (
    id TEXT PRIMARY KEY,
    entry_id TEXT NOT NULL REFERENCES vault_entry(id) ON DELETE CASCADE,
    ciphertext BLOB NOT NULL,
    nonce BLOB NOT NULL,
    replaced_at INTEGER NOT NULL,
    reason TEXT NOT NULL
);
CREATE INDEX idx_history_entry ON vault_history(entry_id);
CREATE TABLE sync_log (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    table_name TEXT NOT NULL,
    row_key TEXT NOT NULL
);
CREATE INDEX idx_sync_log_seq ON sync_log(seq);
CREATE TRIGGER trg_sync_vault_insert AFTER INSERT ON vault BEGIN
    INSERT INTO sync_log (table_name, row_key) VALUES ('vault', NEW.id);
END;
CREATE TRIGGER trg_sync_vault_update AFTER UPDATE ON vault BEGIN
    INSERT INTO sync_log (table_name, row_key) VALUES ('vault', NEW.id);
END;
CREATE TRIGGER trg_sync_entry_insert AFTER INSERT ON vault_entry BEGIN
    INSERT INTO sync_log (table_name, row_key) VALUES ('vault_entry', NEW.id);
END;
CREATE TRIGGER trg_sync_entry_update AFTER UPDATE ON vault_entry BEGIN
    INSERT INTO sync_log (table_name, row_key) VALUES ('vault_entry', NEW.id);
END;
CREATE TRIGGER trg_sync_history_insert AFTER INSERT ON vault_history BEGIN
    INSERT INTO sync_log (table_name, row_key) VALUES ('vault_history', NEW.id);
END;
CREATE TRIGGER trg_sync_match_insert AFTER INSERT ON vault_match_index BEGIN
    INSERT INTO sync_log (table_name, row_key) VALUES ('vault_match_index', NEW.entry_id);
END;
CREATE TRIGGER trg_sync_match_delete AFTER DELETE ON vault_match_index BEGIN
    INSERT INTO sync_log (table_name, row_key) VALUES ('vault_match_index', OLD.entry_id);
END;
)sql";

// Moves a base result into the store's error type, so a failed call always surfaces as
// StoreErrorKind::sqlite. Use it only on results of database calls, or the kind would mislead.
template <class T>
StoreResult<T> lift(base::Result<T> result) {
    if (!result) return std::unexpected(error::sqlite(result.error()));
    // The branch must be resolved at compile time: a void result has no value to move out, so the
    // other return would not compile for it.
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// A write whose row count the caller does not need.
StoreResult<void> lift_written(base::Result<int> changed) {
    if (!changed) return std::unexpected(error::sqlite(changed.error()));
    return {};
}

// Call this only after the result has tested false. Reading error() from an expected that holds a
// value is undefined behaviour.
template <class T>
std::unexpected<StoreError> sqlite_failed(const base::Result<T>& result) {
    return std::unexpected(error::sqlite(result.error()));
}

// Copies a blob into a fixed-size array, or names the corruption.
template <std::size_t N>
StoreResult<std::array<std::uint8_t, N>> fixed(const Bytes& bytes, std::string_view detail) {
    // The length test comes before the copy because std::copy has no bound of its own. A longer
    // blob would run past the array, and a shorter one would leave zero bytes at the end that look
    // like real data.
    if (bytes.size() != N) return std::unexpected(error::corrupt(detail));
    std::array<std::uint8_t, N> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// SQLite integers are signed 64-bit, so the range is checked before narrowing. Without it a stored
// -1 would become 4294967295 and 4294967296 would become 0. The column name is used as the detail
// of the corrupt error.
StoreResult<std::uint32_t> u32_column(std::int64_t value, std::string_view column) {
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(error::corrupt(column));
    }
    return static_cast<std::uint32_t>(value);
}

// Appends four bytes, least significant first, whatever the byte order of the machine. For example
// 258, which is 0x0102, becomes 2, 1, 0, 0.
void put_u32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_i64(Bytes& out, std::int64_t value) {
    // The cast keeps the two's complement bits, so negative values have a fixed encoding too: -2
    // becomes 0xFE followed by seven 0xFF bytes.
    const auto bits = static_cast<std::uint64_t>(value);
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

void put_bytes(Bytes& out, crypto::ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Length-prefixed, as every variable field of the canonical header is.
void put_sized(Bytes& out, crypto::ByteView bytes) {
    // The length keeps neighbouring fields apart. Without it "ab" then "c" and "a" then "bc" would
    // give the same bytes; with it the first pair starts 2, 0, 0, 0 and the second 1, 0, 0, 0.
    put_u32(out, static_cast<std::uint32_t>(bytes.size()));
    put_bytes(out, bytes);
}

// Brings a fresh or existing connection to the expected schema. Both Db::open and
// Db::open_in_memory run it before a Db exists, so every Db they return has passed through here.
StoreResult<void> prepare(base::sqlite::Connection& connection) {
    if (auto wal = base::sqlite::ensure_wal(connection); !wal) return sqlite_failed(wal);
    // The presence of vault_meta stands for the whole schema. That holds because the tables,
    // indexes and triggers are created in one transaction, so this table cannot be there without
    // the others.
    auto count = connection.query_row<std::int64_t>(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'vault_meta'");
    if (!count) return sqlite_failed(count);
    // The first dereference takes the row out of the result and the second the number out of the
    // optional row.
    if (**count != 0) {
        // Some earlier builds added an index of their own; without it the file
        // has exactly the schema again and verifies.
        return lift(connection.execute_batch("DROP INDEX IF EXISTS idx_match_entry"));
    }
    // One transaction: a crash part-way leaves no half schema that a later
    // open would take for a finished one.
    auto transaction = connection.begin_immediate();
    // An immediate transaction takes the write lock at the start, not at the first CREATE, so
    // contention with another writer shows up here before any work is done.
    if (!transaction) return sqlite_failed(transaction);
    if (auto created = connection.execute_batch(schema); !created) return sqlite_failed(created);
    return lift(transaction->commit());
}

// SQLite leaves foreign key enforcement off unless a connection asks for it. Without foreign_keys
// the REFERENCES clauses would not be checked, and deleting an entry would not cascade to its
// history and match rows. With create set, opening a path that does not exist starts a new
// database.
base::sqlite::OpenOptions open_options() {
    return base::sqlite::OpenOptions{
        .read_only = false, .create = true, .busy_timeout = {}, .foreign_keys = true, .no_follow = true};
}

// The errno value arrives as an argument, so it is captured before the string building in here can
// overwrite it.
StoreError io_error(std::string_view what, const std::filesystem::path& path, int err) {
    return StoreError{StoreErrorKind::io, base::errno_error(what, path.string(), err).message};
}

// Fails if the last component of the path is a symbolic link. lstat is used because stat would
// follow the link and report on its target.
StoreResult<void> refuse_link(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        // A missing file is not an error, since the open that follows may create it.
        if (errno == ENOENT) return {};
        return std::unexpected(io_error("lstat", path, errno));
    }
    // ELOOP is what open itself reports for a link under O_NOFOLLOW, so both ways of meeting a
    // link give the same error.
    if (S_ISLNK(info.st_mode)) return std::unexpected(io_error("open", path, ELOOP));
    return {};
}

// The order here is shared by MetaTuple, the bindings in decode_meta and the parameters of
// meta::insert, and a change must reach all of them. Several neighbours have the same type, such
// as the wrapped key and its nonce, so swapping them would still compile.
constexpr std::string_view meta_columns =
    "format_version, kdf_name, kdf_salt, kdf_m_kib, kdf_t_cost, kdf_p_lanes, wrapped_account_key, "
    "wrapped_account_key_nonce, bio_wrapped_account_key, bio_wrapped_account_key_nonce, bio_enrolled_at, "
    "header_mac, created_at, updated_at";

using MetaTuple = std::tuple<std::int64_t, std::string, Bytes, std::int64_t, std::int64_t, std::int64_t, Bytes, Bytes,
                             std::optional<Bytes>, std::optional<Bytes>, std::optional<std::int64_t>, Bytes,
                             std::int64_t, std::int64_t>;

// The three biometric columns are nullable one by one in the schema, so the rule that they are set
// together or not at all is enforced here.
StoreResult<std::optional<meta::BiometricSlot>> decode_biometric(const std::optional<Bytes>& wrapped,
                                                                 const std::optional<Bytes>& nonce,
                                                                 const std::optional<std::int64_t>& enrolled_at) {
    // Counts the columns that are set: 0 means no slot and 3 a full one. A wrapped key and nonce
    // without an enrolment time count 2 and are reported as corrupt.
    const int present = int{wrapped.has_value()} + int{nonce.has_value()} + int{enrolled_at.has_value()};
    if (present == 0) return std::optional<meta::BiometricSlot>();
    if (present != 3) return std::unexpected(error::corrupt("biometric slot partially present"));
    auto slot_nonce = fixed<crypto::nonce_len>(*nonce, "bio nonce length");
    if (!slot_nonce) return std::unexpected(slot_nonce.error());
    return std::optional(meta::BiometricSlot{*wrapped, *slot_nonce, *enrolled_at});
}

// The checks run in a fixed order; the first failing one is reported.
StoreResult<VaultMeta> decode_meta(MetaTuple row) {
    // These are references into the by-value row, which is why the strings and blobs can be moved
    // out at the end without copying.
    auto& [format_version, kdf_name, kdf_salt, m_kib, t_cost, p_lanes, wrapped, wrapped_nonce, bio_wrapped, bio_nonce,
           bio_enrolled_at, header_mac, created_at, updated_at] = row;
    auto salt = fixed<crypto::salt_len>(kdf_salt, "kdf_salt length");
    if (!salt) return std::unexpected(salt.error());
    auto nonce = fixed<crypto::nonce_len>(wrapped_nonce, "wrapped_account_key_nonce length");
    if (!nonce) return std::unexpected(nonce.error());
    auto biometric = decode_biometric(bio_wrapped, bio_nonce, bio_enrolled_at);
    if (!biometric) return std::unexpected(biometric.error());
    auto version = u32_column(format_version, "format_version");
    if (!version) return std::unexpected(version.error());
    auto memory = u32_column(m_kib, "kdf_m_kib");
    if (!memory) return std::unexpected(memory.error());
    auto passes = u32_column(t_cost, "kdf_t_cost");
    if (!passes) return std::unexpected(passes.error());
    auto lanes = u32_column(p_lanes, "kdf_p_lanes");
    if (!lanes) return std::unexpected(lanes.error());
    // The initialisers are positional, and memory, passes and lanes share one type, so their order
    // must follow the struct and the compiler will not catch a swap. Timestamps are passed on as
    // stored, with no range check.
    return VaultMeta{*version,
                     std::move(kdf_name),
                     *salt,
                     *memory,
                     *passes,
                     *lanes,
                     std::move(wrapped),
                     *nonce,
                     std::move(*biometric),
                     std::move(header_mac),
                     created_at,
                     updated_at};
}

// VaultTuple and the bindings in decode_vault repeat this order, and the query reads columns by
// position. Add or move a column in all three together.
constexpr std::string_view vault_columns =
    "id, name, wrapped_vault_key, wrapped_vault_key_nonce, created_at, updated_at, deleted_at, revision, "
    "origin_device";

using VaultTuple = std::tuple<std::string, std::string, Bytes, Bytes, std::int64_t, std::int64_t,
                              std::optional<std::int64_t>, std::int64_t, std::string>;

// The only check made here is the nonce length. Names, times and revision are handed on as stored.
StoreResult<VaultRow> decode_vault(VaultTuple row) {
    auto& [id, name, wrapped, wrapped_nonce, created_at, updated_at, deleted_at, revision, origin] = row;
    auto nonce = fixed<crypto::nonce_len>(wrapped_nonce, "vault key nonce length");
    if (!nonce) return std::unexpected(nonce.error());
    return VaultRow{std::move(id), std::move(name), std::move(wrapped), *nonce,           created_at,
                    updated_at,    deleted_at,      revision,           std::move(origin)};
}

// Same contract as the vault columns: EntryTuple and decode_entry follow this order. The
// ciphertext and the raw nonce are both blobs, so exchanging them would show up only at run time,
// as a length error.
constexpr std::string_view entry_columns =
    "id, vault_id, kind, ciphertext, nonce, created_at, updated_at, deleted_at, revision, origin_device";

using EntryTuple = std::tuple<std::string, std::string, std::string, Bytes, Bytes, std::int64_t, std::int64_t,
                              std::optional<std::int64_t>, std::int64_t, std::string>;

StoreResult<EntryRow> decode_entry(EntryTuple row) {
    auto& [id, vault_id, kind, ciphertext, raw_nonce, created_at, updated_at, deleted_at, revision, origin] = row;
    auto nonce = fixed<crypto::nonce_len>(raw_nonce, "entry nonce length");
    if (!nonce) return std::unexpected(nonce.error());
    return EntryRow{std::move(id), std::move(vault_id), std::move(kind), std::move(ciphertext), *nonce, created_at,
                    updated_at,    deleted_at,          revision,        std::move(origin)};
}

constexpr std::string_view history_columns = "id, entry_id, ciphertext, nonce, replaced_at, reason";

using HistoryTuple = std::tuple<std::string, std::string, Bytes, Bytes, std::int64_t, std::string>;

// Like the other row decoders, takes its tuple by value so that the ciphertext can be moved, not
// copied, into the result.
StoreResult<HistoryRow> decode_history(HistoryTuple row) {
    auto& [id, entry_id, ciphertext, raw_nonce, replaced_at, reason] = row;
    auto nonce = fixed<crypto::nonce_len>(raw_nonce, "history nonce length");
    if (!nonce) return std::unexpected(nonce.error());
    return HistoryRow{std::move(id), std::move(entry_id), std::move(ciphertext),
                      *nonce,        replaced_at,         std::move(reason)};
}

// Runs a query of the tuple's columns and decodes each row.
template <class Tuple, class Decode, class... Args>
auto query_decoded(Db& db, const std::string& sql, Decode decode, const Args&... args)
    -> StoreResult<std::vector<typename std::invoke_result_t<Decode, Tuple>::value_type>> {
    using Row = typename std::invoke_result_t<Decode, Tuple>::value_type;
    // query_all wants the column types as separate template arguments, but they arrive packed in a
    // tuple. Passing a type_identity lets the lambda deduce Ts from Tuple without building a
    // tuple.
    auto rows = [&]<class... Ts>(std::type_identity<std::tuple<Ts...>>) {
        return db.connection().query_all<Ts...>(sql, args...);
    }(std::type_identity<Tuple>{});
    if (!rows) return sqlite_failed(rows);
    // All raw rows are already in memory at this point. One row that fails to decode fails the
    // whole call, so callers never get a partial list that looks complete.
    std::vector<Row> out;
    out.reserve(rows->size());
    for (auto& raw : *rows) {
        auto decoded = decode(std::move(raw));
        if (!decoded) return std::unexpected(decoded.error());
        out.push_back(std::move(*decoded));
    }
    return out;
}

// Turns a list into an optional: no rows is a success holding nullopt, and a query error stays an
// error. Rows after the first are dropped, which loses nothing for the callers here because they
// select by primary key.
template <class T>
StoreResult<std::optional<T>> first(StoreResult<std::vector<T>> rows) {
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<T>();
    return std::optional<T>(std::move(rows->front()));
}

// Pieces are joined as plain SQL text, so pass only constant fragments. Values belong in the
// numbered parameters.
std::string select_from(std::string_view columns, std::string_view rest) {
    return "SELECT " + std::string(columns) + " " + std::string(rest);
}

// This helper and the two after it test the same optional, so the three biometric columns are
// written as NULL together or filled together, which is what decode_biometric demands.
std::optional<Bytes> bio_wrapped(const VaultMeta& meta) {
    if (!meta.biometric) return std::nullopt;
    return meta.biometric->bio_wrapped_account_key;
}

std::optional<Bytes> bio_nonce(const VaultMeta& meta) {
    if (!meta.biometric) return std::nullopt;
    const auto& nonce = meta.biometric->bio_wrapped_account_key_nonce;
    return Bytes(nonce.begin(), nonce.end());
}

std::optional<std::int64_t> bio_enrolled_at(const VaultMeta& meta) {
    if (!meta.biometric) return std::nullopt;
    return meta.biometric->bio_enrolled_at;
}

// An UPDATE that matches nothing is a success in SQL, so the count has to be looked at. The schema
// allows only id 1 in vault_meta, so the count is 0 or 1, and 0 means that no header was ever
// inserted.
StoreResult<void> expect_one_row(StoreResult<int> changed) {
    if (!changed) return std::unexpected(changed.error());
    if (*changed != 1) return std::unexpected(StoreError{StoreErrorKind::sqlite, "the vault header row is missing"});
    return {};
}

}  // namespace

// ---- errors ----

namespace error {
std::string StoreError::text() const {
    switch (kind) {
        case StoreErrorKind::sqlite: return "storage error: " + detail;
        case StoreErrorKind::io: return "filesystem error: " + detail;
        case StoreErrorKind::corrupt: return "corrupt vault data: " + detail;
    }
    // Reached only if kind holds a value outside the three cases; the function still has to return
    // something then.
    return detail;
}

// Corrupt data has no kind of its own on the base side and becomes internal. The prefix added by
// text() is what still tells it apart after the conversion.
base::Error StoreError::to_error() const {
    const auto error_kind = kind == StoreErrorKind::io       ? base::ErrorKind::io
                            : kind == StoreErrorKind::sqlite ? base::ErrorKind::database
                                                             : base::ErrorKind::internal;
    return base::Error{error_kind, text()};
}

StoreError corrupt(std::string_view detail) { return StoreError{StoreErrorKind::corrupt, std::string(detail)}; }
StoreError sqlite(const base::Error& error) { return StoreError{StoreErrorKind::sqlite, error.message}; }
}  // namespace error

// ---- connection ----

StoreResult<Db> Db::open(const std::filesystem::path& path) {
    // The link test comes before the connection is opened, because opening can create the file and
    // prepare can write to it.
    if (auto link = refuse_link(path); !link) return std::unexpected(link.error());
    auto connection = base::sqlite::Connection::open(path, open_options());
    if (!connection) return sqlite_failed(connection);
    if (auto prepared = prepare(*connection); !prepared) return std::unexpected(prepared.error());
    if (auto restricted = restrict_permissions(path); !restricted) return std::unexpected(restricted.error());
    return Db(std::move(*connection), path);
}

// There is no file here, so the link test and the permission change are left out and the Db
// carries no path.
StoreResult<Db> Db::open_in_memory() {
    auto connection = base::sqlite::Connection::open_in_memory(open_options());
    if (!connection) return sqlite_failed(connection);
    if (auto prepared = prepare(*connection); !prepared) return std::unexpected(prepared.error());
    return Db(std::move(*connection), std::nullopt);
}

// Sets the file to read and write for its owner alone (0600). The mode is changed through the
// descriptor, so it applies to the file that was opened even if the path is pointed elsewhere in
// between, and O_NOFOLLOW makes the open fail on a link.
StoreResult<void> restrict_permissions(const std::filesystem::path& path) {
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(io_error("open", path, errno));
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) return std::unexpected(io_error("chmod", path, errno));
    return {};
}

// Returns the same text that prepare executes, as a view of static storage that stays valid for
// the whole run.
std::string_view schema_sql() { return schema; }

// ---- header ----

namespace meta {
// Builds the exact bytes that seal computes the MAC over. Order, widths and prefix are therefore a
// stored format: changing any of them makes the MACs of existing headers stop matching. The two
// timestamps of the header and header_mac itself are not part of it.
Bytes VaultMeta::canonical_header_bytes() const {
    Bytes out;
    put_bytes(out, base::byte_span(crypto::labels::header_bytes_prefix));
    put_u32(out, format_version);
    put_sized(out, base::byte_span(kdf_name));
    put_sized(out, kdf_salt);
    put_u32(out, kdf_m_kib);
    put_u32(out, kdf_t_cost);
    put_u32(out, kdf_p_lanes);
    // The nonce comes before its wrapped key in both slots.
    put_sized(out, wrapped_account_key_nonce);
    put_sized(out, wrapped_account_key);
    // The presence byte makes a header without a biometric slot differ from one with it, so adding
    // or removing the slot changes the MAC.
    out.push_back(biometric ? 1 : 0);
    if (biometric) {
        put_sized(out, biometric->bio_wrapped_account_key_nonce);
        put_sized(out, biometric->bio_wrapped_account_key);
        put_i64(out, biometric->bio_enrolled_at);
    }
    return out;
}

// Call this last, after every field covered by canonical_header_bytes has its final value. A later
// change to one of them leaves header_mac describing the old header until seal runs again.
void VaultMeta::seal(const crypto::AccountKey& account) {
    const crypto::Mac mac = crypto::header::mac(account, canonical_header_bytes());
    header_mac.assign(mac.begin(), mac.end());
}

StoreResult<std::optional<VaultMeta>> load(Db& db) {
    return first(query_decoded<MetaTuple>(db, select_from(meta_columns, "FROM vault_meta WHERE id = 1"), decode_meta));
}

// The row id is the literal 1, so a second insert hits the primary key and fails and cannot
// replace an existing header. The fourteen parameters follow meta_columns one for one.
StoreResult<void> insert(Db& db, const VaultMeta& meta) {
    const Bytes salt(meta.kdf_salt.begin(), meta.kdf_salt.end());
    const Bytes nonce(meta.wrapped_account_key_nonce.begin(), meta.wrapped_account_key_nonce.end());
    return lift_written(
        db.connection().execute("INSERT INTO vault_meta (id, " + std::string(meta_columns) +
                                    ") VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
                                meta.format_version, meta.kdf_name, salt, meta.kdf_m_kib, meta.kdf_t_cost,
                                meta.kdf_p_lanes, meta.wrapped_account_key, nonce, bio_wrapped(meta), bio_nonce(meta),
                                bio_enrolled_at(meta), meta.header_mac, meta.created_at, meta.updated_at));
}

// Reads one column and skips decode_meta, so the version can be learned even when other header
// columns would not decode. An empty table gives nullopt, which differs from an out-of-range
// version, reported as corrupt.
StoreResult<std::optional<std::uint32_t>> stored_format_version(Db& db) {
    auto stored = db.connection().query_row<std::int64_t>("SELECT format_version FROM vault_meta WHERE id = 1");
    if (!stored) return sqlite_failed(stored);
    if (!*stored) return std::optional<std::uint32_t>();
    auto version = u32_column(**stored, "format_version");
    if (!version) return std::unexpected(version.error());
    return std::optional(*version);
}

// Writes the password slot and clears the biometric one in the same statement. The caller must
// have emptied meta.biometric before sealing; otherwise the stored MAC covers a slot that the row
// no longer has. format_version is not written, so it must equal the stored value for the same
// reason.
StoreResult<void> update_password_slot(Db& db, const VaultMeta& meta) {
    const Bytes salt(meta.kdf_salt.begin(), meta.kdf_salt.end());
    const Bytes nonce(meta.wrapped_account_key_nonce.begin(), meta.wrapped_account_key_nonce.end());
    return expect_one_row(lift(db.connection().execute(
        "UPDATE vault_meta SET kdf_name = ?1, kdf_salt = ?2, kdf_m_kib = ?3, kdf_t_cost = ?4, kdf_p_lanes = ?5, "
        "wrapped_account_key = ?6, wrapped_account_key_nonce = ?7, bio_wrapped_account_key = NULL, "
        "bio_wrapped_account_key_nonce = NULL, bio_enrolled_at = NULL, header_mac = ?8, updated_at = ?9 "
        "WHERE id = 1",
        meta.kdf_name, salt, meta.kdf_m_kib, meta.kdf_t_cost, meta.kdf_p_lanes, meta.wrapped_account_key, nonce,
        meta.header_mac, meta.updated_at)));
}

// Writes the biometric columns, or sets all three to NULL when meta has no slot. The MAC covers
// the whole header, so the fields not written here must still match the stored row when meta is
// sealed.
StoreResult<void> update_biometric_slot(Db& db, const VaultMeta& meta) {
    return expect_one_row(lift(db.connection().execute(
        "UPDATE vault_meta SET bio_wrapped_account_key = ?1, bio_wrapped_account_key_nonce = ?2, "
        "bio_enrolled_at = ?3, header_mac = ?4, updated_at = ?5 WHERE id = 1",
        bio_wrapped(meta), bio_nonce(meta), bio_enrolled_at(meta), meta.header_mac, meta.updated_at)));
}
}  // namespace meta

// ---- vaults ----

namespace vault {
namespace {
constexpr std::string_view insert_sql =
    "INSERT INTO vault (id, name, wrapped_vault_key, wrapped_vault_key_nonce, created_at, updated_at, deleted_at, "
    "revision, origin_device) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// The tail lets insert and upsert share one column list and one set of bindings. It may refer to
// excluded values but must not add parameters, since exactly nine are bound.
StoreResult<void> write(Db& db, const VaultRow& row, std::string_view tail) {
    const Bytes nonce(row.wrapped_vault_key_nonce.begin(), row.wrapped_vault_key_nonce.end());
    return lift_written(db.connection().execute(std::string(insert_sql) + std::string(tail), row.id, row.name,
                                                row.wrapped_vault_key, nonce, row.created_at, row.updated_at,
                                                row.deleted_at, row.revision, row.origin_device));
}
}  // namespace

StoreResult<std::optional<VaultRow>> load(Db& db, std::string_view id) {
    return first(
        query_decoded<VaultTuple>(db, select_from(vault_columns, "FROM vault WHERE id = ?1"), decode_vault, id));
}

StoreResult<void> insert(Db& db, const VaultRow& row) { return write(db, row, ""); }

// Overwrites every column of an existing vault, including created_at, and does not compare
// revisions: an incoming revision 3 replaces a stored 5. Deciding which side wins has to happen
// before the call. The overwrite fires the update trigger, so it is logged as well.
StoreResult<void> upsert(Db& db, const VaultRow& row) {
    return write(db, row,
                 " ON CONFLICT(id) DO UPDATE SET name = excluded.name, wrapped_vault_key = excluded.wrapped_vault_key, "
                 "wrapped_vault_key_nonce = excluded.wrapped_vault_key_nonce, created_at = excluded.created_at, "
                 "updated_at = excluded.updated_at, deleted_at = excluded.deleted_at, revision = excluded.revision, "
                 "origin_device = excluded.origin_device");
}
}  // namespace vault

// ---- entries ----

namespace entry {
namespace {
constexpr std::string_view insert_sql =
    "INSERT INTO vault_entry (id, vault_id, kind, ciphertext, nonce, created_at, updated_at, deleted_at, revision, "
    "origin_device) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// Binds exactly ten values, so a tail must not bring parameters of its own. The insert needs an
// existing vault_id, because foreign keys are enforced.
StoreResult<void> write(Db& db, const EntryRow& row, std::string_view tail) {
    const Bytes nonce(row.nonce.begin(), row.nonce.end());
    return lift_written(db.connection().execute(std::string(insert_sql) + std::string(tail), row.id, row.vault_id,
                                                row.kind, row.ciphertext, nonce, row.created_at, row.updated_at,
                                                row.deleted_at, row.revision, row.origin_device));
}
}  // namespace

StoreResult<std::optional<EntryRow>> get(Db& db, std::string_view id) {
    return first(
        query_decoded<EntryTuple>(db, select_from(entry_columns, "FROM vault_entry WHERE id = ?1"), decode_entry, id));
}

// Leaves out tombstoned entries, while get still returns them with deleted_at set. Entries with
// the same created_at come in no defined order.
StoreResult<std::vector<EntryRow>> list_live(Db& db, std::string_view vault_id) {
    return query_decoded<EntryTuple>(
        db,
        select_from(entry_columns, "FROM vault_entry WHERE vault_id = ?1 AND deleted_at IS NULL ORDER BY created_at"),
        decode_entry, vault_id);
}

StoreResult<void> insert(Db& db, const EntryRow& row) { return write(db, row, ""); }

// Updates the row in place on a conflict. INSERT OR REPLACE would delete the old row first, and
// the cascade would take its history and match rows with it.
StoreResult<void> upsert(Db& db, const EntryRow& row) {
    return write(db, row,
                 " ON CONFLICT(id) DO UPDATE SET vault_id = excluded.vault_id, kind = excluded.kind, "
                 "ciphertext = excluded.ciphertext, nonce = excluded.nonce, created_at = excluded.created_at, "
                 "updated_at = excluded.updated_at, deleted_at = excluded.deleted_at, revision = excluded.revision, "
                 "origin_device = excluded.origin_device");
}

// Returns the number of rows changed, so 0 means the id is unknown. vault_id, created_at and
// deleted_at are not touched: a tombstoned entry can be updated and stays tombstoned. The revision
// is stored as given, not incremented.
StoreResult<int> update(Db& db, const EntryRow& row) {
    const Bytes nonce(row.nonce.begin(), row.nonce.end());
    return lift(db.connection().execute(
        "UPDATE vault_entry SET kind = ?1, ciphertext = ?2, nonce = ?3, updated_at = ?4, revision = ?5, "
        "origin_device = ?6 WHERE id = ?7",
        row.kind, row.ciphertext, nonce, row.updated_at, row.revision, row.origin_device, row.id));
}

// Marks an entry as deleted but keeps the row, so the cascades do not run and the deletion itself
// gets logged for sync. The test on deleted_at makes a repeat harmless: a live entry at revision 4
// goes to 5 and returns 1, and a second call returns 0 and keeps the first deletion time.
StoreResult<int> tombstone(Db& db, std::string_view vault_id, std::string_view id, std::int64_t now,
                           std::string_view origin_device) {
    return lift(db.connection().execute(
        "UPDATE vault_entry SET deleted_at = ?1, updated_at = ?1, revision = revision + 1, origin_device = ?2 "
        "WHERE id = ?3 AND vault_id = ?4 AND deleted_at IS NULL",
        now, origin_device, id, vault_id));
}
}  // namespace entry

// ---- history ----

namespace history {
namespace {
// The verb selects what happens on a duplicate id and is placed in the SQL as it is, so it has to
// be a constant. The row count is returned because insert_if_absent needs it.
StoreResult<int> write(Db& db, const HistoryRow& row, std::string_view verb) {
    const Bytes nonce(row.nonce.begin(), row.nonce.end());
    return lift(db.connection().execute(std::string(verb) +
                                            " INTO vault_history (id, entry_id, ciphertext, nonce, replaced_at, "
                                            "reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                        row.id, row.entry_id, row.ciphertext, nonce, row.replaced_at, row.reason));
}
}  // namespace

StoreResult<std::vector<HistoryRow>> list_for_entry(Db& db, std::string_view entry_id) {
    return query_decoded<HistoryTuple>(
        db, select_from(history_columns, "FROM vault_history WHERE entry_id = ?1 ORDER BY replaced_at"), decode_history,
        entry_id);
}

StoreResult<std::optional<HistoryRow>> get(Db& db, std::string_view id) {
    return first(query_decoded<HistoryTuple>(db, select_from(history_columns, "FROM vault_history WHERE id = ?1"),
                                             decode_history, id));
}

StoreResult<void> insert(Db& db, const HistoryRow& row) {
    auto written = write(db, row, "INSERT");
    if (!written) return std::unexpected(written.error());
    return {};
}

// True means the row was added, false that it was skipped, normally because the id exists; the
// stored row is then kept even if its content differs, and nothing is logged. OR IGNORE does not
// cover foreign keys, so an unknown entry_id is still an error.
StoreResult<bool> insert_if_absent(Db& db, const HistoryRow& row) {
    auto written = write(db, row, "INSERT OR IGNORE");
    if (!written) return std::unexpected(written.error());
    return *written == 1;
}
}  // namespace history

// ---- match index ----

namespace match_index {
// Each of the two columns has its own index. An entry can have several rows with the same MAC, for
// example two origins under one domain, so its id may appear more than once. Tombstoned entries
// are not filtered out here.
StoreResult<std::vector<std::string>> find_by(Db& db, Query query, crypto::ByteView mac) {
    const std::string_view sql = query == Query::exact_origin
                                     ? "SELECT entry_id FROM vault_match_index WHERE exact_origin_mac = ?1"
                                     : "SELECT entry_id FROM vault_match_index WHERE domain_mac = ?1";
    return lift(db.connection().query_all<std::string>(sql, mac));
}

namespace {
StoreResult<void> insert_rows(Db& db, std::string_view entry_id, const std::vector<MatchRow>& rows) {
    // Stops at the first failure and leaves the rows added before it to the surrounding
    // transaction. An empty list is valid and adds nothing.
    for (const MatchRow& row : rows) {
        auto added = db.connection().execute(
            "INSERT INTO vault_match_index (entry_id, domain_mac, exact_origin_mac) VALUES (?1, ?2, ?3)", entry_id,
            row.domain_mac, row.exact_origin_mac);
        if (!added) return sqlite_failed(added);
    }
    return {};
}
}  // namespace

// Replaces an entry's rows without knowing the old ones. No index in the schema covers entry_id in
// this table, so the DELETE scans all of it; for many entries in a row, all_by_entry followed by
// replace avoids a scan per entry.
StoreResult<void> rewrite(Db& db, std::string_view entry_id, const std::vector<MatchRow>& rows) {
    if (auto removed = db.connection().execute("DELETE FROM vault_match_index WHERE entry_id = ?1", entry_id);
        !removed) {
        return sqlite_failed(removed);
    }
    return insert_rows(db, entry_id, rows);
}

StoreResult<RowsByEntry> all_by_entry(Db& db) {
    auto rows = db.connection().query_all<std::int64_t, std::string, Bytes, Bytes>(
        "SELECT rowid, entry_id, domain_mac, exact_origin_mac FROM vault_match_index "
        "ORDER BY entry_id, domain_mac, exact_origin_mac");
    if (!rows) return sqlite_failed(rows);
    RowsByEntry out;
    for (auto& [rowid, entry_id, domain, exact] : *rows) {
        // The first row of an entry creates its slot. Entries without match rows do not appear in
        // the result, so a missing key means an empty set.
        StoredRows& stored = out[std::move(entry_id)];
        // The two vectors grow in step: rowids[i] belongs to rows[i]. The table has no integer
        // primary key, so VACUUM may renumber these ids; use them soon after reading and do not
        // store them.
        stored.rowids.push_back(rowid);
        stored.rows.push_back(MatchRow{std::move(domain), std::move(exact)});
    }
    return out;
}

// Does the work of rewrite but finds the old rows by rowid, which is a direct lookup. old_rows
// must be current: a row added after it was read would survive the replacement, and an empty
// old_rows makes this a plain insert.
StoreResult<void> replace(Db& db, std::string_view entry_id, const StoredRows& old_rows,
                          const std::vector<MatchRow>& rows) {
    for (const std::int64_t rowid : old_rows.rowids) {
        if (auto removed = db.connection().execute("DELETE FROM vault_match_index WHERE rowid = ?1", rowid); !removed) {
            return sqlite_failed(removed);
        }
    }
    return insert_rows(db, entry_id, rows);
}
}  // namespace match_index

// ---- change log ----

namespace sync_log {
// The maximum over an empty table is NULL, which coalesce turns into 0. Automatic sequence numbers
// start at 1, so 0 works as a lower bound that precedes every change.
StoreResult<std::int64_t> high_water(Db& db) {
    auto seq = db.connection().query_row<std::int64_t>("SELECT coalesce(max(seq), 0) FROM sync_log");
    if (!seq) return sqlite_failed(seq);
    return seq->value_or(0);
}

// The range excludes lower and includes upper, so consecutive ranges neither overlap nor leave a
// gap: (0, 3] followed by (3, 7] covers 1 to 7 once. Rewriting an entry's match rows from two to
// three logs five changes, and DISTINCT reduces them to one. Sorting by table name puts vault
// before vault_entry, and both before the tables that refer to entries.
StoreResult<std::vector<Dirty>> dirty_between(Db& db, std::int64_t lower, std::int64_t upper) {
    auto rows = db.connection().query_all<std::string, std::string>(
        "SELECT DISTINCT table_name, row_key FROM sync_log WHERE seq > ?1 AND seq <= ?2 ORDER BY table_name, row_key",
        lower, upper);
    if (!rows) return sqlite_failed(rows);
    std::vector<Dirty> out;
    out.reserve(rows->size());
    for (auto& [table_name, row_key] : *rows) out.push_back(Dirty{std::move(table_name), std::move(row_key)});
    return out;
}

// The triggers log match rows under their entry_id, so one dirty key stands for the whole set and
// this fetches it. An empty result means that the entry has no match rows left. The order is the
// same as within an entry in all_by_entry, which makes the two lists comparable position by
// position.
StoreResult<std::vector<match_index::MatchRow>> match_rows(Db& db, std::string_view entry_id) {
    auto rows = db.connection().query_all<Bytes, Bytes>(
        "SELECT domain_mac, exact_origin_mac FROM vault_match_index WHERE entry_id = ?1 "
        "ORDER BY domain_mac, exact_origin_mac",
        entry_id);
    if (!rows) return sqlite_failed(rows);
    std::vector<match_index::MatchRow> out;
    out.reserve(rows->size());
    for (auto& [domain, exact] : *rows) out.push_back(match_index::MatchRow{std::move(domain), std::move(exact)});
    return out;
}
}  // namespace sync_log

}  // namespace drusk::db
