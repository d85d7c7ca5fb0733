#include "korvex/extractor/service.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/sqlite.hpp"
#include "korvex/db/archive_members.hpp"
#include "korvex/db/content_store.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/field_store.hpp"
#include "korvex/db/file_store.hpp"
#include "korvex/extractor/procedure.hpp"
#include "korvex/extractor/reader_memory.hpp"
#include "korvex/extractor/types.hpp"
#include "korvex/file_types.hpp"
#include "korvex/power.hpp"
#include "korvex/scanner/never_read.hpp"
#include "korvex/scanner/skipped.hpp"
#include "korvex/ocr/speech.hpp"
#include "korvex/utils.hpp"

namespace korvex::extractor::service {
namespace {

using base::sqlite::AsyncConnection;
using base::sqlite::Connection;
using db::file_store::FileStore;
using db::file_store::WorkPair;
using reader_pool::ReaderPool;
using reader_pool::ReadRequest;

constexpr std::string_view log_target = "korvex::extractor::service";
constexpr std::string_view exif_tag = "exif_v2";
constexpr std::string_view mail_tag = "mail_facts_v1";
constexpr std::string_view speech_tag = "speech_v1";
constexpr std::int64_t speech_retry_secs = 86'400;

constexpr std::array<std::string_view, 10> image_selection{"jpg", "jpeg", "png", "webp", "bmp",
                                                           "tif", "tiff", "gif", "heic", "heif"};

// The extension groups of a selection, in the order their rows are joined.
const std::array<std::span<const std::string_view>, 5> selection_groups{
    file_types::text_file_exts, image_selection, audio_exts, video_exts, db::archive_members::archive_exts};

std::uint32_t at_least_one(std::uint32_t value) { return std::max<std::uint32_t>(value, 1); }

bool in_text_list(std::string_view extension) {
    return std::ranges::find(file_types::text_file_exts, extension) != file_types::text_file_exts.end();
}

// One file of a pass; `panic` holds what its reading threw.
struct Task {
    WorkPair row;
    std::string extension;
};
struct Outcome {
    base::Result<Extraction> reading;
    std::optional<std::string> panic;
};
struct Read {
    Task task;
    Outcome outcome;
    std::size_t text_bytes() const { return outcome.reading ? outcome.reading->text.text_bytes : 0; }
};

constexpr std::size_t max_queued_batches = 8;
constexpr std::size_t max_held_batches = 2;
// A batch also ends once its texts reach this much, so that one transaction,
// and what it holds in memory, stays small when long texts come together
// (copies of one file do): the log and the full-text index's pending terms
// grow with the text one commit stores, the index's merges at the commit
// write several times that on a large index, and the other writers wait
// for the write lock meanwhile (five seconds at most).
constexpr std::size_t batch_text_bytes = std::size_t{4} << 20;
// Readers wait once this much text is held for the writer.
constexpr std::size_t held_text_bytes = std::size_t{16} << 20;
constexpr std::chrono::milliseconds request_wait{50};
// Long files are read only this many bytes of them at once, whatever the
// permits allow (one at least): each reader's whole text comes into this
// process, and copies of one long file lie side by side in the queue.
constexpr std::uintmax_t long_file_bytes = std::uintmax_t{1} << 20;
constexpr std::uintmax_t long_files_at_once_bytes = std::uintmax_t{32} << 20;

// What a file will cost while its reading is held, guessed from its size:
// nothing for a short one.
std::uintmax_t long_file_size(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error || size < long_file_bytes ? 0 : size;
}

// The files of one pass between the selection and the writer. The service
// thread adds tasks and takes finished readings a batch at a time; the
// reading workers take tasks of their kind (documents apart from everything
// else) and hand in readings. The workers wait for the writer only once it
// is two batches behind, and the service tops the queue up before it runs
// dry, so selection, reading and writing overlap.
class Flow {
public:
    Flow(std::size_t batch, std::stop_token stop) : batch_(batch), stop_(std::move(stop)) {}

    void add(std::vector<Task> tasks) {
        {
            const std::scoped_lock held(mutex_);
            for (auto& task : tasks) queues_[is_document_extension(task.extension)].push_back(std::move(task));
        }
        changed_.notify_all();
    }
    // No more tasks come: workers end once their queue is empty.
    void close() {
        {
            const std::scoped_lock held(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }
    // Tasks are waiting or being read.
    bool reading() {
        const std::scoped_lock held(mutex_);
        return queued() > 0 || reading_ > 0;
    }
    std::optional<Task> take(bool heavy) {
        std::unique_lock held(mutex_);
        auto& queue = queues_[heavy];
        if (!changed_.wait(held, stop_, [&] { return !queue.empty() || closed_; }) || queue.empty()) {
            return std::nullopt;
        }
        Task task = std::move(queue.front());
        queue.pop_front();
        ++reading_;
        if (queue.size() < batch_) changed_.notify_all();  // the service tops up
        return task;
    }
    // Waits until a long file of `bytes` may be read beside the others being
    // read; false at a stop. A short file (0 bytes) never waits.
    bool admit(std::uintmax_t bytes) {
        if (bytes == 0) return true;
        std::unique_lock held(mutex_);
        if (!changed_.wait(held, stop_,
                           [&] { return long_bytes_ == 0 || long_bytes_ + bytes <= long_files_at_once_bytes; })) {
            return false;
        }
        long_bytes_ += bytes;
        return true;
    }
    // Waits while the writer is behind by the most readings held: readings
    // outpacing the one writer would otherwise pile up with the corpus.
    // A long file's admitted bytes are given back: its reading is packed.
    void hand_in(Read read, std::uintmax_t admitted) {
        {
            std::unique_lock held(mutex_);
            long_bytes_ -= admitted;
            changed_.notify_all();
            changed_.wait(held, stop_, [&] {
                return read_.empty() || (read_.size() < max_held_batches * batch_ && held_bytes_ < held_text_bytes);
            });
            --reading_;
            held_bytes_ += read.text_bytes();
            read_.push_back(std::move(read));
        }
        changed_.notify_all();
    }

    struct Turn {
        bool wants_tasks = false;
        std::vector<Read> batch;  // finished readings, at most one batch
        bool over = false;        // closed, and everything read was handed out
    };
    // Waits until the queue runs low, a batch of readings is ready, or all is
    // read; a stop ends the wait with nothing.
    Turn next_turn() {
        std::unique_lock held(mutex_);
        // Either kind running low is topped up, so that a long run of one
        // kind never starves the other kind's workers; the cap bounds what a
        // kind read slowly gathers meanwhile.
        const auto low = [&] {
            return !closed_ && queued() < max_queued_batches * batch_ &&
                   std::ranges::any_of(queues_, [&](const auto& queue) { return queue.size() < batch_; });
        };
        const auto all_read = [&] { return closed_ && queued() == 0 && reading_ == 0; };
        const auto full = [&] { return read_.size() >= batch_ || held_bytes_ >= batch_text_bytes; };
        changed_.wait(held, stop_, [&] { return low() || full() || all_read(); });
        Turn turn{.wants_tasks = low(), .batch = {}, .over = all_read()};
        if (full() || turn.over) {
            std::size_t count = 0;
            for (std::size_t bytes = 0; count < std::min(read_.size(), batch_) && bytes < batch_text_bytes; ++count) {
                bytes += read_[count].text_bytes();
                held_bytes_ -= read_[count].text_bytes();
            }
            turn.batch.assign(std::make_move_iterator(read_.begin()), std::make_move_iterator(read_.begin() + count));
            read_.erase(read_.begin(), read_.begin() + count);
            changed_.notify_all();  // workers held back hand in again
        }
        turn.over = turn.over && read_.empty();
        return turn;
    }

private:
    std::size_t queued() const { return queues_[0].size() + queues_[1].size(); }

    const std::size_t batch_;
    const std::stop_token stop_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::array<std::deque<Task>, 2> queues_;  // light, heavy
    std::size_t reading_ = 0;
    std::vector<Read> read_;
    std::size_t held_bytes_ = 0;     // the texts of read_
    std::uintmax_t long_bytes_ = 0;  // the long files being read
    bool closed_ = false;
};

// What a reading of many files is handed when it runs low: the next files,
// and whether none come after them.
struct Supply {
    std::vector<Task> tasks;
    bool last = false;
};

// Where a pass stands in its queue: each extension group's rowids, newest
// first, listed once when the pass begins.
struct PassQueue {
    std::array<std::vector<std::int64_t>, selection_groups.size()> rowids;
    std::size_t taken = 0;
    bool exhausted() const {
        return std::ranges::all_of(rowids, [&](const auto& group) { return taken >= group.size(); });
    }
};

class Service {
public:
    // Starts the readers, brings the database forward and counts the deaths
    // of the last run. Tried again after a failure: each try replaces what
    // the last one built.
    base::Result<void> start(const std::filesystem::path& db_path);
    void run(base::Receiver<ExtractorCmd>& commands);

    Service(ExtractorOptions options, base::BroadcastSender<ExtractorEvent> events, std::stop_token stop)
        : options_(std::move(options)),
          events_(std::move(events)),
          stop_(std::move(stop)),
          blocking_(options_.blocking ? options_.blocking : std::make_shared<base::BlockingPool>()) {}

private:
    // Each hands back the command to run next, if one is waiting.
    std::optional<ExtractorCmd> run_command(base::Receiver<ExtractorCmd>& commands, ExtractorCmd command);
    std::optional<ExtractorCmd> folded_pass(base::Receiver<ExtractorCmd>& commands, bool redo);

    base::Result<void> open_connections(const std::filesystem::path& db_path);
    base::Result<reader_pool::Reading> read(ReadRequest request) const;

    void run_pass(bool redo);
    base::Result<PassQueue> list_queue(bool redo) const;
    base::Result<std::vector<WorkPair>> select(bool redo, PassQueue& queue) const;
    std::vector<Task> keep_new(std::vector<WorkPair> rows, std::set<std::string>& met) const;
    bool read_all(const std::function<base::Result<Supply>(bool reading)>& more,
                  const std::function<void(const Read&, base::Result<void>)>& settle,
                  const std::function<void()>& after_batch);
    std::vector<base::OneshotReceiver<std::monostate>> start_workers(Flow& flow) const;
    Outcome run_one(const Task& task) const;
    base::OneshotReceiver<std::vector<base::Result<void>>> store(std::vector<Read>& batch) const;
    void settle(const Read& read, base::Result<void> stored, std::uint64_t& processed, std::uint64_t& errors);
    std::optional<ExtractorCmd> extract_requested(base::Receiver<ExtractorCmd>& commands, std::string first);
    base::Result<std::vector<Task>> requested_tasks(std::vector<std::string> ids, std::set<std::string>& met) const;
    void end_cleanly();

    void bring_forward_exif();
    void bring_forward_mail();
    void bring_forward_speech();

    template <class F>
    auto on_files(F&& query) const {
        return ro_->call_wait([&](Connection& connection) { return query(FileStore(connection)); });
    }

    ExtractorOptions options_;
    base::BroadcastSender<ExtractorEvent> events_;
    std::stop_token stop_;  // the handle is gone: the pass is abandoned
    std::shared_ptr<base::BlockingPool> blocking_;
    std::unique_ptr<ReaderPool> pool_;
    std::shared_ptr<AsyncConnection> ro_;
    std::shared_ptr<AsyncConnection> rw_;
    std::unique_ptr<db::content_store::ContentStore> content_;
    std::unique_ptr<FieldStore> fields_;
    Procedure procedure_;
    utils::RetryMemo retry_;
    std::uint64_t pass_ = 0;
};

base::Result<reader_pool::Reading> Service::read(ReadRequest request) const {
    if (options_.retarget) request = options_.retarget(std::move(request));
    // Judged again as the reader is about to open the file: a link turned
    // elsewhere since it was catalogued must not carry the reading out.
    if (const auto reason = scanner::skipped::reason_for(request.path)) {
        return base::fail(base::ErrorKind::invalid_input, std::string(*reason));
    }
    return pool_->read(request);
}

base::Result<void> Service::start(const std::filesystem::path& db_path) {
    auto pool = ReaderPool::start(
        {.program = options_.reader_program,
         .workers = std::max<std::size_t>(
             options_.readers.value_or(std::size_t{at_least_one(options_.light_permits)} +
                                       at_least_one(options_.heavy_permits)),
             1),
         .memory_limit_bytes = options_.reader_memory_limit_bytes,
         .time_limit = options_.reader_time_limit,
         .test_readers = options_.test_readers});
    if (!pool) return std::unexpected(std::move(pool.error()).context("start the reader processes"));
    pool_ = std::move(*pool);
    {
        auto connection = db::open_sync(db_path);
        if (!connection) return std::unexpected(std::move(connection.error()).context("open database"));
        if (auto schema = db::schema::init(*connection); !schema) {
            return std::unexpected(std::move(schema.error()).context("initialize schema"));
        }
        if (auto journal = create_journal(*connection); !journal) {
            return std::unexpected(std::move(journal.error()).context("initialize schema"));
        }
        const db::content_store::HiddenScanCount hidden_scans =
            [this](const std::filesystem::path& path) -> std::size_t {
            auto reading = read({.reader = "pdf_hidden_scans", .path = path});
            if (!reading) return 0;
            const auto facts = base::parse_json(reading->facts).value_or(nlohmann::json());
            return facts.is_object() ? facts.value("pages", nlohmann::json::array()).size() : 0;
        };
        const db::content_store::StartupContext context{db_path.parent_path(), hidden_scans,
                                                        db::content_store::system_unix_seconds};
        if (auto steps = db::content_store::run_startup_steps(*connection, context); !steps) return steps;
    }
    if (auto opened = open_connections(db_path); !opened) return opened;
    if (auto interrupted = fail_interrupted_readings(procedure_); !interrupted) {
        return std::unexpected(std::move(interrupted.error()).context("mark interrupted readings failed"));
    }
    return {};
}

base::Result<void> Service::open_connections(const std::filesystem::path& db_path) {
    auto ro = db::open_async_ro(db_path);
    if (!ro) return std::unexpected(std::move(ro.error()).context("open db_ro"));
    auto rw = db::open_async_rw(db_path);
    if (!rw) return std::unexpected(std::move(rw.error()).context("open db_rw"));
    // The journal writes on a connection of its own: readings that end
    // while a batch is stored wait only for the write lock, not behind the
    // batch on the writer's thread.
    auto journal = db::open_async_rw(db_path);
    if (!journal) return std::unexpected(std::move(journal.error()).context("open db_rw"));
    ro_ = std::make_shared<AsyncConnection>(std::move(*ro));
    rw_ = std::make_shared<AsyncConnection>(std::move(*rw));
    content_ = std::make_unique<db::content_store::ContentStore>(rw_);
    fields_ = std::make_unique<FieldStore>(rw_);
    procedure_ = Procedure{
        .connection = rw_,
        .journal = std::make_shared<ReadingJournal>(std::make_shared<AsyncConnection>(std::move(*journal)), stop_),
        .content = content_.get(),
        .readers = {.read = [this](const ReadRequest& request) { return read(request); }},
        .stop = stop_};
    return {};
}

// ---- the loop ----

void Service::run(base::Receiver<ExtractorCmd>& commands) {
    // A command met while folding pass requests, waiting for its turn.
    std::optional<ExtractorCmd> pending = folded_pass(commands, false);
    base::log::info(log_target, "Extractor service started");
    const base::Clock& clock = *options_.clock;
    const auto period = std::chrono::seconds(at_least_one(options_.tick_secs));
    auto next_tick = clock.now() + period;
    while (!stop_.stop_requested()) {
        if (!pending) {
            // Checked before every wait, so a steady flow of commands cannot hold the timer off.
            if (clock.now() >= next_tick) {
                pending = folded_pass(commands, false);
                next_tick = clock.now() + period;
                continue;
            }
            auto command = commands.recv_until(clock, next_tick);
            if (!command && command.error() == base::RecvFailure::timeout) continue;
            if (!command) break;
            pending = std::move(*command);
        }
        pending = run_command(commands, std::move(*pending));
    }
    end_cleanly();
    base::log::info(log_target, "[ExtractorService] shut down");
}

// Every reading has ended or was abandoned: what the journal still holds is
// no death, and must not count as one at the next start.
void Service::end_cleanly() {
    if (auto cleared = rw_->call_wait([](Connection& c) { return clear_journal(c); }); !cleared) {
        base::log::error(log_target, "[ExtractorService] journal not emptied at shutdown: {}", cleared.error().message);
    }
}

std::optional<ExtractorCmd> Service::run_command(base::Receiver<ExtractorCmd>& commands, ExtractorCmd command) {
    if (const auto redo = utils::pass_request_force(command)) return folded_pass(commands, *redo);
    return extract_requested(commands, std::move(std::get<ExtractFile>(command).file_id));
}

// One pass for every pass request queued when it starts; hands back the first
// other command, which waited behind them.
std::optional<ExtractorCmd> Service::folded_pass(base::Receiver<ExtractorCmd>& commands, bool redo) {
    auto folded = utils::fold_passes(commands, redo);
    run_pass(folded.force);
    return std::move(folded.other);
}

// ---- one pass ----

base::Result<PassQueue> Service::list_queue(bool redo) const {
    static const std::vector<std::string_view> every_selection = [] {
        std::vector<std::string_view> all;
        for (const auto group : selection_groups) all.insert(all.end(), group.begin(), group.end());
        return all;
    }();
    return on_files([&](FileStore files) -> base::Result<PassQueue> {
        PassQueue queue;
        // Most passes, a start's above all, find nothing waiting: one walk
        // that stops at the first file says so, where each group's listing
        // walks the whole catalogue.
        auto waiting = files.any_needing_extraction(every_selection, redo);
        if (!waiting) return base::failed(waiting);
        if (!*waiting) return queue;
        for (std::size_t g = 0; g < selection_groups.size(); ++g) {
            auto rowids = files.extraction_queue(selection_groups[g], redo);
            if (!rowids) return base::failed(rowids);
            queue.rowids[g] = std::move(*rowids);
        }
        return queue;
    });
}

// The next batch_size files of each group that still need their text.
base::Result<std::vector<WorkPair>> Service::select(bool redo, PassQueue& queue) const {
    const std::size_t limit = at_least_one(options_.batch_size);
    const std::size_t from = queue.taken;
    queue.taken += limit;
    return on_files([&](FileStore files) -> base::Result<std::vector<WorkPair>> {
        std::vector<WorkPair> rows;
        for (std::size_t g = 0; g < selection_groups.size(); ++g) {
            const std::span<const std::int64_t> group(queue.rowids[g]);
            if (from >= group.size()) continue;
            auto some = files.needing_extraction_among(selection_groups[g], redo,
                                                       group.subspan(from, std::min(limit, group.size() - from)));
            if (!some) return base::failed(some);
            std::ranges::move(*some, std::back_inserter(rows));
        }
        return rows;
    });
}

// Rows new to the pass, allowed by the retry memory and not held by policy.
std::vector<Task> Service::keep_new(std::vector<WorkPair> rows, std::set<std::string>& met) const {
    std::vector<Task> tasks;
    for (auto& row : rows) {
        if (!met.insert(row.id).second) continue;
        if (retry_.should_skip(row.id, pass_)) continue;
        if (scanner::never_read::holds(row.path)) continue;
        std::string extension = extension_of(row.path);
        tasks.push_back({std::move(row), std::move(extension)});
    }
    return tasks;
}

Outcome Service::run_one(const Task& task) const {
    try {
        return {read_file(procedure_, task.row.id, task.row.path, task.extension), std::nullopt};
    } catch (const std::exception& error) {
        return {base::fail(base::ErrorKind::internal, "the reading threw"), error.what()};
    } catch (...) {
        return {base::fail(base::ErrorKind::internal, "the reading threw"), "unknown failure"};
    }
}

// Documents and everything else each run under their own number of permits:
// as many workers on the blocking pool as a kind has permits, each taking the
// next file of its kind until the pass has none left.
std::vector<base::OneshotReceiver<std::monostate>> Service::start_workers(Flow& flow) const {
    std::vector<base::OneshotReceiver<std::monostate>> workers;
    for (const bool heavy : {false, true}) {
        const std::uint32_t permits = at_least_one(heavy ? options_.heavy_permits : options_.light_permits);
        for (std::uint32_t w = 0; w < permits; ++w) {
            workers.push_back(blocking_->submit([this, &flow, heavy] {
                while (auto task = flow.take(heavy)) {
                    const std::uintmax_t bytes = long_file_size(task->row.path);
                    const bool admitted = flow.admit(bytes);
                    Outcome outcome =
                        admitted ? run_one(*task)
                                 : Outcome{base::fail(base::ErrorKind::cancelled, "the service stopped"), std::nullopt};
                    flow.hand_in({std::move(*task), std::move(outcome)}, admitted ? bytes : 0);
                }
            }));
        }
    }
    return workers;
}

// The batch's readings in one transaction on the writer's thread; the caller
// goes on while it commits. The readings move to the writer: what stays
// behind tells only whether each file was read.
base::OneshotReceiver<std::vector<base::Result<void>>> Service::store(std::vector<Read>& batch) const {
    std::vector<Extraction> readings;
    for (Read& read : batch) {
        if (read.outcome.reading) readings.push_back(std::move(*read.outcome.reading));
    }
    return rw_->call([readings = std::move(readings), now = procedure_.now()](Connection& connection) {
        return store_readings(connection, readings, std::max<std::int64_t>(now, 0));
    });
}

void Service::settle(const Read& read, base::Result<void> stored, std::uint64_t& processed, std::uint64_t& errors) {
    const Task& task = read.task;
    const std::string& id = task.row.id;
    if (read.outcome.panic) {
        ++errors;
        base::log::error(log_target,
                         "[ExtractorService] extract task panicked for {}: {} — recording empty extraction so it is "
                         "not retried indefinitely",
                         id, *read.outcome.panic);
        if (auto marked = content_->upsert(id, "", std::string(extraction_type_for(task.extension))); !marked) {
            base::log::error(log_target, "[ExtractorService] could not record panic marker: {}",
                             marked.error().message);
            retry_.record_failure(id, pass_);
        } else {
            retry_.forget(id);
        }
        return;
    }
    if (!read.outcome.reading) stored = base::failed(read.outcome.reading);
    if (!stored) {
        ++errors;
        base::log::error(log_target, "[ExtractorService] extract failed: {}", stored.error().message);
        retry_.record_failure(id, pass_);
        return;
    }
    ++processed;
    retry_.forget(id);
}

// Reads every file `more` hands out, under the permits, until it says none
// come after them; `more` is told whether files it handed out are still
// waiting or being read. Each batch is stored while the next is read, and
// `settle` told each file's outcome in order. False when `more` failed: what
// it had handed out is still read and stored.
bool Service::read_all(const std::function<base::Result<Supply>(bool reading)>& more,
                       const std::function<void(const Read&, base::Result<void>)>& settle,
                       const std::function<void()>& after_batch) {
    Flow flow(at_least_one(options_.batch_size), stop_);
    // Started with the first tasks: a pass with nothing to read, as after an
    // unchanged restart, starts no thread for them.
    std::vector<base::OneshotReceiver<std::monostate>> workers;
    // The batch committing while the next is read, and its readings.
    std::optional<std::pair<std::vector<Read>, base::OneshotReceiver<std::vector<base::Result<void>>>>> storing;
    const auto settle_stored = [&] {
        if (!storing) return;
        auto& [batch, receiver] = *storing;
        auto results = receiver.wait();
        std::size_t next = 0;
        for (const Read& read : batch) {
            base::Result<void> stored;
            if (read.outcome.reading) {
                stored = results && next < results->size()
                             ? std::move((*results)[next++])
                             : base::fail(base::ErrorKind::closed, "the writer is gone");
            }
            settle(read, std::move(stored));
        }
        storing.reset();
        after_batch();
    };
    bool supplied = true;
    for (;;) {
        Flow::Turn turn = flow.next_turn();
        if (stop_.stop_requested()) break;
        if (turn.wants_tasks) {
            auto supply = more(flow.reading());
            if (!supply) {
                supplied = false;
                flow.close();
            } else {
                flow.add(std::move(supply->tasks));
                if (supply->last) flow.close();
                if (workers.empty() && flow.reading()) workers = start_workers(flow);
            }
        }
        if (!turn.batch.empty()) {
            settle_stored();  // one batch commits at a time, in order
            auto receiver = store(turn.batch);
            storing.emplace(std::move(turn.batch), std::move(receiver));
        }
        if (turn.over) break;
    }
    flow.close();
    // The workers use the flow: every one is waited for.
    for (auto& worker : workers) (void)worker.wait();
    settle_stored();  // a batch handed to the writer is kept, even at a stop
    // Readings not yet handed to the writer are dropped at a stop: their
    // files stay pending and are read again.
    return supplied;
}

void Service::run_pass(bool redo) {
    ++pass_;
    auto queue = list_queue(redo);
    if (!queue) {
        base::log::error(log_target, "[ExtractorService] selection failed: {}", queue.error().message);
        events_.send(Failed{"selection failed: " + queue.error().message});
        return;
    }
    std::set<std::string> met;
    std::uint64_t processed = 0;
    std::uint64_t errors = 0;
    const bool supplied = read_all(
        [&](bool) -> base::Result<Supply> {
            auto rows = select(redo, *queue);
            if (!rows) {
                base::log::error(log_target, "[ExtractorService] selection failed: {}", rows.error().message);
                events_.send(Failed{"selection failed: " + rows.error().message});
                return base::failed(rows);
            }
            return Supply{.tasks = keep_new(std::move(*rows), met), .last = queue->exhausted()};
        },
        [&](const Read& read, base::Result<void> stored) { settle(read, std::move(stored), processed, errors); },
        [&] {
            events_.send(Progress{met.size(), processed, errors});
        });
    if (stop_.stop_requested() || !supplied) return;
    bring_forward_exif();
    bring_forward_mail();
    bring_forward_speech();
    events_.send(Complete{processed, errors});
}

// Single-file requests are read together: this one, every one queued behind
// it, and those that come while they are read, under the same permits as a
// pass and stored a batch at a time; read one by one, the files the
// cataloguer hands on as it writes would wait on one core. Like a single
// request they send no event and leave the retry memory alone. Hands back the
// first other command met, which waits for the requests taken before it.
std::optional<ExtractorCmd> Service::extract_requested(base::Receiver<ExtractorCmd>& commands, std::string first) {
    const std::size_t limit = at_least_one(options_.batch_size);
    std::optional<ExtractorCmd> other;
    std::vector<std::string> ids{std::move(first)};
    std::set<std::string> met;
    (void)read_all(
        [&](bool reading) -> base::Result<Supply> {
            bool last = false;
            while (!last && ids.size() < limit) {
                auto command = commands.try_recv();
                // The cataloguer sends a batch at a time: while files are
                // read, the next batch is waited for a moment rather than
                // ending the reading and leaving readers idle at its tail.
                if (!command && command.error() == base::RecvFailure::empty && ids.empty() && reading) {
                    command =
                        commands.recv_until(base::system_clock(), base::system_clock().now() + request_wait, stop_);
                }
                if (!command) {
                    // None waiting: the requests end once nothing is read
                    // either, or when the queue has closed.
                    const base::RecvFailure why = command.error();
                    last = why != base::RecvFailure::timeout &&
                           (why != base::RecvFailure::empty || (ids.empty() && !reading));
                    break;
                }
                if (auto* request = std::get_if<ExtractFile>(&*command)) {
                    ids.push_back(std::move(request->file_id));
                } else {
                    other = std::move(*command);
                    last = true;
                }
            }
            auto tasks = requested_tasks(std::exchange(ids, {}), met);
            if (!tasks) {
                base::log::error(log_target, "[ExtractorService] requested files not looked up: {}",
                                 tasks.error().message);
                return base::failed(tasks);
            }
            return Supply{.tasks = std::move(*tasks), .last = last};
        },
        [](const Read& read, base::Result<void> stored) {
            if (read.outcome.panic) {
                stored = base::fail(base::ErrorKind::internal, "the reading threw: " + *read.outcome.panic);
            } else if (!read.outcome.reading) {
                stored = base::failed(read.outcome.reading);
            }
            if (!stored) {
                base::log::error(log_target, "[ExtractorService] extract {} failed: {}", read.task.row.id,
                                 stored.error().message);
            }
        },
        [] {});
    return other;
}

// The requested files read at once: text and pictures not held by policy,
// each once. An id without a row is passed over; other kinds wait for the
// next pass.
base::Result<std::vector<Task>> Service::requested_tasks(std::vector<std::string> ids,
                                                         std::set<std::string>& met) const {
    std::erase_if(ids, [&](const std::string& id) { return !met.insert(id).second; });
    return on_files([&](FileStore files) -> base::Result<std::vector<Task>> {
        std::vector<Task> tasks;
        for (auto& id : ids) {
            auto found = files.path_and_name(id);
            if (!found) return base::failed(found);
            if (!*found) continue;
            std::filesystem::path path = (*found)->path;
            std::string extension = extension_of(path);
            if (!in_text_list(extension) && !file_types::is_image_extension(extension)) continue;
            if (scanner::never_read::holds(path)) continue;
            tasks.push_back({WorkPair{.id = std::move(id), .path = path.string()}, std::move(extension)});
        }
        return tasks;
    });
}

// ---- bringing older rows forward ----

void Service::bring_forward_exif() {
    const auto limit = static_cast<std::int64_t>(at_least_one(options_.batch_size));
    std::size_t photos = 0;
    for (;;) {
        auto rows = on_files([&](FileStore files) { return files.needing_exif_facts(exif_tag, limit); });
        if (!rows) {
            base::log::error(log_target, "[ExtractorService] EXIF bring-forward selection failed: {}",
                             rows.error().message);
            return;
        }
        if (rows->empty()) break;
        for (const auto& row : *rows) {
            auto reading = read({.reader = "exif", .path = row.path});
            const auto exif = reading ? exif_of_reading(reading->facts) : std::nullopt;
            if (auto stored = store_facts(*fields_, row.id, exif_facts(exif)); !stored) {
                base::log::error(log_target, "[ExtractorService] EXIF facts not brought forward for {}: {}", row.id,
                                 stored.error().message);
                return;
            }
            ++photos;
        }
    }
    if (photos > 0) {
        base::log::info(log_target, "[ExtractorService] EXIF facts brought forward for {} photos ({})", photos,
                        exif_tag);
    }
}

void Service::bring_forward_mail() {
    const auto limit = static_cast<std::int64_t>(at_least_one(options_.batch_size));
    std::size_t mails = 0;
    for (;;) {
        auto rows = on_files([&](FileStore files) { return files.needing_mail_facts(mail_tag, limit); });
        if (!rows) {
            base::log::error(log_target, "[ExtractorService] mail facts selection failed: {}", rows.error().message);
            return;
        }
        if (rows->empty()) break;
        std::size_t unreadable = 0;
        for (const auto& row : *rows) {
            auto reading = read({.reader = "mail_head", .path = row.path});
            if (!reading) {
                ++unreadable;
                continue;
            }
            std::vector<Fact> facts;
            const auto head = base::parse_json(reading->facts).value_or(nlohmann::json());
            if (head.is_object() && head.contains("date") && head["date"].is_number_integer()) {
                facts.push_back(
                    {"sent_at", static_cast<double>(head["date"].get<std::int64_t>()), std::string(mail_tag)});
            }
            facts.push_back({"mail_read", 1.0, std::string(mail_tag)});
            if (auto stored = store_facts(*fields_, row.id, std::move(facts)); !stored) {
                base::log::error(log_target, "[ExtractorService] mail facts not kept for {}: {}", row.id,
                                 stored.error().message);
                return;
            }
            ++mails;
        }
        // Unreadable files stay selectable: a batch of nothing else ends the step.
        if (unreadable == rows->size()) break;
    }
    if (mails > 0) {
        base::log::info(log_target, "[ExtractorService] when {} messages were sent, read ({})", mails, mail_tag);
    }
}

void Service::bring_forward_speech() {
    if (!speech::can_hear()) return;
    if (!power::may_work_hard()) {
        base::log::info(log_target, "[ExtractorService] hearing waits: on battery or saving power");
        return;
    }
    const base::Clock& clock = *options_.clock;
    const auto started = clock.now();
    const auto budget = std::chrono::seconds(options_.hear_budget_secs);
    const auto limit = static_cast<std::int64_t>(at_least_one(options_.batch_size));
    std::set<std::string> met;
    std::size_t tried = 0;
    for (;;) {
        auto rows =
            on_files([&](FileStore files) { return files.needing_speech(speech_tag, speech_retry_secs, limit); });
        if (!rows) {
            base::log::error(log_target, "[ExtractorService] speech bring-forward selection failed: {}",
                             rows.error().message);
            return;
        }
        std::erase_if(*rows, [&](const WorkPair& row) { return !met.insert(row.id).second; });
        if (rows->empty()) break;
        for (const auto& row : *rows) {
            if (stop_.stop_requested()) return;
            if (tried > 0 && clock.now() - started >= budget) {
                base::log::info(log_target,
                                "[ExtractorService] {} recordings heard again this pass; the rest next pass", tried);
                return;
            }
            const speech::HearingScope hearing(true);
            if (auto done = extract_file(procedure_, row.id, row.path, extension_of(row.path)); !done) {
                base::log::error(log_target, "[ExtractorService] {} not heard: {}", row.id, done.error().message);
            }
            ++tried;
        }
    }
    if (tried > 0) base::log::info(log_target, "[ExtractorService] {} recordings heard again ({})", tried, speech_tag);
}

void serve(ExtractorOptions options, base::Receiver<ExtractorCmd> commands,
           base::BroadcastSender<ExtractorEvent> events, stage::Health& health, std::stop_token stop) {
    const auto report = [&events](const std::string& message) { events.send(Failed{message}); };
    const base::Clock& clock = *options.clock;
    // A missing path is invalid input: reported once and never tried again.
    auto db_path = db::database_path(options.db_path);
    const auto have_path = [&]() -> base::Result<void> { return db_path ? base::Result<void>() : base::failed(db_path); };
    if (!stage::start_retrying("Extractor service", have_path, report, health, clock, stop)) return;
    Service service(std::move(options), events, stop);
    if (stage::start_retrying(
            "Extractor service", [&] { return service.start(*db_path); }, report, health, clock, stop)) {
        service.run(commands);
    }
}

}  // namespace

ExtractorOptions application_options(std::filesystem::path reader_program) {
    ExtractorOptions options;
    // Readers mostly wait on files and pipes: one light reader per core, and
    // documents (the large parsers) on a quarter of them.
    const std::uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
    options.light_permits = std::max(8u, cores);
    options.heavy_permits = std::max(2u, cores / 4);
    options.batch_size = 256;
    options.tick_secs = 60;
    options.hear_budget_secs = 600;
    options.reader_program = std::move(reader_program);
    // Permits past the readers wait for one: the memory bounds the readers.
    const auto plan = reader_memory::plan_readers(reader_memory::PoolKind::documents, reader_memory::this_machine(),
                                                  std::size_t{options.light_permits} + options.heavy_permits);
    options.readers = plan.readers;
    options.reader_memory_limit_bytes = plan.memory_limit_bytes;
    return options;
}

ExtractorHandle start_extractor_configured(ExtractorOptions options) {
    auto [sender, receiver] = base::unbounded_channel<ExtractorCmd>();
    auto events = base::broadcast<ExtractorEvent>(event_capacity);
    std::jthread ids;
    if (options.ids) {
        ids = std::jthread([ids = std::move(*options.ids), commands = sender](std::stop_token stop) mutable {
            while (auto id = ids.recv(stop)) {
                if (!commands.send(ExtractFile{std::move(*id)})) return;
            }
        });
        options.ids.reset();
    }
    auto health = std::make_shared<stage::Health>();
    std::jthread service([options = std::move(options), commands = std::move(receiver), events,
                          health](std::stop_token stop) mutable {
        serve(std::move(options), std::move(commands), std::move(events), *health, std::move(stop));
    });
    return ExtractorHandle(std::move(sender), std::move(events), std::move(service), std::move(ids), std::move(health));
}

}  // namespace korvex::extractor::service
