#include "korvex/scanner/cataloger.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <latch>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "korvex/db/database.hpp"
#include "korvex/file_types.hpp"
#include "korvex/scanner/rate_limiter.hpp"
#include "korvex/scanner/skipped.hpp"

namespace korvex::scanner::cataloger {
namespace {

// A path as a log line shows it, what is not UTF-8 replaced, copied only when
// the line is written: the writer logs every file at debug level, and the
// copy was made for each file while the line itself was filtered out.
struct Shown {
    const std::filesystem::path& path;
};

}  // namespace
}  // namespace korvex::scanner::cataloger

template <>
struct fmt::formatter<korvex::scanner::cataloger::Shown> : fmt::formatter<std::string_view> {
    auto format(const korvex::scanner::cataloger::Shown& shown, fmt::format_context& context) const {
        return fmt::formatter<std::string_view>::format(base::to_valid_utf8(shown.path.native()), context);
    }
};

namespace korvex::scanner::cataloger {
namespace {

namespace fs = std::filesystem;
using db::error_handling::ErrorKind;
constexpr std::string_view log_target = "korvex::scanner::cataloger";
// The longest run of batches written back to back ahead of other writers:
// well inside the time a writer waits for its turn before it gives up.
constexpr std::chrono::milliseconds keep_turn_limit = db::busy_timeout * 2 / 5;

Shown shown(const fs::path& path) { return {path}; }

// Whole Unix seconds; 0 when unknown or before the epoch.
std::int64_t unix_seconds(const std::optional<std::chrono::system_clock::time_point>& time) {
    if (!time) return 0;
    return std::max<std::int64_t>(std::chrono::floor<std::chrono::seconds>(time->time_since_epoch()).count(), 0);
}

// What the row records as the modification time: never later than now, and
// now when the disk gives no usable time.
std::int64_t recorded_time(const std::optional<std::chrono::system_clock::time_point>& time, std::int64_t now) {
    const std::int64_t seconds = unix_seconds(time);
    return seconds == 0 ? now : std::min(seconds, now);
}

std::int64_t recorded_size(const util::DiskFacts& facts) {
    return facts.is_file ? static_cast<std::int64_t>(facts.size) : 0;
}

// The row still describes the file. A file whose time is unknown or still
// ahead of the clock cannot have been written since: a write stamps the present.
// Times are whole seconds, so a rewrite within the stored second shows only in
// the size.
bool unchanged(const std::optional<db::file_store::FileTimes>& stored, const util::DiskFacts& facts, std::int64_t now) {
    if (!stored || stored->size_bytes != recorded_size(facts)) return false;
    const std::int64_t disk = unix_seconds(facts.modified);
    return disk == 0 || disk > now || stored->modified_at >= disk;
}

bool worth_hashing(const util::DiskFacts& facts) { return facts.is_file && facts.size <= max_hashed_size; }

std::string valid_or_empty(std::string text) { return base::is_valid_utf8(text) ? std::move(text) : std::string(); }

std::unexpected<ProcessingError> io_failure(const base::Error& error) {
    return std::unexpected(ProcessingError::from_io_error(error));
}

// "212ms", "4s 200ms": the short form retry lines show.
std::string human(std::chrono::milliseconds delay) {
    const auto seconds = delay.count() / 1000;
    const auto millis = delay.count() % 1000;
    if (seconds == 0) return fmt::format("{}ms", millis);
    if (millis == 0) return fmt::format("{}s", seconds);
    return fmt::format("{}s {}ms", seconds, millis);
}

// A row from before (a link since turned away, or catalogued before links
// were judged) goes with what was read through it. A name that is not UTF-8
// never had a row of its own, and its shown form may be another file's: the
// store is not asked.
ItemResult pass_over(db::file_store::FileStore& store, const fs::path& path, std::string_view reason) {
    skipped::note(path, reason);
    if (reason == skipped::name_not_utf8) return std::nullopt;
    if (auto deleted = store.mark_deleted(path); !deleted) return std::unexpected(deleted.error());
    return std::nullopt;
}

ItemResult validate(db::file_store::FileStore& store, const fs::path& path, const Hashes& hashes,
                    const Surroundings& surroundings) {
    const auto facts = util::on_disk(path);
    if (!facts) {
        if (surroundings.volumes.is_away(path)) {
            base::log::debug(log_target, "Kept a file whose disk is away: {:?}", shown(path));
            return std::nullopt;
        }
        // Only a file that is surely gone loses its row and everything derived
        // from it; a flaky share or a refused read keeps both.
        if (facts.error().code != ENOENT && facts.error().code != ENOTDIR) return io_failure(facts.error());
        if (auto deleted = store.mark_deleted(path); !deleted) return std::unexpected(deleted.error());
        base::log::debug(log_target, "Removed deleted file: {:?}", shown(path));
        return std::nullopt;
    }
    const auto stored = store.get_file_metadata(path);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::nullopt;
    if (!unchanged(*stored, *facts, surroundings.unix_now())) {
        const auto found = hashes.find(path.native());
        return index_file_hashed(store, path, found == hashes.end() ? nullptr : &found->second, surroundings);
    }
    if (auto stamped = store.update_last_scanned(path); !stamped) return std::unexpected(stamped.error());
    return std::nullopt;
}

using StoredRows = db::file_store::StoreResult<std::vector<std::optional<db::file_store::FileTimes>>>;

// Every item's row, by one statement, in the items' order.
StoredRows stored_rows(db::file_store::FileStore& store, std::span<const FileWorkItem> items) {
    std::vector<std::string_view> paths;
    paths.reserve(items.size());
    for (const auto& item : items) paths.push_back(item.path.native());
    return store.files_metadata(paths);
}

ItemResult keep_unchanged(const fs::path& path) {
    skipped::forget(path);  // turned back into the folders
    return std::nullopt;
}

}  // namespace

std::int64_t Surroundings::unix_now() const { return std::max<std::int64_t>(now ? now() : base::unix_seconds(), 0); }

base::Result<std::string> content_hash(const fs::path& path) {
    std::error_code error;
    if (fs::is_directory(path, error)) return util::hash_package(path);
    auto digest = base::blake3_file(path);
    if (!digest) return base::failed(digest);
    return base::to_hex(*digest);
}

namespace {

// The row a new or changed file is written as; none when the file is
// unchanged or passed over. `repos` remembers the folders' repositories.
using RecordResult = std::expected<std::optional<db::file_store::FileRecord>, ProcessingError>;

// The row of a file showing `facts`, with the hash of the bytes that showed them.
db::file_store::FileRecord record_of(const fs::path& path, const util::DiskFacts& facts,
                                     std::optional<std::string> hash, std::optional<std::string> repo_url,
                                     std::int64_t now) {
    const std::string filename = valid_or_empty(path.filename().native());
    return db::file_store::FileRecord{
        .path = path,
        .filename = filename,
        .parent_dir = valid_or_empty(path.parent_path().native()),
        .file_type = std::string(file_types::file_type_for_extension(base::extension_of(path.native()))),
        .size_bytes = recorded_size(facts),
        .created_at = recorded_time(facts.created, now),
        .modified_at = recorded_time(facts.modified, now),
        .content_hash = std::move(hash),
        .is_hidden = filename.starts_with('.'),
        .repo_url = std::move(repo_url),
    };
}

bool of_public_repo(const std::optional<std::string>& repo_url, const fs::path& path) {
    if (!util::is_public_repo(repo_url.value_or(""))) return false;
    base::log::debug(log_target, "Skipping public repository file: {:?}", shown(path));
    return true;
}

bool still_unchanged(const std::optional<db::file_store::FileTimes>& stored, const util::DiskFacts& facts,
                     std::int64_t now, const fs::path& path) {
    if (!unchanged(stored, facts, now)) return false;
    base::log::debug(log_target, "Skipping unchanged file: {:?}", shown(path));
    return true;
}

// `stored` is the path's row as the write transaction sees it.
RecordResult record_for(const fs::path& path, const std::optional<db::file_store::FileTimes>& stored,
                        const Prehashed* prehashed, const Surroundings& surroundings, util::RepoUrls& repos) {
    const auto facts = util::on_disk(path);
    if (!facts) return io_failure(facts.error());
    const std::int64_t now = surroundings.unix_now();
    if (still_unchanged(stored, *facts, now, path)) return std::nullopt;
    auto repo_url = repos.of(path);
    if (of_public_repo(repo_url, path)) return std::nullopt;

    std::optional<std::string> hash;
    // A hash taken before the file changed again would describe other bytes.
    if (prehashed && prehashed->seen == *facts) {
        hash = prehashed->hash;
    } else if (worth_hashing(*facts)) {
        auto fresh = content_hash(path);
        if (!fresh) return io_failure(fresh.error());
        hash = std::move(*fresh);
    }
    return record_of(path, *facts, std::move(hash), std::move(repo_url), now);
}

// A new or changed file's row, made before the write transaction from the
// facts seen again once its bytes were hashed; no row for a public
// repository's file. The write still compares the facts with the row it finds.
struct Prepared {
    util::DiskFacts facts;
    std::optional<db::file_store::FileRecord> record;
};

// What the look before a batch's write found, per item: whether its row
// already describes the file, with the size it showed then for the counts,
// and the row it is to be written as.
struct Looked {
    Hashes hashes;
    std::vector<bool> unchanged;
    std::vector<std::uint64_t> unchanged_sizes;
    std::vector<std::optional<Prepared>> prepared;
};

// A path's facts, none when it is passed over: a path that is no link, as
// most are, is stat'ed once for both, from the folder `folder` holds.
std::optional<base::Result<util::DiskFacts>> facts_unless_passed_over(const fs::path& path, util::FolderFacts& folder) {
    if (auto own = folder.on_disk_unless_link_in(path)) {
        if (skipped::reason_for_unlinked(path)) return std::nullopt;
        return own;
    }
    if (skipped::reason_for(path)) return std::nullopt;
    return util::on_disk(path);
}

// Items come in the walk's order, a folder's files side by side: each run
// of one folder's items is stat'ed from one open folder. Answers each run's
// first item, then the items' count. A run stays short enough that one big
// folder still spreads over the threads.
constexpr std::size_t longest_folder_run = 64;

std::vector<std::size_t> folder_runs(std::span<const FileWorkItem> items) {
    std::vector<std::size_t> starts;
    std::string_view last_folder;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string_view folder = util::folder_of(items[i].path.native());
        if (starts.empty() || folder != last_folder || i - starts.back() == longest_folder_run) starts.push_back(i);
        last_folder = folder;
    }
    starts.push_back(items.size());
    return starts;
}

Looked look_before_writing(db::file_store::FileStore& store, std::span<const FileWorkItem> items,
                           const Surroundings& surroundings) {
    // The store is asked on this thread alone, every item's row first; the
    // disk is then read on all the threads: first the links and facts, each
    // thread taking the next folder run, then the bytes of the files to
    // hash, each taking the next file, so hashing spreads whatever the
    // folders. Rows that cannot be read count as none: the write looks again.
    auto rows = stored_rows(store, items);
    const std::vector<std::optional<db::file_store::FileTimes>> stored =
        rows ? std::move(*rows) : std::vector<std::optional<db::file_store::FileTimes>>(items.size());

    struct Seen {
        std::optional<util::DiskFacts> facts;  // set when the file is to be hashed
        base::Result<std::string> hash = std::string();
        bool unchanged = false;
        std::uint64_t size = 0;  // set when unchanged
        bool settled = false;    // the file showed the same facts once hashed
    };
    std::vector<Seen> seen(items.size());
    const std::int64_t now = surroundings.unix_now();
    const auto compare = [&](std::size_t i, util::FolderFacts& folder) {
        const auto& item = items[i];
        const auto looked_at = facts_unless_passed_over(item.path, folder);
        if (!looked_at || !*looked_at || !worth_hashing(**looked_at)) return;
        const util::DiskFacts& facts = **looked_at;
        // Validate writes only a catalogued file that moved on.
        if (item.operation == types::FileOperation::validate && !stored[i]) return;
        if (unchanged(stored[i], facts, now)) {
            seen[i].unchanged = true;
            seen[i].size = facts.size;
            return;
        }
        seen[i].facts = facts;
    };
    const auto hash = [&](std::size_t i) {
        if (!seen[i].facts) return;
        seen[i].hash = content_hash(items[i].path);
        const auto after = util::on_disk(items[i].path);
        seen[i].settled = seen[i].hash && after && *after == *seen[i].facts;
    };
    const std::vector<std::size_t> runs = folder_runs(items);
    const std::size_t threads = std::max<std::size_t>(1, std::min(hash_threads, items.size()));
    std::atomic<std::size_t> next_run = 0;
    std::atomic<std::size_t> next_file = 0;
    std::latch compared(static_cast<std::ptrdiff_t>(threads));
    const auto look_at_some = [&] {
        util::FolderFacts folder;
        for (std::size_t r; (r = next_run.fetch_add(1)) + 1 < runs.size();) {
            for (std::size_t i = runs[r]; i < runs[r + 1]; ++i) compare(i, folder);
        }
        compared.arrive_and_wait();
        for (std::size_t i; (i = next_file.fetch_add(1)) < items.size();) hash(i);
    };
    // Threads of their own, not the compute pool: the walk's tasks there may
    // wait on this writer to take their items.
    {
        std::vector<std::jthread> helpers;
        for (std::size_t h = 1; h < threads; ++h) helpers.emplace_back(look_at_some);
        look_at_some();
    }

    Looked looked;
    looked.unchanged.assign(items.size(), false);
    looked.unchanged_sizes.assign(items.size(), 0);
    looked.prepared.resize(items.size());
    util::RepoUrls repos;
    for (std::size_t i = 0; i < items.size(); ++i) {
        looked.unchanged[i] = seen[i].unchanged;
        looked.unchanged_sizes[i] = seen[i].size;
        if (!seen[i].facts || !seen[i].hash) continue;
        const auto& path = items[i].path;
        const util::DiskFacts& facts = *seen[i].facts;
        // A validate goes its own way; a file that changed while it was
        // hashed is hashed again by the write.
        if (seen[i].settled && items[i].operation != types::FileOperation::validate) {
            auto repo_url = repos.of(path);
            looked.prepared[i] = of_public_repo(repo_url, path)
                                     ? Prepared{facts, std::nullopt}
                                     : Prepared{facts, record_of(path, facts, *seen[i].hash, std::move(repo_url), now)};
        }
        looked.hashes.insert_or_assign(path.native(), Prehashed{std::move(*seen[i].hash), facts});
    }
    return looked;
}

}  // namespace

Hashes hashes_before_writing(db::file_store::FileStore& store, std::span<const FileWorkItem> items,
                             const Surroundings& surroundings) {
    return look_before_writing(store, items, surroundings).hashes;
}

ItemResult index_file_hashed(db::file_store::FileStore& store, const fs::path& path, const Prehashed* prehashed,
                             const Surroundings& surroundings) {
    const auto stored = store.get_file_metadata(path);
    if (!stored) return std::unexpected(stored.error());
    util::RepoUrls repos;
    auto record = record_for(path, *stored, prehashed, surroundings, repos);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) return std::nullopt;
    auto id = store.upsert_file(**record);
    if (!id) return std::unexpected(id.error());
    base::log::debug(log_target, "Indexed: {:?} (file_id={})", shown(path), *id);
    return std::move(*id);
}

ItemResult process_work_item(db::file_store::FileStore& store, const FileWorkItem& item, const Hashes& hashes,
                             const Surroundings& surroundings) {
    if (const auto reason = skipped::reason_for(item.path)) return pass_over(store, item.path, *reason);
    skipped::forget(item.path);  // turned back into the folders, or gone
    if (item.operation == types::FileOperation::validate) return validate(store, item.path, hashes, surroundings);
    const auto found = hashes.find(item.path.native());
    return index_file_hashed(store, item.path, found == hashes.end() ? nullptr : &found->second, surroundings);
}

void record_batch(service::Metrics& metrics, std::span<const FileWorkItem> items, std::span<const ItemResult> outcomes,
                  std::span<const std::optional<std::uint64_t>> sizes, bool committed) {
    const std::size_t count = std::min(items.size(), outcomes.size());
    for (std::size_t i = 0; i < count; ++i) {
        const auto& outcome = outcomes[i];
        if (!outcome) {
            const ErrorKind kind = outcome.error().kind;
            auto& counter = kind == ErrorKind::transient   ? metrics.transient_errors
                            : kind == ErrorKind::permanent ? metrics.permanent_errors
                                                           : metrics.unknown_errors;
            counter.fetch_add(1, std::memory_order_relaxed);
        } else if (!committed) {
            metrics.transient_errors.fetch_add(1, std::memory_order_relaxed);
        } else if (items[i].operation == types::FileOperation::validate) {
            metrics.files_validated.fetch_add(1, std::memory_order_relaxed);
        } else {
            std::uint64_t bytes = 0;
            if (i < sizes.size() && sizes[i]) {
                bytes = *sizes[i];
            } else if (const auto facts = util::on_disk(items[i].path)) {
                bytes = facts->size;
            }
            metrics.files_indexed.fetch_add(1, std::memory_order_relaxed);
            metrics.bytes_indexed.fetch_add(bytes, std::memory_order_relaxed);
        }
    }
}

namespace {

base::Result<base::sqlite::Connection> open_writer(const fs::path& db_path) {
    auto connection = db::open_sync(db_path);
    if (!connection) return base::fail(base::ErrorKind::database, "Failed to open DB: " + connection.error().message);
    // A batch touches every index of `files`: pages it dirties stay in memory
    // until the commit instead of spilling to the log mid-batch.
    if (auto cache = connection->execute("PRAGMA cache_size = -32768"); !cache) return base::failed(cache);
    // A statement that fires triggers keeps the pages it changes in a journal
    // of its own, for its rollback; on disk that was most of a batch's writes.
    if (auto temp = connection->execute("PRAGMA temp_store = MEMORY"); !temp) return base::failed(temp);
    return connection;
}

// A batch's new and changed rows, kept back to be written by one statement.
// Paths are held as views of the batch's own items, which outlive it.
class StagedRows {
public:
    bool holds(const fs::path& path) const { return paths_.contains(path.native()); }

    // `had_row`: whether the transaction found a row of the path.
    void add(std::size_t item, const fs::path& item_path, db::file_store::FileRecord record, bool had_row) {
        paths_.insert(item_path.native());
        items_.push_back(item);
        records_.push_back(std::move(record));
        any_had_row_ = any_had_row_ || had_row;
    }

    // Sets each staged item's outcome. Should the statement fail, each row is
    // written alone, so a row that cannot be written costs only its own item.
    // New paths alone, as a first catalogue's are, are not looked up again.
    void write(db::file_store::FileStore& store, std::vector<ItemResult>& outcomes) {
        if (records_.empty()) return;
        if (auto ids = any_had_row_ ? store.upsert_files(records_) : store.insert_files(records_)) {
            for (std::size_t i = 0; i < items_.size(); ++i) outcomes[items_[i]] = std::move((*ids)[i]);
        } else {
            for (std::size_t i = 0; i < items_.size(); ++i) {
                auto id = store.upsert_file(records_[i]);
                outcomes[items_[i]] = id ? ItemResult(std::move(*id)) : std::unexpected(std::move(id.error()));
            }
        }
        paths_.clear();
        items_.clear();
        records_.clear();
        any_had_row_ = false;
    }

private:
    std::unordered_set<std::string_view> paths_;
    std::vector<std::size_t> items_;
    std::vector<db::file_store::FileRecord> records_;
    bool any_had_row_ = false;
};

}  // namespace

base::Result<BatchOutcome> process_batch(const fs::path& db_path, std::span<const FileWorkItem> items,
                                         const Surroundings& surroundings, service::Metrics* metrics) {
    auto connection = open_writer(db_path);
    if (!connection) return base::failed(connection);
    return process_batch(*connection, items, surroundings, metrics);
}

namespace {

using Begun = base::Result<base::sqlite::Transaction>;

Begun begin_write(base::sqlite::Connection& connection) {
    auto transaction = connection.begin_immediate();
    if (!transaction) {
        return base::fail(base::ErrorKind::database, "Failed to start transaction: " + transaction.error().message);
    }
    return transaction;
}

// The write after this one: whether it is waiting, asked just before the
// commit, and what begins it, run as soon as the commit has succeeded. While
// it waits, the commit keeps the turn at the write lock for it.
struct Successor {
    std::function<bool()> waiting;
    std::function<void()> begin;
};

// Writes in the transaction `begun` on `connection` and commits it; the rows
// the look prepared are taken from it.
base::Result<BatchOutcome> write_looked(base::sqlite::Connection& connection, Begun begun,
                                        std::span<const FileWorkItem> items, Looked& looked,
                                        const Surroundings& surroundings, service::Metrics* metrics,
                                        const Successor* successor = nullptr) {
    if (!begun) return base::failed(begun);
    auto transaction = std::move(*begun);
    db::file_store::FileStore store(connection, surroundings.now);
    const Hashes& hashes = looked.hashes;
    const std::vector<bool>& unchanged_items = looked.unchanged;
    const std::int64_t now = surroundings.unix_now();
    std::vector<ItemResult> outcomes(items.size(), std::nullopt);
    // Each written row's size, so the counts need not stat its file again.
    std::vector<std::optional<std::uint64_t>> sizes(items.size());
    StagedRows staged;
    util::RepoUrls repos;
    // The rows as the transaction found them, read once when first needed; a
    // path an earlier item wrote or removed is looked at again.
    std::optional<StoredRows> rows;
    std::unordered_set<std::string_view> touched;  // views of the items' paths
    const auto row_now = [&](std::size_t i) -> db::file_store::StoreResult<std::optional<db::file_store::FileTimes>> {
        if (!rows) rows = stored_rows(store, items);
        const fs::path& path = items[i].path;
        if (*rows && !touched.contains(path.native())) return (**rows)[i];
        return store.get_file_metadata(path);
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        // Found unchanged a moment ago, its row stands: a file is stat'ed and
        // compared once, and counted by the size it showed then. A validate
        // still stamps its row.
        if (unchanged_items[i] && item.operation != types::FileOperation::validate) {
            outcomes[i] = keep_unchanged(item.path);
            sizes[i] = looked.unchanged_sizes[i];
        } else if (auto& prepared = looked.prepared[i]) {
            // Its disk was read by the look: only the row is compared here.
            if (staged.holds(item.path)) staged.write(store, outcomes);
            skipped::forget(item.path);
            const auto stored = row_now(i);
            touched.insert(item.path.native());
            if (!stored) {
                outcomes[i] = std::unexpected(stored.error());
            } else if (prepared->record && !still_unchanged(*stored, prepared->facts, now, item.path)) {
                sizes[i] = static_cast<std::uint64_t>(prepared->record->size_bytes);
                staged.add(i, item.path, std::move(*prepared->record), stored->has_value());
            }
        } else if (item.operation != types::FileOperation::validate && !skipped::reason_for(item.path)) {
            // Its facts are read from the rows before it.
            if (staged.holds(item.path)) staged.write(store, outcomes);
            skipped::forget(item.path);
            const auto found = hashes.find(item.path.native());
            const auto stored = row_now(i);
            auto record = stored ? record_for(item.path, *stored, found == hashes.end() ? nullptr : &found->second,
                                              surroundings, repos)
                                 : RecordResult(std::unexpected(stored.error()));
            touched.insert(item.path.native());
            if (!record) {
                outcomes[i] = std::unexpected(std::move(record.error()));
            } else if (*record) {
                sizes[i] = static_cast<std::uint64_t>((*record)->size_bytes);
                staged.add(i, item.path, std::move(**record), stored->has_value());
            }
        } else {
            // Every other write lands after the rows staged before it.
            staged.write(store, outcomes);
            outcomes[i] = process_work_item(store, item, hashes, surroundings);
            touched.insert(item.path.native());
        }
    }
    staged.write(store, outcomes);

    BatchOutcome batch;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& outcome = outcomes[i];
        if (outcome) {
            base::log::debug(log_target, "Successfully processed {:?}", shown(items[i].path));
            if (*outcome) batch.written.push_back(**outcome);
        } else {
            base::log::error(log_target, "Failed to process {:?} (attempt {}): {} ({})", shown(items[i].path),
                             items[i].retry_count + 1, outcome.error().message, to_string(outcome.error().kind));
        }
    }
    batch.outcomes = std::move(outcomes);
    std::optional<db::KeptTurn> kept;
    if (successor && successor->waiting()) kept.emplace();
    const auto commit = transaction.commit();
    if (commit && successor) successor->begin();
    kept.reset();
    if (metrics) record_batch(*metrics, items, batch.outcomes, sizes, commit.has_value());
    if (!commit) {
        return base::fail(base::ErrorKind::database, "Failed to commit transaction: " + commit.error().message);
    }
    return batch;
}

}  // namespace

base::Result<BatchOutcome> process_batch(base::sqlite::Connection& connection, std::span<const FileWorkItem> items,
                                         const Surroundings& surroundings, service::Metrics* metrics) {
    db::file_store::FileStore store(connection, surroundings.now);
    // Hashing reads whole files: done before the write lock is taken.
    Looked looked = look_before_writing(store, items, surroundings);
    return write_looked(connection, begin_write(connection), items, looked, surroundings, metrics);
}

class Cataloger::Worker {
    // A batch looked at and handed to the writer, and its outcome once written.
    struct Handed {
        std::vector<FileWorkItem> items;
        std::string failure;
        Looked looked;
    };
    // Handed back whole, so the batch is freed on the worker's thread, which
    // waits for the write anyway, rather than on the writer's, whose next
    // transaction is open meanwhile and holds the lock.
    struct Written {
        Handed handed;
        base::Result<BatchOutcome> done;
    };
    // The writer's thread and what passes between it and this one.
    struct Writing {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Handed> next;   // handed on, not yet taken
        bool taking = true;           // the thread still takes a batch handed on
        std::deque<Written> written;  // not yet settled, oldest first
        std::jthread thread;
    };

public:
    Worker(base::Receiver<FileWorkItem> work, Options options, std::shared_ptr<service::Metrics> metrics,
           std::optional<base::Sender<std::string>> orchestrator)
        : work_(std::move(work)),
          options_(std::move(options)),
          metrics_(std::move(metrics)),
          orchestrator_(std::move(orchestrator)),
          limiter_(options_.rate_limit_files_per_sec, *options_.clock) {}

    void run(std::stop_token stop) {
        base::log::info(log_target, "Starting catalog worker");
        std::vector<FileWorkItem> batch;
        batch.reserve(batch_limit());
        bool closed = false;
        while (!closed && !stop.stop_requested()) {
            take_due_retries(batch);
            auto item = work_.recv_until(clock(), next_wake(), stop);
            if (item) {
                batch.push_back(std::move(*item));
                fill(batch);
                pace(batch, stop);
                run_batch(batch, "Failed to process batch: ");
            } else if (item.error() == base::RecvFailure::closed) {
                base::log::info(log_target, "Work channel closed, indexer finishing");
                closed = true;
            } else if (!batch.empty()) {
                run_batch(batch, "Failed to process batch: ");
            } else if (finish_writing() && options_.caught_up) {
                options_.caught_up();  // and its retries fall due on this loop's clock
            }
        }
        if (!closed) base::log::info(log_target, "Cataloger shutting down");
        finish_writing();
        // Nobody can send any more: the retries still owed are the only work left.
        while (closed && !retries_.empty() && clock().sleep_until(retries_.begin()->first, stop)) {
            take_due_retries(batch);
            run_batch(batch, "Failed to process batch: ");
            finish_writing();
        }
        take_due_retries(batch);
        if (!batch.empty()) run_batch(batch, "Failed to process final batch: ");
        finish_writing();
    }

private:
    const base::Clock& clock() const { return *options_.clock; }

    // Unpaced, a batch takes at most twice the one before it: its look runs
    // while that one is written, and a much longer look leaves the writer
    // waiting, as at the start of a catalogue.
    std::size_t batch_limit() const {
        if (limiter_.rate() != 0) return batch_size;
        return std::clamp(2 * last_batch_, unpaced_first_batch_size, unpaced_batch_size);
    }

    // While a batch is being written, a pause in the work is taken as its end:
    // the write is awaited and the catch-up told as it ends, not a batch wait on.
    base::Clock::time_point next_wake() const {
        const auto wait_limit = clock().now() + (writing_ ? pause_while_writing : batch_wait);
        return retries_.empty() ? wait_limit : std::min(wait_limit, retries_.begin()->first);
    }

    // Whatever is already waiting, up to a full batch.
    void fill(std::vector<FileWorkItem>& batch) {
        while (batch.size() < batch_limit()) {
            auto more = work_.try_recv();
            if (!more) return;
            batch.push_back(std::move(*more));
        }
    }

    // One wait a batch, whatever it holds; a stop ends the wait and the batch still goes.
    void pace(const std::vector<FileWorkItem>& batch, std::stop_token stop) { limiter_.acquire(batch.size(), stop); }

    // Leaves room for the item that may come with them.
    void take_due_retries(std::vector<FileWorkItem>& batch) {
        const auto now = clock().now();
        while (!retries_.empty() && retries_.begin()->first <= now && batch.size() + 1 < batch_limit()) {
            batch.push_back(std::move(retries_.begin()->second));
            retries_.erase(retries_.begin());
        }
    }

    // The batch is looked at (hashed) while the one before it is written, then
    // handed to the writer's thread, which begins its transaction as the one
    // before commits. A batch that fails whole is logged after `failure` and
    // dropped.
    void run_batch(std::vector<FileWorkItem>& batch, std::string_view failure) {
        Looked looked = look(batch);
        // Rows the write in hand may change after the look read them.
        for (std::size_t i = 0; i < batch.size() && !written_paths_.empty(); ++i) {
            if (written_paths_.contains(batch[i].path.native())) looked.unchanged[i] = false;
        }
        last_batch_ = batch.size();
        written_paths_.clear();
        // A file found unchanged keeps its row untouched by this write (a
        // validate's stamp aside), so only the others are remembered: an
        // unchanged start remembers none.
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (!looked.unchanged[i] || batch[i].operation == types::FileOperation::validate)
                written_paths_.insert(batch[i].path.native());
        }
        Handed handed{std::move(batch), std::string(failure), std::move(looked)};
        batch.clear();
        if (pass_on(handed)) {
            settle(take_written());  // the batch before it
            return;
        }
        finish_writing();
        Writing& writing = writing_.emplace();
        writing.thread = std::jthread(
            [this, &writing, first = std::move(handed)]() mutable { write_in_turn(writing, std::move(first)); });
    }

    // Before the writer's transaction, from a connection of its own; without
    // one the write looks for itself.
    Looked look(const std::vector<FileWorkItem>& batch) {
        if (!reader_) {
            if (auto opened = db::open_sync_ro(options_.db_path)) reader_.emplace(std::move(*opened));
        }
        if (!reader_)
            return Looked{{},
                          std::vector<bool>(batch.size(), false),
                          std::vector<std::uint64_t>(batch.size(), 0),
                          std::vector<std::optional<Prepared>>(batch.size())};
        db::file_store::FileStore store(*reader_, options_.surroundings.now);
        return look_before_writing(store, batch, options_.surroundings);
    }

    // Waits for the batches handed to the writer and settles their outcomes;
    // whether there were any.
    bool finish_writing() {
        if (!writing_) return false;
        writing_->thread.join();
        for (auto& written : writing_->written) settle(std::move(written));
        writing_.reset();
        return true;
    }

    // Hands a batch to the writer's thread while it still takes more.
    bool pass_on(Handed& handed) {
        if (!writing_) return false;
        {
            const std::scoped_lock held(writing_->mutex);
            if (!writing_->taking) return false;
            writing_->next.emplace(std::move(handed));
        }
        return true;
    }

    // The oldest batch written and not yet settled, once written.
    Written take_written() {
        std::unique_lock held(writing_->mutex);
        writing_->changed.wait(held, [this] { return !writing_->written.empty(); });
        Written written = std::move(writing_->written.front());
        writing_->written.pop_front();
        return written;
    }

    void settle(Written written) {
        if (!written.done) {
            base::log::error(log_target, "{}{}", written.handed.failure, written.done.error().message);
        } else {
            schedule_retries(written.handed.items, written.done->outcomes);
        }
    }

    // On the writer's thread: the batch given, then each one handed on
    // while it was written. A batch handed on takes the write lock as its
    // predecessor commits, ahead of the other writers that commit wakes, for
    // up to keep_turn_limit of writes in a row: the catalogue is written
    // first, and they still get their turn well inside their busy wait.
    void write_in_turn(Writing& writing, Handed handed) {
        std::optional<Begun> begun(begin_on_writer());
        auto turn_began = std::chrono::steady_clock::now();
        while (true) {
            Begun current = std::move(*begun);
            begun.reset();
            std::optional<Handed> next;
            bool taken = false;
            const Successor successor{
                .waiting =
                    [&] {
                        const auto now = std::chrono::steady_clock::now();
                        const std::scoped_lock held(writing.mutex);
                        if (writing.next && now - turn_began < keep_turn_limit) return true;
                        turn_began = now;
                        return false;
                    },
                .begin =
                    [&] {
                        taken = true;
                        {
                            const std::scoped_lock held(writing.mutex);
                            next.swap(writing.next);
                            writing.taking = next.has_value();
                        }
                        if (next) begun.emplace(begin_on_writer());
                    },
            };
            auto done = write_looked_on_writer(std::move(current), handed, successor);
            if (!taken) successor.begin();
            if (done) notify(done->written);
            {
                const std::scoped_lock held(writing.mutex);
                writing.written.push_back({std::move(handed), std::move(done)});
            }
            writing.changed.notify_all();
            if (!next) return;
            handed = std::move(*next);
        }
    }

    // One connection for every batch, so its statements and pages are reused;
    // one that failed a batch is opened afresh for the next.
    Begun begin_on_writer() {
        if (!writer_) {
            auto opened = open_writer(options_.db_path);
            if (!opened) return base::failed(opened);
            writer_.emplace(std::move(*opened));
        }
        return begin_write(*writer_);
    }

    base::Result<BatchOutcome> write_looked_on_writer(Begun begun, Handed& handed, const Successor& successor) {
        if (!begun) {
            writer_.reset();
            return base::failed(begun);
        }
        auto done = write_looked(*writer_, std::move(begun), handed.items, handed.looked, options_.surroundings,
                                 metrics_.get(), &successor);
        if (!done) writer_.reset();
        return done;
    }

    // The batch's ids at once: one by one, the writer traded the channel's
    // lock with the orchestrator for each while its next transaction stood open.
    void notify(const std::vector<std::string>& ids) {
        if (!orchestrator_) return;
        if (auto sent = orchestrator_->send_all(ids); !sent) {
            base::log::warn(log_target, "Failed to notify the orchestrator about {} written files: {}", ids.size(),
                            sent.error().message);
        }
    }

    void schedule_retries(const std::vector<FileWorkItem>& batch, const std::vector<ItemResult>& outcomes) {
        for (std::size_t i = 0; i < batch.size() && i < outcomes.size(); ++i) {
            if (outcomes[i]) continue;
            const auto& item = batch[i];
            if (db::error_handling::should_retry(outcomes[i].error().kind, item.retry_count)) {
                const auto delay = db::error_handling::calculate_backoff_delay(item.retry_count + 1);
                base::log::warn(log_target, "Scheduling retry for {:?} (attempt {}) after {}", shown(item.path),
                                item.retry_count + 2, human(delay));
                retries_.emplace(clock().now() + delay, item.retried());
            } else {
                base::log::error(log_target, "Giving up on {:?} after {} attempts", shown(item.path),
                                 item.retry_count + 1);
            }
        }
    }

    base::Receiver<FileWorkItem> work_;
    Options options_;
    std::shared_ptr<service::Metrics> metrics_;
    std::optional<base::Sender<std::string>> orchestrator_;
    rate_limiter::RateLimiter limiter_;
    std::multimap<base::Clock::time_point, FileWorkItem> retries_;  // by due time
    std::optional<base::sqlite::Connection> writer_;
    std::optional<base::sqlite::Connection> reader_;
    std::optional<Writing> writing_;
    // The paths whose rows the last batch handed over may write, and its size.
    std::unordered_set<std::string> written_paths_;
    std::size_t last_batch_ = 0;
};

Cataloger::Cataloger(base::Receiver<FileWorkItem> work, Options options, std::shared_ptr<service::Metrics> metrics,
                     std::optional<base::Sender<std::string>> orchestrator)
    : worker_(
          std::make_unique<Worker>(std::move(work), std::move(options), std::move(metrics), std::move(orchestrator))) {}

Cataloger::~Cataloger() { stop(); }

void Cataloger::start() {
    if (thread_.joinable() || !worker_) return;
    thread_ = std::jthread([worker = worker_.get()](std::stop_token stop) { worker->run(std::move(stop)); });
}

void Cataloger::stop() {
    thread_.request_stop();
    wait();
}

void Cataloger::wait() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace korvex::scanner::cataloger
