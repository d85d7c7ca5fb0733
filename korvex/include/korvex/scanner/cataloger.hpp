#pragma once
// The single writer that turns work items into `files` rows. Its worker takes
// items in batches of up to 1000 (8000 unpaced), paces them with the rate limiter, hashes
// changed files on several threads before taking the write lock, writes each batch in one
// immediate transaction, tells the extractor the ids it wrote, and puts
// retryable failures back after a back-off. A batch is hashed while the one
// before it is written, on a thread of its own; that thread begins it as the
// one before commits, and keeps its turn at the write lock ahead of other
// writers for up to two seconds of batches in a row.
//
// Modification times ahead of the clock are stored as the time of
// cataloguing, so later stages that compare their own write times with the
// file's never see a file that is always newer than its text. Such a file
// counts as unchanged while it keeps its future time, and is read once more
// when the clock passes it.
//
// Every item is judged by skipped::reason_for first, whoever sent it: a path
// passed over is neither hashed nor written, and a link that leads nowhere or
// out of the watched folders loses the row it may have had.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/db/error_handling.hpp"
#include "korvex/db/file_store.hpp"
#include "korvex/places.hpp"
#include "korvex/scanner/metrics.hpp"
#include "korvex/scanner/types.hpp"
#include "korvex/scanner/util.hpp"

namespace korvex::scanner::cataloger {

using db::error_handling::ProcessingError;
using types::FileWorkItem;

inline constexpr std::size_t batch_size = 1000;
// Unpaced, a batch takes up to this many waiting items: every write
// transaction rewrites most pages of the randomly keyed indexes of `files`, so
// fewer, larger transactions write fewer bytes a file, and the writer, which
// bounds a large first catalogue, commits and checkpoints less often. A paced
// batch stays at batch_size, since the pace, not the write, bounds it.
inline constexpr std::size_t unpaced_batch_size = 16000;
// An unpaced batch may always take this many: the first batch's look and
// hashes are waited for before anything is written, so it stays short.
inline constexpr std::size_t unpaced_first_batch_size = 4000;
inline constexpr std::chrono::milliseconds batch_wait{100};
// How long no work may come while a batch is written before the write is
// awaited as the last one.
inline constexpr std::chrono::milliseconds pause_while_writing{5};
// Larger files are catalogued without a hash.
inline constexpr std::uint64_t max_hashed_size = 68'719'476'736;
// Files of one batch hashed at once, the writer's thread among them: hashing,
// not the store, bounds a first catalogue.
inline constexpr std::size_t hash_threads = 6;

// What the cataloguing of one path consults besides the store.
struct Surroundings {
    places::Volumes volumes = places::Volumes();  // a Validate on a volume that is away keeps the row
    db::file_store::UnixClock now = {};                    // Unix seconds; the system's when empty
    std::int64_t unix_now() const;
};

// A hash taken before the write transaction, with the facts seen then: it
// is used only while the file still shows the same facts.
struct Prehashed {
    std::string hash;
    util::DiskFacts seen;
};
// By the path's own bytes: paths compared part by part cost the writer dearly.
using Hashes = std::unordered_map<std::string, Prehashed>;

// The id of the row written, none when nothing was written.
using ItemResult = std::expected<std::optional<std::string>, ProcessingError>;

// BLAKE3 of a file's bytes, or the package hash of a folder; lower-case hex.
base::Result<std::string> content_hash(const std::filesystem::path& path);

// Hashes of the items that will be written: new or changed hashable files,
// Validate items whose file moved included, read on up to hash_threads
// threads. Unreadable paths are left out (their write hashes again and keeps
// its own error). A batch's own look also makes each new or changed file's
// row there, from the facts the file still shows once hashed, so its write
// transaction reads no file of those.
Hashes hashes_before_writing(db::file_store::FileStore& store, std::span<const FileWorkItem> items,
                             const Surroundings& surroundings);

ItemResult index_file_hashed(db::file_store::FileStore& store, const std::filesystem::path& path, const Prehashed* prehashed,
                             const Surroundings& surroundings);
ItemResult process_work_item(db::file_store::FileStore& store, const FileWorkItem& item, const Hashes& hashes,
                             const Surroundings& surroundings);

// Counts one batch's outcomes, paired with its items in order. `sizes` holds
// per item the size its row was just written with, or the size an unchanged
// file showed when the batch looked at it; the file of an item without one is
// stat'ed for its bytes.
void record_batch(service::Metrics& metrics, std::span<const FileWorkItem> items, std::span<const ItemResult> outcomes,
                  std::span<const std::optional<std::uint64_t>> sizes, bool committed);

struct BatchOutcome {
    std::vector<ItemResult> outcomes;  // one per item, in order
    std::vector<std::string> written;  // ids of the rows written, in order
};

// One batch in one immediate transaction; the error text when the batch was
// lost. The first form opens a connection of its own.
base::Result<BatchOutcome> process_batch(const std::filesystem::path& db_path, std::span<const FileWorkItem> items,
                                         const Surroundings& surroundings, service::Metrics* metrics);
base::Result<BatchOutcome> process_batch(base::sqlite::Connection& connection, std::span<const FileWorkItem> items,
                                         const Surroundings& surroundings, service::Metrics* metrics);

struct Options {
    std::filesystem::path db_path;
    std::uint32_t rate_limit_files_per_sec = 1000;
    Surroundings surroundings;
    const base::Clock* clock = &base::system_clock();  // batch waits, pacing, retry delays
    // Called on the worker once the batches written have caught up with the
    // work sent: a write has ended and nothing more came within a batch wait.
    std::function<void()> caught_up = {};
};

class Cataloger {
public:
    // `orchestrator` receives the id of every row written, in order.
    Cataloger(base::Receiver<FileWorkItem> work, Options options, std::shared_ptr<service::Metrics> metrics = nullptr,
              std::optional<base::Sender<std::string>> orchestrator = std::nullopt);
    ~Cataloger();
    Cataloger(const Cataloger&) = delete;
    Cataloger& operator=(const Cataloger&) = delete;

    // Starts the worker on its own thread; a second call does nothing.
    void start();
    // Stops the worker after the batch in hand and its final flush; waits.
    void stop();
    // Waits for the worker to end by itself: once every sender is gone and
    // the retries it owes have run.
    void wait();

private:
    class Worker;
    std::unique_ptr<Worker> worker_;
    std::jthread thread_;
};

}  // namespace korvex::scanner::cataloger
