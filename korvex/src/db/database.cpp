#include "korvex/db/database.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <fmt/std.h>

#include <sqlite3.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "korvex/db/content_store.hpp"
#include "korvex/db/stored_text.hpp"
#include "korvex/db/text_index.hpp"
#include "schema_sql.hpp"

namespace korvex::db {
namespace {

constexpr std::string_view log_target = "korvex::db";

// The process-wide write-once path cell: written under the mutex, read
// without a lock once published.
std::mutex path_cell_writer;
std::atomic<const std::filesystem::path*> path_cell{nullptr};

[[noreturn]] void stop_process(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

base::sqlite::OpenOptions read_write_options() {
    return {.read_only = false, .create = true, .busy_timeout = busy_timeout, .foreign_keys = true};
}

base::sqlite::OpenOptions read_only_options() {
    return {.read_only = true, .create = false, .busy_timeout = busy_timeout, .foreign_keys = false};
}

// The path for a shell command line, safe with spaces and quotes.
std::string shell_quoted(const std::filesystem::path& path) {
    std::string quoted = "'";
    for (char c : path.string()) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string stale_message(const std::filesystem::path& path, const std::vector<std::string>& missing) {
    return fmt::format(
        "the database at {} has a stale `files` table (missing: {}).\n"
        "\n"
        "This database predates the current schema. Applying the schema over it creates nothing: "
        "the creation of `files` is skipped because the table exists, the next index creation "
        "fails and the batch stops before every remaining table, so every query of the engine "
        "would return zero rows.\n"
        "\n"
        "The product is pre-release, so the fix is to delete the database and let it rebuild:\n"
        "\n"
        "    rm {}*\n"
        "\n"
        "(The trailing * also removes the -wal and -shm sidecars.)",
        path.string(), fmt::join(missing, ", "), shell_quoted(path));
}

}  // namespace

void init_data_root(const std::filesystem::path& root) {
    auto joined = root / "korvex.db";
    if (auto created = base::ensure_private_dir(root); !created) {
        base::log::warn(log_target, "data root {}: {}", root.string(), created.error().message);
    }
    std::lock_guard lock(path_cell_writer);
    if (const auto* fixed = path_cell.load()) {
        if (*fixed != joined) {
            stop_process(fmt::format("init_data_root: the database path was already fixed at {:?}, not {:?}",
                                     fixed->string(), joined.string()));
        }
        return;
    }
    // Never freed: the cell lives as long as the process.
    path_cell.store(new std::filesystem::path(std::move(joined)));
}

std::filesystem::path get_db_path() {
    if (const auto* fixed = path_cell.load()) return *fixed;
    stop_process("korvex::db::init_data_root() must be called before get_db_path()");
}

std::optional<std::filesystem::path> try_get_db_path() {
    if (const auto* fixed = path_cell.load()) return *fixed;
    return std::nullopt;
}

base::Result<std::filesystem::path> database_path(const std::optional<std::filesystem::path>& given) {
    if (given) return *given;
    if (auto fixed = try_get_db_path()) return *fixed;
    return base::fail(base::ErrorKind::invalid_input,
                      "no db_path set and db::init_data_root() was never called \u2014 pass an explicit db_path in "
                      "the options");
}

// Writers in this process take turns at a database's write lock.
// SQLite's own busy handler sleeps up to 100 ms between tries, so two writers
// taking turns left the lock idle for most of each wait; a writer here waits
// for the next commit or rollback of any engine connection instead, and
// tries again at once. Writers and readers elsewhere are tried every few
// milliseconds. Process-wide: the connections of every service share it.
class WriteEnds {
public:
    void ended() {
        {
            const std::scoped_lock held(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    // Waits until a write ends after `seen`, or `at_most`; the count then.
    std::uint64_t wait_after(std::uint64_t seen, std::chrono::milliseconds at_most) {
        std::unique_lock held(mutex_);
        changed_.wait_for(held, at_most, [&] { return count_ != seen; });
        return count_;
    }
    std::uint64_t count() {
        const std::scoped_lock held(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t count_ = 0;
};

WriteEnds& write_ends() {
    static WriteEnds ends;
    return ends;
}

constexpr std::chrono::milliseconds first_retry{1};
constexpr std::chrono::milliseconds retry_unwoken{5};

// A busy wait's start and the writes seen so far; the handler runs on the
// thread whose statement waits, and tries == 0 begins each wait.
struct BusyWait {
    std::chrono::steady_clock::time_point started;
    std::uint64_t seen = 0;
};
thread_local BusyWait busy_wait;

// The budget in milliseconds rides in the argument.
int wait_for_turn(void* budget_ms, int tries) {
    const auto now = std::chrono::steady_clock::now();
    if (tries == 0) busy_wait = {.started = now, .seen = write_ends().count()};
    const std::chrono::milliseconds budget(reinterpret_cast<std::intptr_t>(budget_ms));
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - busy_wait.started);
    if (spent >= budget) return 0;
    // A write may have ended between SQLite's try and the first call.
    const auto unwoken = tries == 0 ? first_retry : retry_unwoken;
    busy_wait.seen = write_ends().wait_after(busy_wait.seen, std::min(unwoken, budget - spent));
    return 1;
}

void wait_at_most(sqlite3* db, std::chrono::milliseconds budget) {
    sqlite3_busy_handler(db, &wait_for_turn, reinterpret_cast<void*>(static_cast<std::intptr_t>(budget.count())));
}

thread_local bool keeping_turn = false;

void write_ended() {
    if (!keeping_turn) write_ends().ended();
}

void rolled_back(void*) { write_ended(); }

// Committed pages are copied from the log into the database on a thread of
// its own, each file's copy asked by the commits that grow its log past a
// thousand pages and run with a connection opened for it. Run inside the
// commit, as SQLite does, a writer stood still for the copy and its sync,
// and a writer that keeps its turn skipped it, so the whole log was left to
// the commit past its bound (a tenth of a first catalogue's writing). A copy
// is passive: it never takes the write lock, so writers go on meanwhile.
// Process-wide, as the write lock's turns are. A child forked from the
// process has none of its threads: it copies nothing and holds nothing.
class LogCopier {
public:
    void ask(std::string path) {
        if (::getpid() != owner_) return;
        {
            const std::scoped_lock held(mutex_);
            asked_.insert(std::move(path));
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        asked_changed_.notify_one();
    }

    // No copy runs while the answer is held: SQLite answers a checkpoint
    // busy at once, without waiting, while another one runs.
    std::unique_lock<std::mutex> hold() {
        if (::getpid() != owner_) return {};
        return std::unique_lock(copying_);
    }

    // Returns once every copy asked before has run.
    void wait_for_copies() {
        if (::getpid() != owner_) return;
        std::unique_lock held(mutex_);
        copied_.wait(held, [&] { return asked_.empty() && !copying_now_; });
    }

private:
    [[noreturn]] void run() {
        std::unique_lock held(mutex_);
        while (true) {
            asked_changed_.wait(held, [&] { return !asked_.empty(); });
            const std::string path = std::move(asked_.extract(asked_.begin()).value());
            copying_now_ = true;
            held.unlock();
            copy(path);
            held.lock();
            copying_now_ = false;
            copied_.notify_all();
        }
    }

    void copy(const std::string& path) {
        const std::scoped_lock copying(copying_);
        // Never makes a database that is gone; reading it first tells the
        // connection the database is in WAL.
        auto connection = Connection::open(path, {.read_only = false, .create = false, .busy_timeout = busy_timeout});
        if (!connection || !connection->query_row<std::int64_t>("PRAGMA schema_version")) return;
        (void)base::sqlite::checkpoint(*connection, base::sqlite::CheckpointMode::passive);
    }

    const pid_t owner_ = ::getpid();
    std::mutex mutex_;
    std::condition_variable asked_changed_;
    std::set<std::string> asked_;
    bool copying_now_ = false;
    std::condition_variable copied_;
    std::thread thread_;
    std::mutex copying_;
};

// Never destroyed: its thread waits for asks until the process ends, and a
// forked child would wait at its exit for a thread it does not have.
LogCopier& log_copier() {
    static auto* const copier = new LogCopier;
    return *copier;
}

// Copies alone never empty a log that some reader is always in: past half
// the limit a commit waits a little for the readers in it and empties it. A
// reader that holds on is waited for again at the next commit, never long at
// any one, until the log passes five eighths of the limit, which leaves room
// for one large commit: then the readers are waited for as long as a long
// statement takes. Writers stand still meanwhile, so the log stops growing,
// and the wait stays well inside the time they wait for their turn. The wait
// is made of short tries: one try waits on the reader it first met, and
// readers that begin again at once keep that place taken, while the next try
// sees them past it. Below, the copier's step.
constexpr std::chrono::milliseconds log_wait{50};
constexpr std::chrono::milliseconds near_limit_wait{2000};
constexpr std::chrono::milliseconds log_try{10};
static_assert(near_limit_wait * 2 <= busy_timeout);

int bound_log(void* frames_bound, sqlite3* db, const char* schema, int frames) {
    write_ended();
    const auto bound = reinterpret_cast<std::intptr_t>(frames_bound);
    if (frames >= bound) {
        const auto held = log_copier().hold();
        const auto until = std::chrono::steady_clock::now() + (frames >= bound * 5 / 4 ? near_limit_wait : log_wait);
        wait_at_most(db, log_try);
        while (sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_BUSY &&
               std::chrono::steady_clock::now() < until) {}
        wait_at_most(db, busy_timeout);
    } else if (frames >= 1000) {
        // A temporary or in-memory database has no file to copy into.
        const char* path = sqlite3_db_filename(db, schema);
        if (path != nullptr && *path != '\0') log_copier().ask(path);
    }
    return SQLITE_OK;
}

// Every writer's connection journals as the schema says: write-ahead, synced
// at checkpoints rather than at every commit (the setting is per connection).
// A row that INSERT OR REPLACE takes away fires its delete triggers only with
// recursive triggers on; without them its index entries were left behind.
base::Result<void> ensure_wal(Connection& connection) {
    if (auto wal = base::sqlite::ensure_wal(connection); !wal) return wal;
    if (auto set = connection.execute_batch(
            fmt::format("PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = {}; PRAGMA recursive_triggers = ON",
                        wal_size_limit));
        !set) {
        return set;
    }
    auto page = connection.query_row<std::int64_t>("PRAGMA page_size");
    if (!page) return base::failed(page);
    const std::intptr_t frames_bound = wal_size_limit / 2 / (page->value_or(4096) + 24);
    wait_at_most(connection.raw(), busy_timeout);
    sqlite3_rollback_hook(connection.raw(), &rolled_back, nullptr);
    sqlite3_wal_hook(connection.raw(), &bound_log, reinterpret_cast<void*>(frames_bound));
    return {};
}

KeptTurn::KeptTurn() { keeping_turn = true; }

KeptTurn::~KeptTurn() {
    keeping_turn = false;
    write_ends().ended();
}

void wait_for_log_copies() { log_copier().wait_for_copies(); }

base::Result<void> checkpoint_for_stop(const std::filesystem::path& path) {
    // A connection learns the database is in WAL only once it reads it.
    auto connection = open_sync(path);
    if (!connection) return base::failed(connection);
    // No copy asked before the stop runs after it.
    log_copier().wait_for_copies();
    const auto held = log_copier().hold();
    auto done = base::sqlite::checkpoint(*connection, base::sqlite::CheckpointMode::truncate);
    if (!done) return base::failed(done);
    return {};
}

base::Result<void> record_clean_stop(Connection& connection) {
    auto recorded = connection.execute("INSERT INTO clean_stops (stopped_at) VALUES (unixepoch())");
    if (!recorded) return base::failed(recorded);
    return {};
}

base::Result<bool> take_clean_stop(Connection& connection) {
    auto taken = connection.execute("DELETE FROM clean_stops");
    if (!taken) return base::failed(taken);
    return *taken > 0;
}

base::Result<Connection> open_sync(const std::filesystem::path& path) {
    auto connection = Connection::open(path, read_write_options());
    if (!connection) return connection;
    if (auto wal = db::ensure_wal(*connection); !wal) return base::failed(wal);
    return connection;
}

base::Result<Connection> open_sync_ro(const std::filesystem::path& path) {
    return Connection::open(path, read_only_options());
}

base::Result<AsyncConnection> open_async_rw(const std::filesystem::path& path) {
    auto connection = AsyncConnection::open(path, read_write_options());
    if (!connection) return connection;
    if (auto wal = connection->call_wait([](Connection& c) { return db::ensure_wal(c); }); !wal) {
        return base::failed(wal);
    }
    return connection;
}

base::Result<AsyncConnection> open_async_ro(const std::filesystem::path& path) {
    return AsyncConnection::open(path, read_only_options());
}

base::Result<ServiceConnections> open_for_service(const std::filesystem::path& path) {
    {
        auto connection = open_sync(path);
        if (!connection) return std::unexpected(std::move(connection.error()).context("open database"));
        if (auto applied = schema::init(*connection); !applied) {
            return std::unexpected(std::move(applied.error()).context("initialize schema"));
        }
    }
    auto ro = open_async_ro(path);
    if (!ro) return std::unexpected(std::move(ro.error()).context("open db_ro"));
    auto rw = open_async_rw(path);
    if (!rw) return std::unexpected(std::move(rw.error()).context("open db_rw"));
    return ServiceConnections{std::make_shared<AsyncConnection>(std::move(*ro)),
                              std::make_shared<AsyncConnection>(std::move(*rw))};
}

base::Result<Connection> open_connection() {
    const auto path = get_db_path();
    if (path.has_parent_path()) {
        if (auto created = base::ensure_private_dir(path.parent_path()); !created) {
            return base::fail(created.error().kind,
                              fmt::format("Failed to create database directory: {}", created.error().message));
        }
    }
    auto connection = open_sync(path);
    if (!connection) {
        return base::fail(connection.error().kind,
                          fmt::format("Failed to open database: {}", connection.error().message),
                          connection.error().code);
    }
    if (auto compatible = migrations::check_schema_compatible(*connection, path); !compatible) {
        return base::failed(compatible);
    }
    if (auto applied = schema::init(*connection); !applied) {
        return base::fail(applied.error().kind,
                          fmt::format("Failed to initialize database schema: {}", applied.error().message),
                          applied.error().code);
    }
    return connection;
}

namespace schema {
namespace {

base::Result<bool> version_recorded(Connection& connection, std::int64_t version) {
    auto row =
        connection.query_row<std::int64_t>("SELECT EXISTS (SELECT 1 FROM schema_version WHERE version = ?1)", version);
    if (!row) return base::failed(row);
    return row->value_or(0) != 0;
}

// CREATE TRIGGER IF NOT EXISTS keeps a trigger of an older form: the name
// index's insert trigger from before version 12 is dropped and the schema
// run again, in one transaction.
base::Result<void> renew_name_entry_trigger(Connection& connection) {
    auto older = connection.query_row<std::int64_t>(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'file_names_fts_ai'");
    if (!older) return base::failed(older);
    if (older->value_or(0) == 0) return {};
    auto renewed = version_recorded(connection, 12);
    if (!renewed) return base::failed(renewed);
    if (*renewed) return {};
    auto transaction = connection.begin_immediate();
    if (!transaction) return base::failed(transaction);
    if (auto dropped = connection.execute_batch("DROP TRIGGER IF EXISTS file_names_fts_ai"); !dropped) return dropped;
    if (auto created = connection.execute_batch(text_index::without_pragmas(schema_sql)); !created) return created;
    return transaction->commit();
}

// What an older database keeps in a form this build no longer writes;
// CREATE ... IF NOT EXISTS keeps each such form, so it is dropped and made
// again.
struct OlderForms {
    // Before version 19 the name and folder indexes kept each trigram's positions.
    bool name_indexes = false;
    // Before version 20 the kinds indexes and the folder index and triggers
    // walked each row's path.
    bool catalogue_tests = false;
    bool any() const { return name_indexes || catalogue_tests; }
};

base::Result<OlderForms> older_forms(Connection& connection) {
    auto kept = connection.query_row<std::int64_t, std::int64_t, std::int64_t>(
        "SELECT COUNT(*) FILTER (WHERE name IN ('file_names_fts', 'folder_names_fts')), "
        "COUNT(*) FILTER (WHERE name = 'files'), COUNT(*) FILTER (WHERE name = 'schema_version') "
        "FROM sqlite_master WHERE type = 'table'");
    if (!kept) return base::failed(kept);
    const auto [name_tables, files, versions] = kept->value_or(std::tuple<std::int64_t, std::int64_t, std::int64_t>{});
    // A kept table of a version not recorded is of an older form.
    const auto older_than = [&](bool kept_table, std::int64_t version) -> base::Result<bool> {
        if (!kept_table) return false;
        if (versions == 0) return true;
        auto at = version_recorded(connection, version);
        if (!at) return base::failed(at);
        return !*at;
    };
    auto names = older_than(name_tables != 0, 19);
    if (!names) return base::failed(names);
    auto catalogue = older_than(files != 0, 20);
    if (!catalogue) return base::failed(catalogue);
    return OlderForms{.name_indexes = *names, .catalogue_tests = *catalogue};
}

// Each older form is dropped with what depends on it, made again by the
// schema and, for the name indexes, filled from files and file_folders, in
// one transaction: no reader sees a file without its name, nor a catalogue
// write a files table without its folder trigger. The schema it runs
// records version 12 too, whose trigger it renews alike.
base::Result<void> rebuild_older_forms(Connection& connection) {
    auto older = older_forms(connection);
    if (!older) return base::failed(older);
    if (!older->any()) return {};
    auto transaction = connection.begin_immediate();
    if (!transaction) return base::failed(transaction);
    // Another connection may have rebuilt them while this one waited.
    older = older_forms(connection);
    if (!older) return base::failed(older);
    if (!older->any()) return {};
    std::string dropped;
    if (older->name_indexes) {
        dropped +=
            "DROP TRIGGER IF EXISTS file_names_fts_ad; DROP TRIGGER IF EXISTS folder_names_fts_ai; "
            "DROP TRIGGER IF EXISTS folder_names_fts_ad; "
            "DROP TABLE IF EXISTS file_names_fts; DROP TABLE IF EXISTS folder_names_fts; ";
    }
    if (older->catalogue_tests) {
        dropped +=
            "DROP INDEX IF EXISTS idx_files_pictures; DROP INDEX IF EXISTS idx_files_mail; "
            "DROP INDEX IF EXISTS idx_files_recordings; DROP INDEX IF EXISTS idx_files_folder; ";
    }
    dropped += "DROP TRIGGER IF EXISTS file_names_fts_ai; DROP TRIGGER IF EXISTS file_names_fts_au;";
    if (auto done = connection.execute_batch(dropped); !done) return done;
    if (auto created = connection.execute_batch(text_index::without_pragmas(schema_sql)); !created) return created;
    if (older->name_indexes) {
        if (auto filled = connection.execute_batch(
                "INSERT INTO file_names_fts (rowid, filename) SELECT rowid, filename FROM files; "
                "INSERT INTO folder_names_fts (rowid, folder) SELECT rowid, folder FROM file_folders;");
            !filled) {
            return filled;
        }
    }
    return transaction->commit();
}

}  // namespace

base::Result<void> init(Connection& connection) {
    auto kept = connection.query_row<std::int64_t>(
        "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('files', 'schema_version')");
    if (!kept) return base::failed(kept);
    if (kept->value_or(0) != 0) {
        if (auto rebuilt = rebuild_older_forms(connection); !rebuilt) return rebuilt;
        if (auto renewed = renew_name_entry_trigger(connection); !renewed) return renewed;
    }
    if (auto applied = connection.execute_batch(schema_sql); !applied) return applied;
    if (kept->value_or(0) == 0) {
        // A database made now holds no text from before secrets were masked
        // and texts packed as they are stored: the start-up steps that do so
        // for older texts would read every text once for nothing.
        auto recorded = connection.execute(
            "INSERT OR IGNORE INTO schema_version (version, applied_at, description) VALUES "
            "(8, unixepoch(), ?1), (11, unixepoch(), ?2)",
            content_store::masking_version_description, stored_text::packed_version_description);
        if (!recorded) return base::failed(recorded);
    }
    return db::text_index::bring_forward(connection);
}

}  // namespace schema

namespace migrations {

base::Result<std::vector<std::string>> column_names(Connection& connection, std::string_view table) {
    return connection.query_all<std::string>("SELECT name FROM pragma_table_info(?1)", table);
}

base::Result<void> check_schema_compatible(Connection& connection, const std::filesystem::path& path) {
    auto count = connection.query_row<std::int64_t>(
        "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('table','view') AND name = ?1", "files");
    if (!count) return base::failed(count);
    if (count->value_or(0) == 0) return {};

    auto names = column_names(connection, "files");
    if (!names) return base::failed(names);
    std::vector<std::string> missing;
    for (std::string_view required : {"id", "device_id", "file_type", "size_bytes", "uri"}) {
        if (std::ranges::find(*names, required) == names->end()) missing.emplace_back(required);
    }
    if (missing.empty()) return {};
    return base::fail(base::ErrorKind::invalid_input, stale_message(path, missing));
}

}  // namespace migrations

}  // namespace korvex::db
