#pragma once
// SQLite through one small layer: RAII connections and statements, values that
// reach SQL only as bound parameters, strict typed reads, transactions and
// savepoints, WAL set-up, and a connection owned by a thread of its own.
// A Connection is never shared between threads (it is opened NOMUTEX): each
// caller opens its own, or hands jobs to an AsyncConnection.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/oneshot.hpp"

namespace base::sqlite {

class BoundRows;

struct OpenOptions {
    bool read_only = false;
    bool create = true;                                       // create a missing file; ignored when read_only
    std::optional<std::chrono::milliseconds> busy_timeout{};  // none: a locked database fails at once
    bool foreign_keys = false;
    bool no_follow = false;  // refuse a path that is a symbolic link, checked by SQLite at open
};

// Errors from this module are ErrorKind::database with SQLite's extended
// result code and SQLite's own text, unless stated otherwise.
int primary_code(const Error& error);  // code & 0xff for database errors, else 0
bool is_busy_or_locked(const Error& error);
bool is_constraint(const Error& error);

// "?3, ?4, ?5" for count 3 and first 3: an IN list of numbered parameters,
// so its values bind at first..first+count-1 whatever precedes it in the SQL.
// Empty for count 0.
std::string placeholders(std::size_t count, std::size_t first);

namespace detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
inline constexpr bool is_result = false;
template <class T>
inline constexpr bool is_result<Result<T>> = true;

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, wchar_t> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

template <class T>
concept ByteRange = std::ranges::contiguous_range<T> && std::ranges::sized_range<T> &&
    (std::same_as<std::remove_cv_t<std::ranges::range_value_t<T>>, std::byte> ||
     std::same_as<std::remove_cv_t<std::ranges::range_value_t<T>>, unsigned char>);

struct FinalizeStatement {
    void operator()(sqlite3_stmt* stmt) const noexcept;
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

class StatementCache;

Error database_error(int code, std::string message);

}  // namespace detail

// What a query answers per row: the value itself for one column, else a tuple.
template <class... Ts>
requires(sizeof...(Ts) > 0) using Row =
    std::conditional_t<sizeof...(Ts) == 1, std::tuple_element_t<0, std::tuple<Ts...>>, std::tuple<Ts...>>;

class Statement {
public:
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();

    // Bindable: integers, bool, floating point, text (anything that converts to
    // std::string_view), blobs (contiguous ranges of std::byte or std::uint8_t),
    // std::nullopt, std::optional of these (NULL when empty), and BoundRows
    // for bound_rows(?N) (sqlite_rows.hpp), bound by address. Indexes are
    // 1-based as in ?1; a name is written with its prefix, as in ":id".
    template <class T>
    Result<void> bind(int index, const T& value);
    template <class T>
    Result<void> bind(std::string_view name, const T& value);
    // Resets, then binds ?1..?N; refuses N other than the statement's parameter count.
    template <class... Args>
    Result<void> bind_all(const Args&... args);
    void clear_bindings();

    Result<bool> step();  // true: a row is ready to read
    // Steps through the remaining rows, handing each to on_row(const Statement&),
    // which returns void or Result<void>; the first error, from a step or from
    // on_row, stops the walk and is answered.
    template <class F>
    Result<void> for_each_row(F&& on_row);
    Result<int> execute();  // for statements without result columns; answers changes(); resets
    void reset();           // back to the start, bindings kept

    int column_count() const;
    std::string_view column_name(int i) const;
    // Raw readers with SQLite's conversions. Outside the current row they read as NULL.
    bool column_is_null(int i) const;
    std::int64_t column_int64(int i) const;
    double column_double(int i) const;
    std::string_view column_text(int i) const;            // valid until the next step or reset
    std::span<const std::byte> column_blob(int i) const;  // valid until the next step or reset

    // Strict reads: integers from INTEGER only (and within T's range), floating
    // point from REAL or INTEGER, std::string from TEXT, std::vector<std::uint8_t>
    // from BLOB; NULL only into std::optional. Anything else is SQLITE_MISMATCH,
    // a column outside the row SQLITE_RANGE, a read with no current row SQLITE_MISUSE.
    template <class T>
    Result<T> get(int i) const;
    // Reads every column of the current row; their number must match.
    template <class... Ts>
    Result<Row<Ts...>> row() const;

private:
    friend class Connection;
    Statement(detail::StatementHandle stmt, std::string cached_sql, std::weak_ptr<detail::StatementCache> cache);
    void give_back();

    Result<void> bind_null(int index);
    Result<void> bind_int64(int index, std::int64_t value);
    Result<void> bind_double(int index, double value);
    Result<void> bind_text(int index, std::string_view value);
    Result<void> bind_blob(int index, std::span<const std::byte> value);
    Result<void> bind_rows(int index, const BoundRows& rows);
    Result<int> parameter_index(std::string_view name) const;
    Result<void> expect_parameter_count(std::size_t count) const;
    Result<void> expect_column_count(std::size_t count) const;

    Result<void> expect_column(int i) const;
    bool in_row(int i) const;
    bool is_null_at(int i) const;
    Result<std::int64_t> integer_at(int i) const;
    Result<double> real_at(int i) const;
    Result<std::string_view> text_at(int i) const;
    Result<std::span<const std::byte>> blob_at(int i) const;
    Error mismatch(int i, std::string_view wanted) const;

    template <class... Ts, std::size_t... I>
    Result<std::tuple<Ts...>> read_tuple(std::index_sequence<I...>) const;

    detail::StatementHandle stmt_;
    std::string cached_sql_;                       // the cache key, from prepare_cached
    std::weak_ptr<detail::StatementCache> cache_;  // the connection may go first
};

class Transaction;
class Savepoint;

class Connection {
public:
    // The file is created 0600 (as SQLite is built here) when options allow.
    static Result<Connection> open(const std::filesystem::path& path, const OpenOptions& options = {});
    // Only busy_timeout and foreign_keys of `options` apply.
    static Result<Connection> open_in_memory(const OpenOptions& options = {});

    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    ~Connection() = default;

    // Runs every statement of `sql` (a schema, say), discarding rows.
    Result<void> execute_batch(std::string_view sql);
    // Exactly one statement; more than one, or none, is invalid_input.
    Result<Statement> prepare(std::string_view sql);
    // As prepare, but the statement returns to a small per-connection cache when
    // dropped, reset, so the same SQL is compiled once.
    Result<Statement> prepare_cached(std::string_view sql);

    // The conveniences below use prepare_cached and bind `args` as ?1..?N.
    template <class... Args>
    Result<int> execute(std::string_view sql, const Args&... args);
    // The first row, if any.
    template <class... Ts, class... Args>
    Result<std::optional<Row<Ts...>>> query_row(std::string_view sql, const Args&... args);
    template <class... Ts, class... Args>
    Result<std::vector<Row<Ts...>>> query_all(std::string_view sql, const Args&... args);
    // on_row(const Statement&) returns void, or Result<void> whose error stops the walk.
    template <class F, class... Args>
    Result<void> for_each(std::string_view sql, F&& on_row, const Args&... args);

    Result<Transaction> begin_immediate();  // for writers: takes the write lock now
    Result<Transaction> begin_deferred();   // for readers wanting one snapshot
    Result<Transaction> begin_exclusive();
    // `name` must match [A-Za-z_][A-Za-z0-9_]* (it cannot be bound), else invalid_input.
    Result<Savepoint> savepoint(std::string_view name);

    // At most the first `most` bytes of the TEXT or BLOB value at `rowid` in
    // table.column, read incrementally so a long value is never loaded whole.
    // `table` and `column` are the caller's own names, never outside input; a
    // missing row or a NULL value is an error.
    Result<std::string> read_head(std::string_view table, std::string_view column, std::int64_t rowid,
                                  std::size_t most);

    std::int64_t last_insert_rowid() const;
    int changes() const;  // rows changed by the last INSERT, UPDATE or DELETE
    sqlite3* raw() const { return db_.get(); }
    const std::filesystem::path& path() const { return path_; }  // empty in memory

private:
    struct Close {
        void operator()(sqlite3* db) const noexcept;
    };
    Connection(sqlite3* db, std::filesystem::path path);
    static Result<Connection> open_named(const std::string& name, std::filesystem::path path, int flags,
                                         const OpenOptions& options);
    Result<Transaction> begin(const char* sql);
    template <class... Args>
    Result<Statement> prepare_bound(std::string_view sql, const Args&... args);

    // Declared first so idle cached statements are finalized before the close.
    std::unique_ptr<sqlite3, Close> db_;
    std::shared_ptr<detail::StatementCache> cache_;
    std::filesystem::path path_;
};

// Rolled back on destruction unless commit() or rollback() ran. It keeps the
// sqlite3 handle, so the Connection may move but must outlive it.
class Transaction {
public:
    Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    // A failed commit (busy, say) leaves the transaction open to retry or drop.
    Result<void> commit();
    Result<void> rollback();

private:
    friend class Connection;
    explicit Transaction(sqlite3* db) : db_(db) {}
    sqlite3* db_;  // null once finished
};

// Rolled back (ROLLBACK TO, then RELEASE) on destruction unless released.
class Savepoint {
public:
    Savepoint(Savepoint&& other) noexcept : db_(std::exchange(other.db_, nullptr)), name_(std::move(other.name_)) {}
    Savepoint& operator=(Savepoint&&) = delete;
    ~Savepoint();

    Result<void> release();
    Result<void> rollback();

private:
    friend class Connection;
    Savepoint(sqlite3* db, std::string name) : db_(db), name_(std::move(name)) {}
    sqlite3* db_;  // null once finished
    std::string name_;
};

// "wal", "delete", "memory", ... as SQLite spells it.
Result<std::string> journal_mode(Connection& connection);

// Switches to WAL, retrying every 50 ms while another connection's lock keeps
// the switch busy; gives up after `give_up_after` with SQLite's busy or locked
// code and the message "database is locked (journal mode)".
Result<void> ensure_wal(Connection& connection, std::chrono::milliseconds give_up_after = std::chrono::seconds(5));

enum class CheckpointMode { passive, full, restart, truncate };

struct CheckpointResult {
    int log_frames = 0;           // frames in the WAL; -1 when not in WAL mode
    int checkpointed_frames = 0;  // of which now in the database; -1 when not in WAL mode
};

Result<CheckpointResult> checkpoint(Connection& connection, CheckpointMode mode);

// One thread owns the connection and runs queued jobs in submission order;
// each job's result comes back through a oneshot. Destruction lets queued jobs
// finish, closes the connection on its thread and joins it.
class AsyncConnection {
public:
    // Opens on the owning thread; an open failure comes back here.
    static Result<AsyncConnection> open(std::filesystem::path path, OpenOptions options = {});

    AsyncConnection(AsyncConnection&& other) noexcept;
    AsyncConnection& operator=(AsyncConnection&& other) noexcept;
    ~AsyncConnection();

    // `job(Connection&)` runs on the owning thread and must not throw. The
    // receiver sees nullopt if the job cannot run (a moved-from handle).
    template <class F>
    auto call(F&& job) -> OneshotReceiver<std::invoke_result_t<F, Connection&>>;

    // Blocks for the job's result. A job answering Result<X> gives Result<X>;
    // any other R gives Result<R>. A closed connection is ErrorKind::closed.
    template <class F>
    auto call_wait(F&& job);

private:
    using Job = std::move_only_function<void(Connection&)>;
    AsyncConnection(Sender<Job> jobs, std::thread owner);
    void shut_down();

    std::optional<Sender<Job>> jobs_;
    std::thread owner_;
};

// ---- templates ----

template <class T>
Result<void> Statement::bind(int index, const T& value) {
    if constexpr (std::same_as<T, std::nullopt_t>) {
        return bind_null(index);
    } else if constexpr (std::same_as<T, BoundRows>) {
        return bind_rows(index, value);
    } else if constexpr (detail::is_optional<T>) {
        return value ? bind(index, *value) : bind_null(index);
    } else if constexpr (std::same_as<T, bool>) {
        return bind_int64(index, value ? 1 : 0);
    } else if constexpr (detail::Integer<T>) {
        if (!std::in_range<std::int64_t>(value)) {
            return std::unexpected(
                detail::database_error(SQLITE_MISMATCH, "integer too large for SQLite's 64-bit integer"));
        }
        return bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::floating_point<T>) {
        return bind_double(index, static_cast<double>(value));
    } else if constexpr (std::convertible_to<const T&, std::string_view>) {
        return bind_text(index, std::string_view(value));
    } else if constexpr (detail::ByteRange<const T>) {
        return bind_blob(index, std::as_bytes(std::span(value)));
    } else {
        static_assert(sizeof(T) == 0, "no SQLite type for this value");
    }
}

template <class T>
Result<void> Statement::bind(std::string_view name, const T& value) {
    auto index = parameter_index(name);
    if (!index) return base::failed(index);
    return bind(*index, value);
}

template <class... Args>
Result<void> Statement::bind_all(const Args&... args) {
    reset();
    if (auto counted = expect_parameter_count(sizeof...(Args)); !counted) return counted;
    Result<void> bound;
    int index = 0;
    [[maybe_unused]] auto bind_next = [&](const auto& arg) {
        bound = bind(++index, arg);
        return bound.has_value();
    };
    (void)(bind_next(args) && ...);
    return bound;
}

template <class T>
Result<T> Statement::get(int i) const {
    if constexpr (detail::is_optional<T>) {
        if (auto present = expect_column(i); !present) return base::failed(present);
        if (is_null_at(i)) return T{};
        auto value = get<typename T::value_type>(i);
        if (!value) return base::failed(value);
        return T{std::move(*value)};
    } else if constexpr (std::same_as<T, bool>) {
        auto value = integer_at(i);
        if (!value) return base::failed(value);
        return *value != 0;
    } else if constexpr (detail::Integer<T>) {
        auto value = integer_at(i);
        if (!value) return base::failed(value);
        if (!std::in_range<T>(*value)) return std::unexpected(mismatch(i, "a smaller integer"));
        return static_cast<T>(*value);
    } else if constexpr (std::floating_point<T>) {
        auto value = real_at(i);
        if (!value) return base::failed(value);
        return static_cast<T>(*value);
    } else if constexpr (std::same_as<T, std::string>) {
        auto value = text_at(i);
        if (!value) return base::failed(value);
        return std::string(*value);
    } else if constexpr (std::same_as<T, std::vector<std::uint8_t>>) {
        auto value = blob_at(i);
        if (!value) return base::failed(value);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(value->data());
        return std::vector<std::uint8_t>(bytes, bytes + value->size());
    } else {
        static_assert(sizeof(T) == 0, "no strict SQLite read for this type");
    }
}

template <class... Ts, std::size_t... I>
Result<std::tuple<Ts...>> Statement::read_tuple(std::index_sequence<I...>) const {
    std::tuple<Ts...> values;
    std::optional<Error> error;
    auto read = [&]<class T>(T& slot, int i) {
        auto cell = get<T>(i);
        if (!cell) {
            error = std::move(cell.error());
            return false;
        }
        slot = std::move(*cell);
        return true;
    };
    (read(std::get<I>(values), static_cast<int>(I)) && ...);
    if (error) return std::unexpected(std::move(*error));
    return values;
}

template <class... Ts>
Result<Row<Ts...>> Statement::row() const {
    if (auto counted = expect_column_count(sizeof...(Ts)); !counted) return base::failed(counted);
    auto values = read_tuple<Ts...>(std::index_sequence_for<Ts...>{});
    if (!values) return base::failed(values);
    if constexpr (sizeof...(Ts) == 1) {
        return std::move(std::get<0>(*values));
    } else {
        return std::move(*values);
    }
}

template <class... Args>
Result<Statement> Connection::prepare_bound(std::string_view sql, const Args&... args) {
    auto statement = prepare_cached(sql);
    if (!statement) return statement;
    if (auto bound = statement->bind_all(args...); !bound) return base::failed(bound);
    return statement;
}

template <class... Args>
Result<int> Connection::execute(std::string_view sql, const Args&... args) {
    auto statement = prepare_bound(sql, args...);
    if (!statement) return base::failed(statement);
    return statement->execute();
}

template <class... Ts, class... Args>
Result<std::optional<Row<Ts...>>> Connection::query_row(std::string_view sql, const Args&... args) {
    auto statement = prepare_bound(sql, args...);
    if (!statement) return base::failed(statement);
    auto has_row = statement->step();
    if (!has_row) return base::failed(has_row);
    if (!*has_row) return std::optional<Row<Ts...>>();
    auto row = statement->template row<Ts...>();
    if (!row) return base::failed(row);
    return std::optional<Row<Ts...>>(std::move(*row));
}

template <class... Ts, class... Args>
Result<std::vector<Row<Ts...>>> Connection::query_all(std::string_view sql, const Args&... args) {
    std::vector<Row<Ts...>> rows;
    auto walked = for_each(
        sql,
        [&rows](const Statement& statement) -> Result<void> {
            auto row = statement.template row<Ts...>();
            if (!row) return base::failed(row);
            rows.push_back(std::move(*row));
            return {};
        },
        args...);
    if (!walked) return base::failed(walked);
    return rows;
}

template <class F>
Result<void> Statement::for_each_row(F&& on_row) {
    for (;;) {
        auto has_row = step();
        if (!has_row) return base::failed(has_row);
        if (!*has_row) return {};
        const Statement& row = *this;
        if constexpr (std::same_as<std::invoke_result_t<F&, const Statement&>, void>) {
            std::invoke(on_row, row);
        } else {
            if (auto handled = std::invoke(on_row, row); !handled) return handled;
        }
    }
}

template <class F, class... Args>
Result<void> Connection::for_each(std::string_view sql, F&& on_row, const Args&... args) {
    auto statement = prepare_bound(sql, args...);
    if (!statement) return base::failed(statement);
    return statement->for_each_row(std::forward<F>(on_row));
}

template <class F>
auto AsyncConnection::call(F&& job) -> OneshotReceiver<std::invoke_result_t<F, Connection&>> {
    using R = std::invoke_result_t<F, Connection&>;
    static_assert(!std::is_void_v<R>, "a job answers a value; use Result<void>");
    auto [reply, receiver] = oneshot<R>();
    Job queued([job = std::forward<F>(job), reply = std::move(reply)](Connection& connection) mutable {
        std::move(reply).send(std::invoke(job, connection));
    });
    // Unsent (moved-from handle, or queue gone), the job drops its reply
    // sender and the receiver sees nullopt.
    if (jobs_) (void)jobs_->send(std::move(queued));
    return std::move(receiver);
}

template <class F>
auto AsyncConnection::call_wait(F&& job) {
    using R = std::invoke_result_t<F, Connection&>;
    using Answer = std::conditional_t<detail::is_result<R>, R, Result<R>>;
    std::optional<R> reply = call(std::forward<F>(job)).wait();
    if (!reply) return Answer(fail(ErrorKind::closed, "database connection closed"));
    return Answer(std::move(*reply));
}

}  // namespace base::sqlite
