/*
 * Wraps SQLite connections, statements, transactions and WAL handling in owning types that report
 * failures as Result values. A Connection compiles SQL into Statements; those from prepare_cached
 * go back to a small cache when they are destroyed, as long as the connection's cache still
 * exists. Transaction and Savepoint undo their work on destruction unless they were finished
 * first. AsyncConnection gives a Connection to a thread of its own and feeds it jobs through a
 * queue, so that one thread opens, uses and closes it.
 */
#include "base/sqlite.hpp"

#include <algorithm>
#include <climits>

#include <fmt/core.h>

#include "base/sqlite_rows.hpp"

namespace base::sqlite {

namespace {

// Limits idle statements only; those in use are not counted.
constexpr std::size_t statement_cache_capacity = 32;
// The pause between attempts in ensure_wal. With a limit of 200 ms there are at most five
// attempts, the fifth at or after the deadline.
constexpr auto wal_retry_interval = std::chrono::milliseconds(50);

// sqlite3_errmsg describes the latest call on the handle, so this must run before any other call
// on db. Without a handle only the general text for the code is available.
Error error_of(sqlite3* db, int code) {
    return detail::database_error(code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

// For calls whose one good answer is SQLITE_OK; step results such as SQLITE_ROW would count as
// errors here.
Result<void> check(sqlite3* db, int code) {
    if (code == SQLITE_OK) return {};
    return std::unexpected(error_of(db, code));
}

// Only for our own SQL text: constants and validated savepoint names.
Result<void> run(sqlite3* db, const std::string& sql) {
    return check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
}

// ASCII only, whatever the locale: the name goes into SQL text.
bool is_identifier(std::string_view name) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // "_a1" passes; "", "1a" and "a-b" do not. The empty check comes first because front() and
    // begin() + 1 need a character.
    return !name.empty() && letter(name.front()) &&
           std::all_of(name.begin() + 1, name.end(), [&](char c) { return letter(c) || digit(c); });
}

// Only text is folded, so lower must already be in lower case: "WAL" equals "wal", but not the
// other way round.
bool equals_ascii_lowercase(std::string_view text, std::string_view lower) {
    auto to_lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(text, lower, {}, to_lower);
}

std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

// One statement from the front of `sql`; `rest` gets what follows it. A null
// handle means `sql` held only whitespace or comments.
Result<detail::StatementHandle> compile_next(sqlite3* db, std::string_view sql, std::string_view& rest) {
    if (sql.empty()) return nullptr;
    // The length is passed to SQLite as an int, so a longer text is refused before the cast could
    // change its value.
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(detail::database_error(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)));
    }
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int code = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    detail::StatementHandle stmt(raw);
    if (code != SQLITE_OK) return std::unexpected(error_of(db, code));
    // tail points into the caller's buffer, so rest is a view of the same text and lives no longer
    // than it.
    rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
    return stmt;
}

Result<detail::StatementHandle> compile_one(sqlite3* db, std::string_view sql) {
    std::string_view rest;
    auto stmt = compile_next(db, sql, rest);
    if (!stmt) return stmt;
    // Empty text, whitespace and comments compile without error to a null handle, which a caller
    // could not step.
    if (!*stmt) return fail(ErrorKind::invalid_input, "no SQL statement to prepare");
    // A second statement would be silently ignored by SQLite: refuse it.
    std::string_view after;
    auto extra = compile_next(db, rest, after);
    // A trailing comment is fine, as it compiles to a null handle. "SELECT 1; nonsense" is refused
    // too: text that fails to compile still counts as something after the first statement.
    if (!extra || *extra) return fail(ErrorKind::invalid_input, "more than one SQL statement to prepare");
    return stmt;
}

}  // namespace

namespace detail {

void FinalizeStatement::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

Error database_error(int code, std::string message) { return Error{ErrorKind::database, std::move(message), code}; }

// Idle compiled statements by SQL text, least recently returned first. Small
// enough that a linear search beats anything cleverer.
class StatementCache {
public:
    // Moves the statement out of the cache, so two live Statements with the same SQL do not share
    // a handle. The text must match exactly; a different space is a miss.
    StatementHandle take(std::string_view sql) {
        auto found = std::ranges::find(idle_, sql, &Entry::sql);
        if (found == idle_.end()) return nullptr;
        StatementHandle stmt = std::move(found->stmt);
        idle_.erase(found);
        return stmt;
    }

    void give_back(std::string sql, StatementHandle stmt) {
        // Resetting ends the statement's read, so an idle entry holds no lock.
        sqlite3_reset(stmt.get());
        // Resetting keeps bound values. Clearing them stops the next user from running with old
        // ones, and frees copied text and blobs.
        sqlite3_clear_bindings(stmt.get());
        // When full, the entry that has been idle longest is dropped, and its handle finalizes it.
        // The same SQL may be held twice if two such statements were in use together.
        if (idle_.size() == statement_cache_capacity) idle_.erase(idle_.begin());
        idle_.push_back(Entry{std::move(sql), std::move(stmt)});
    }

private:
    struct Entry {
        std::string sql;
        StatementHandle stmt;
    };
    std::vector<Entry> idle_;
};

}  // namespace detail

// Connections are opened with extended result codes, whose low byte is the primary code:
// SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT. Errors of another
// kind give 0, which matches no failure.
int primary_code(const Error& error) { return error.kind == ErrorKind::database ? error.code & 0xff : 0; }

// Also true for extended forms such as SQLITE_BUSY_SNAPSHOT (517 & 0xff is 5).
bool is_busy_or_locked(const Error& error) {
    const int code = primary_code(error);
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

bool is_constraint(const Error& error) { return primary_code(error) == SQLITE_CONSTRAINT; }

// A numbered parameter list for an IN clause or VALUES: count 3 and first 2 give "?2, ?3, ?4". A
// count of 0 gives an empty string.
std::string placeholders(std::size_t count, std::size_t first) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) list += fmt::format("{}?{}", i == 0 ? "" : ", ", first + i);
    return list;
}

// ---- Statement ----

Statement::Statement(detail::StatementHandle stmt, std::string cached_sql, std::weak_ptr<detail::StatementCache> cache)
    : stmt_(std::move(stmt)), cached_sql_(std::move(cached_sql)), cache_(std::move(cache)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far goes to its own cache before its text and cache pointer are
        // overwritten.
        give_back();
        stmt_ = std::move(other.stmt_);
        cached_sql_ = std::move(other.cached_sql_);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Statement::~Statement() { give_back(); }

// A moved-from Statement has no handle and returns at once. The cache is held weakly: when it is
// gone, or the statement came from prepare and has none, the reset below finalizes the handle
// instead.
void Statement::give_back() {
    if (!stmt_) return;
    if (auto cache = cache_.lock()) cache->give_back(std::move(cached_sql_), std::move(stmt_));
    stmt_.reset();
}

// As in the other binds, index counts from 1, and an index outside the statement comes back as an
// SQLite error. A statement that has been stepped must be reset before it is bound again.
Result<void> Statement::bind_null(int index) {
    return check(sqlite3_db_handle(stmt_.get()), sqlite3_bind_null(stmt_.get(), index));
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
    return check(sqlite3_db_handle(stmt_.get()), sqlite3_bind_int64(stmt_.get(), index, value));
}

Result<void> Statement::bind_double(int index, double value) {
    return check(sqlite3_db_handle(stmt_.get()), sqlite3_bind_double(stmt_.get(), index, value));
}

// SQLITE_TRANSIENT copies: the caller's buffer may go before the statement runs.
// A null data pointer would bind NULL, so empty values point at a static byte.
Result<void> Statement::bind_text(int index, std::string_view value) {
    const char* data = value.empty() ? "" : value.data();
    return check(sqlite3_db_handle(stmt_.get()),
                 sqlite3_bind_text64(stmt_.get(), index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::span<const std::byte> value) {
    static constexpr std::byte empty{};
    const std::byte* data = value.empty() ? &empty : value.data();
    return check(sqlite3_db_handle(stmt_.get()),
                 sqlite3_bind_blob64(stmt_.get(), index, data, value.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_rows(int index, const BoundRows& rows) {
    // By address, for bound_rows to read in place; the caller keeps the rows.
    auto* held = const_cast<BoundRows*>(&rows);
    // The type string has to match the one the reader asks for, or the reader gets null. The null
    // destructor means that SQLite frees nothing, so the rows must outlive their use by the
    // statement.
    return check(sqlite3_db_handle(stmt_.get()),
                 sqlite3_bind_pointer(stmt_.get(), index, held, detail::bound_rows_type, nullptr));
}

Result<int> Statement::parameter_index(std::string_view name) const {
    // The name includes its prefix, as in ":id". It is copied because SQLite wants a terminated
    // string, which a view does not promise. Indexes start at 1, so 0 means not found.
    const int index = sqlite3_bind_parameter_index(stmt_.get(), std::string(name).c_str());
    if (index == 0) {
        return std::unexpected(detail::database_error(SQLITE_RANGE, fmt::format("no parameter named {}", name)));
    }
    return index;
}

Result<void> Statement::expect_parameter_count(std::size_t count) const {
    // SQLite answers with the highest parameter index, not the number of places: a statement using
    // only ?5 expects 5 values.
    const int expected = sqlite3_bind_parameter_count(stmt_.get());
    if (count == static_cast<std::size_t>(expected)) return {};
    return std::unexpected(
        detail::database_error(SQLITE_RANGE, fmt::format("{} values given for {} parameters", count, expected)));
}

// Compares against the columns of the statement, so it works before the first step as well.
Result<void> Statement::expect_column_count(std::size_t count) const {
    const int columns = column_count();
    if (count == static_cast<std::size_t>(columns)) return {};
    return std::unexpected(
        detail::database_error(SQLITE_RANGE, fmt::format("{} columns read from a row of {}", count, columns)));
}

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_.get()); }

// True means a row can be read, false that the statement has run to its end. Stepping on
// invalidates text and blob views taken from the row before.
Result<bool> Statement::step() {
    const int code = sqlite3_step(stmt_.get());
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    return std::unexpected(error_of(sqlite3_db_handle(stmt_.get()), code));
}

Result<int> Statement::execute() {
    // A statement with result columns would stop at its first row, and that row would be lost, so
    // it is refused before it runs.
    if (column_count() > 0) {
        return fail(ErrorKind::invalid_input, "statement returns rows: read it with a query");
    }
    auto stepped = step();
    // Done on success and failure alike, so the statement lets go of its locks and can run again.
    // step has already copied the error message.
    reset();
    if (!stepped) return base::failed(stepped);
    // SQLite updates this count for INSERT, UPDATE and DELETE only; after another kind of
    // statement it is still the count of the last such change.
    return sqlite3_changes(sqlite3_db_handle(stmt_.get()));
}

// The returned code is dropped because it only repeats the failure that the last step reported.
// Bound values stay.
void Statement::reset() { sqlite3_reset(stmt_.get()); }

int Statement::column_count() const { return sqlite3_column_count(stmt_.get()); }

std::string_view Statement::column_name(int i) const {
    const char* name = (i >= 0 && i < column_count()) ? sqlite3_column_name(stmt_.get(), i) : nullptr;
    return name ? std::string_view(name) : std::string_view();
}

// sqlite3_data_count is 0 unless a row is current, so this also catches reads
// before the first step or after the last.
bool Statement::in_row(int i) const { return i >= 0 && i < sqlite3_data_count(stmt_.get()); }

// Does no range check itself: the caller must know that a row is current and i is in it.
bool Statement::is_null_at(int i) const { return sqlite3_column_type(stmt_.get(), i) == SQLITE_NULL; }

// With no current row, or a column out of range, the answer is null rather than an error.
bool Statement::column_is_null(int i) const { return !in_row(i) || is_null_at(i); }

// The lenient read: SQLite converts, so the text "12abc" gives 12 and NULL gives 0. integer_at is
// the one that reports a wrong type.
std::int64_t Statement::column_int64(int i) const { return in_row(i) ? sqlite3_column_int64(stmt_.get(), i) : 0; }

double Statement::column_double(int i) const { return in_row(i) ? sqlite3_column_double(stmt_.get(), i) : 0.0; }

// The pointer first, then the size: that order keeps SQLite from converting
// the value after its size was taken.
std::string_view Statement::column_text(int i) const {
    if (!in_row(i)) return {};
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), i));
    if (!text) return {};
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), i))};
}

std::span<const std::byte> Statement::column_blob(int i) const {
    if (!in_row(i)) return {};
    const auto* blob = static_cast<const std::byte*>(sqlite3_column_blob(stmt_.get(), i));
    // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come out
    // empty here. blob_at tells them apart by the type.
    if (!blob) return {};
    return {blob, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), i))};
}

Result<void> Statement::expect_column(int i) const {
    if (in_row(i)) return {};
    // Tells two mistakes apart: no current row at all, or, with a row of three columns, an index
    // such as 3 or -1.
    if (sqlite3_data_count(stmt_.get()) == 0) {
        return std::unexpected(detail::database_error(SQLITE_MISUSE, "no row to read"));
    }
    return std::unexpected(detail::database_error(SQLITE_RANGE, sqlite3_errstr(SQLITE_RANGE)));
}

Error Statement::mismatch(int i, std::string_view wanted) const {
    const int type = sqlite3_column_type(stmt_.get(), i);
    return detail::database_error(
        SQLITE_MISMATCH, fmt::format("column {} ({}) holds {}, wanted {}", i, column_name(i), type_name(type), wanted));
}

Result<std::int64_t> Statement::integer_at(int i) const {
    if (auto present = expect_column(i); !present) return base::failed(present);
    // The stored type is checked before the value is read, since a read may convert the value and
    // then the type no longer means anything.
    if (sqlite3_column_type(stmt_.get(), i) != SQLITE_INTEGER) return std::unexpected(mismatch(i, "INTEGER"));
    return sqlite3_column_int64(stmt_.get(), i);
}

Result<double> Statement::real_at(int i) const {
    if (auto present = expect_column(i); !present) return base::failed(present);
    const int type = sqlite3_column_type(stmt_.get(), i);
    // Integers are accepted too, as 3 reads naturally as 3.0; text that looks like a number is
    // not.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::unexpected(mismatch(i, "REAL"));
    return sqlite3_column_double(stmt_.get(), i);
}

// The view points into SQLite's memory: it ends with the next step, reset or finalize of this
// statement, so copy what has to last.
Result<std::string_view> Statement::text_at(int i) const {
    if (auto present = expect_column(i); !present) return base::failed(present);
    if (sqlite3_column_type(stmt_.get(), i) != SQLITE_TEXT) return std::unexpected(mismatch(i, "TEXT"));
    return column_text(i);
}

Result<std::span<const std::byte>> Statement::blob_at(int i) const {
    if (auto present = expect_column(i); !present) return base::failed(present);
    if (sqlite3_column_type(stmt_.get(), i) != SQLITE_BLOB) return std::unexpected(mismatch(i, "BLOB"));
    return column_blob(i);
}

// ---- Connection ----

void Connection::Close::operator()(sqlite3* db) const noexcept {
    // _v2: a statement still alive somewhere keeps the handle until finalized.
    sqlite3_close_v2(db);
}

Connection::Connection(sqlite3* db, std::filesystem::path path)
    : db_(db), cache_(std::make_shared<detail::StatementCache>()), path_(std::move(path)) {}

// read_only wins over create. The "./" goes only into the name given to SQLite; the connection
// keeps the path as the caller wrote it.
Result<Connection> Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
    int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (!options.read_only && options.create) flags |= SQLITE_OPEN_CREATE;
    if (options.no_follow) flags |= SQLITE_OPEN_NOFOLLOW;
    // SQLite is built to read "file:..." as a URI; a relative file of that name must not be.
    std::string name = path.native();
    if (path.is_relative() && name.starts_with("file:")) name = "./" + name;
    return open_named(name, path, flags, options);
}

Result<Connection> Connection::open_in_memory(const OpenOptions& options) {
    return open_named(":memory:", {}, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, options);
}

Result<Connection> Connection::open_named(const std::string& name, std::filesystem::path path, int flags,
                                          const OpenOptions& options) {
    sqlite3* raw = nullptr;
    // NOMUTEX leaves out SQLite's lock on the connection, so two threads must not use it at the
    // same time. EXRESCODE turns on the extended codes that primary_code reduces.
    const int code = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
    // Takes ownership before the code is looked at: SQLite usually hands out a handle even when
    // opening fails, and it must be closed. The error text is read while the handle is still open.
    Connection connection(raw, std::move(path));
    if (code != SQLITE_OK) return std::unexpected(error_of(raw, code));
    if (const int known = detail::register_bound_rows(raw); known != SQLITE_OK) {
        return std::unexpected(error_of(raw, known));
    }
    if (options.busy_timeout) {
        // A negative timeout becomes 0, which means no waiting, and a very long one is held to
        // what an int can carry.
        const auto ms = std::clamp<std::chrono::milliseconds::rep>(options.busy_timeout->count(), 0, INT_MAX);
        sqlite3_busy_timeout(raw, static_cast<int>(ms));
    }
    // Set either way, so the result does not depend on the default SQLite was built with.
    if (auto set = run(raw, options.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF"); !set) {
        return base::failed(set);
    }
    return connection;
}

// Each statement is compiled after the one before has run, so it may use a table just created.
// Rows are discarded. An error stops the batch, but earlier statements keep their effect unless
// the caller has opened a transaction around them.
Result<void> Connection::execute_batch(std::string_view sql) {
    while (!sql.empty()) {
        std::string_view rest;
        auto stmt = compile_next(raw(), sql, rest);
        if (!stmt) return base::failed(stmt);
        if (!*stmt) break;
        int code = SQLITE_ROW;
        while (code == SQLITE_ROW) code = sqlite3_step(stmt->get());
        if (code != SQLITE_DONE) return std::unexpected(error_of(raw(), code));
        sql = rest;
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    auto stmt = compile_one(raw(), sql);
    if (!stmt) return base::failed(stmt);
    // The empty cache pointer makes the Statement finalize its handle when it ends instead of
    // giving it back.
    return Statement(std::move(*stmt), {}, {});
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
    if (auto idle = cache_->take(sql)) return Statement(std::move(idle), std::string(sql), cache_);
    auto stmt = compile_one(raw(), sql);
    if (!stmt) return base::failed(stmt);
    return Statement(std::move(*stmt), std::string(sql), cache_);
}

Result<Transaction> Connection::begin(const char* sql) {
    if (auto begun = run(raw(), sql); !begun) return base::failed(begun);
    return Transaction(raw());
}

// Asks for the write lock now, so a conflict with another writer shows up here and not halfway
// through the work.
Result<Transaction> Connection::begin_immediate() { return begin("BEGIN IMMEDIATE"); }
// Takes no lock yet; the first read or write does, and may then fail as busy.
Result<Transaction> Connection::begin_deferred() { return begin("BEGIN DEFERRED"); }
Result<Transaction> Connection::begin_exclusive() { return begin("BEGIN EXCLUSIVE"); }

Result<Savepoint> Connection::savepoint(std::string_view name) {
    if (!is_identifier(name)) {
        return fail(ErrorKind::invalid_input, fmt::format("savepoint name is not an identifier: '{}'", name));
    }
    // Quoted, so a keyword such as "select" is a name too.
    std::string quoted = fmt::format("\"{}\"", name);
    if (auto begun = run(raw(), "SAVEPOINT " + quoted); !begun) return base::failed(begun);
    // The quoted form is kept because RELEASE and ROLLBACK TO need the same name.
    return Savepoint(raw(), std::move(quoted));
}

// Reads only the first bytes of a stored value without loading all of it: with most 100, a value
// of 40 bytes gives 40 and one of 5000 gives 100. Only the "main" database is searched, and a
// missing row is an error.
Result<std::string> Connection::read_head(std::string_view table, std::string_view column, std::int64_t rowid,
                                          std::size_t most) {
    sqlite3_blob* raw_blob = nullptr;
    const int opened =
        sqlite3_blob_open(raw(), "main", std::string(table).c_str(), std::string(column).c_str(), rowid, 0, &raw_blob);
    const std::unique_ptr<sqlite3_blob, decltype(&sqlite3_blob_close)> blob(raw_blob, &sqlite3_blob_close);
    if (opened != SQLITE_OK) return std::unexpected(detail::database_error(opened, sqlite3_errmsg(raw())));
    std::string head(std::min(most, static_cast<std::size_t>(sqlite3_blob_bytes(blob.get()))), '\0');
    if (const int read = sqlite3_blob_read(blob.get(), head.data(), static_cast<int>(head.size()), 0);
        read != SQLITE_OK) {
        return std::unexpected(detail::database_error(read, sqlite3_errmsg(raw())));
    }
    return head;
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(raw()); }

int Connection::changes() const { return sqlite3_changes(raw()); }

// ---- Transaction and Savepoint ----

namespace {

Result<void> already_finished() { return fail(ErrorKind::invalid_input, "transaction already finished"); }

}  // namespace

Transaction::~Transaction() {
    // SQLite may have rolled back already (after SQLITE_FULL, say); then there is nothing to undo.
    if (db_ && !sqlite3_get_autocommit(db_)) (void)run(db_, "ROLLBACK");
}

Result<void> Transaction::commit() {
    if (!db_) return already_finished();
    auto committed = run(db_, "COMMIT");
    // A busy COMMIT leaves the transaction open, so the handle is kept and the caller may try
    // again or let the destructor roll back. If SQLite ended the transaction itself, autocommit is
    // on again and this object is finished.
    if (committed || sqlite3_get_autocommit(db_)) db_ = nullptr;
    return committed;
}

Result<void> Transaction::rollback() {
    if (!db_) return already_finished();
    // The handle is given up before the statement runs, so the object counts as finished whatever
    // the result.
    return run(std::exchange(db_, nullptr), "ROLLBACK");
}

Savepoint::~Savepoint() {
    if (db_) (void)rollback();
}

Result<void> Savepoint::release() {
    if (!db_) return already_finished();
    auto released = run(db_, "RELEASE " + name_);
    // Cleared only on success: releasing an outermost savepoint commits and can fail as busy, and
    // then release or rollback is still possible.
    if (released) db_ = nullptr;
    return released;
}

Result<void> Savepoint::rollback() {
    if (!db_) return already_finished();
    sqlite3* db = std::exchange(db_, nullptr);
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE after it is
    // needed to remove it.
    auto rolled_back = run(db, "ROLLBACK TO " + name_);
    if (!rolled_back) return rolled_back;
    return run(db, "RELEASE " + name_);
}

// ---- WAL ----

Result<std::string> journal_mode(Connection& connection) {
    auto mode = connection.query_row<std::string>("PRAGMA journal_mode");
    if (!mode) return base::failed(mode);
    // Two layers: the Result holds the error, the optional inside it says whether there was a row.
    if (!*mode) return fail(ErrorKind::database, "PRAGMA journal_mode answered no row");
    return std::move(**mode);
}

// Tries until the switch goes through, another connection has made it, or the time is up. The
// deadline is looked at after an attempt, so a limit of zero still gives one. Errors other than
// busy or locked return at once.
Result<void> ensure_wal(Connection& connection, std::chrono::milliseconds give_up_after) {
    const auto deadline = std::chrono::steady_clock::now() + give_up_after;
    for (;;) {
        auto switched = connection.query_row<std::string>("PRAGMA journal_mode = WAL");
        if (switched) return {};
        if (!is_busy_or_locked(switched.error())) return base::failed(switched);
        auto mode = journal_mode(connection);
        if (!mode) return base::failed(mode);
        if (equals_ascii_lowercase(*mode, "wal")) return {};
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(ErrorKind::database, "database is locked (journal mode)", switched.error().code);
        }
        std::this_thread::sleep_for(wal_retry_interval);
    }
}

Result<CheckpointResult> checkpoint(Connection& connection, CheckpointMode mode) {
    const int sqlite_mode = [mode] {
        switch (mode) {
            case CheckpointMode::passive: return SQLITE_CHECKPOINT_PASSIVE;
            case CheckpointMode::full: return SQLITE_CHECKPOINT_FULL;
            case CheckpointMode::restart: return SQLITE_CHECKPOINT_RESTART;
            case CheckpointMode::truncate: return SQLITE_CHECKPOINT_TRUNCATE;
        }
        // Reached only by a value outside the enum; passive is the mode that does not wait for
        // readers or writers.
        return SQLITE_CHECKPOINT_PASSIVE;
    }();
    CheckpointResult result;
    // The null name means all attached databases. SQLite writes the frame counts straight into
    // result, as -1 when there is no WAL to count.
    const int code = sqlite3_wal_checkpoint_v2(connection.raw(), nullptr, sqlite_mode, &result.log_frames,
                                               &result.checkpointed_frames);
    if (auto checked = check(connection.raw(), code); !checked) return base::failed(checked);
    return result;
}

// ---- AsyncConnection ----

AsyncConnection::AsyncConnection(Sender<Job> jobs, std::thread owner)
    : jobs_(std::move(jobs)), owner_(std::move(owner)) {}

// Moving an optional leaves it engaged, so it is exchanged for nullopt to leave the source plainly
// without a sender.
AsyncConnection::AsyncConnection(AsyncConnection&& other) noexcept
    : jobs_(std::exchange(other.jobs_, std::nullopt)), owner_(std::move(other.owner_)) {}

AsyncConnection& AsyncConnection::operator=(AsyncConnection&& other) noexcept {
    if (this != &other) {
        // The old owner must be joined first: assigning over a thread that is still joinable ends
        // the program.
        shut_down();
        jobs_ = std::exchange(other.jobs_, std::nullopt);
        owner_ = std::move(other.owner_);
    }
    return *this;
}

AsyncConnection::~AsyncConnection() { shut_down(); }

// Dropping the last sender closes the queue; the owner drains it, closes the
// connection and returns.
void AsyncConnection::shut_down() {
    // The order matters: joining while the sender is still held would wait for an owner that is
    // itself waiting for jobs. Jobs already queued still run before join returns. This must not
    // run on the owner thread, which cannot join itself.
    jobs_.reset();
    if (owner_.joinable()) owner_.join();
}

// Waits until the new thread has opened the database, so the caller learns of a failure here and
// not from its first job.
Result<AsyncConnection> AsyncConnection::open(std::filesystem::path path, OpenOptions options) {
    auto [jobs, queue] = unbounded_channel<Job>();
    auto [opened, open_result] = oneshot<Result<void>>();
    std::thread owner(
        [path = std::move(path), options, queue = std::move(queue), opened = std::move(opened)]() mutable {
            // A local of the thread, so the connection is closed there too, once the queue has
            // ended and the loop below is over.
            auto connection = Connection::open(path, options);
            if (!connection) {
                std::move(opened).send(std::unexpected(std::move(connection.error())));
                return;
            }
            std::move(opened).send({});
            while (auto job = queue.recv()) (*job)(*connection);
        });
    auto outcome = open_result.wait();
    if (!outcome || !*outcome) {
        // The thread has left or is leaving without touching the queue, so this does not hang. It
        // has to be joined, since destroying a joinable thread ends the program.
        owner.join();
        if (!outcome) return fail(ErrorKind::internal, "database thread ended before opening");
        return base::failed(*outcome);
    }
    return AsyncConnection(std::move(jobs), std::move(owner));
}

}  // namespace base::sqlite
