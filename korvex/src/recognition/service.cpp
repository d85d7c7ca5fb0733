#include "korvex/recognition/service.hpp"

#include <algorithm>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "base/channel.hpp"
#include "base/heap.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/sqlite.hpp"
#include "korvex/db/archive_members.hpp"
#include "korvex/db/content_store.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/file_store.hpp"
#include "korvex/extractor/pdf.hpp"
#include "korvex/extractor/reader_pool.hpp"
#include "korvex/labels/labelling.hpp"
#include "korvex/ocr/engine.hpp"
#include "korvex/recognition/recognize.hpp"
#include "korvex/utils.hpp"

namespace korvex::recognition {
namespace {

namespace fs = std::filesystem;
using base::sqlite::AsyncConnection;
using base::sqlite::Connection;
using db::content_store::ContentStore;
using db::file_store::FileStore;
using extractor::reader_pool::ReaderPool;
using extractor::recognition_reads::Engines;

constexpr std::string_view log_target = "korvex::ocr::service";
constexpr auto progress_every = std::chrono::seconds(2);
constexpr auto label_every = std::chrono::seconds(120);

std::size_t machine_cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Failures that say nothing about the file (a reader gone, the disk, a
// helper that went away): the file is tried again after a few passes instead
// of leaving the queue.
bool is_passing(const base::Error& error) {
    using base::ErrorKind;
    return error.kind == ErrorKind::closed || error.kind == ErrorKind::io || error.kind == ErrorKind::unavailable ||
           error.kind == ErrorKind::cancelled;
}

class Service {
public:
    Service(OcrOptions options, Engines engines, Backend backend, base::BroadcastSender<OcrEvent> events)
        : options_(std::move(options)),
          models_(std::move(engines.models)),
          backend_(std::move(backend)),
          events_(std::move(events)) {
        options_.pass_limit = std::max<std::uint64_t>(options_.pass_limit, 1);
        options_.interval_secs = std::max<std::uint32_t>(options_.interval_secs, 1);
        plan_ = recognition_plan(machine_cores(), extractor::reader_memory::this_machine());
        if (options_.readers) plan_.readers = std::max<std::size_t>(*options_.readers, 1);
        reader_count_ = plan_.readers;
    }

    base::Result<void> start(const fs::path& db_path);
    void run(base::Receiver<OcrCmd>& commands, std::stop_token stop);

private:
    // A file's reading as a worker finished it.
    struct Done {
        db::file_store::OcrItem row;
        base::Result<void> read;
    };

    struct Pass {
        std::uint64_t processed = 0;
        std::uint64_t errors = 0;
        // The queue as the pass began, walked once.
        std::vector<std::int64_t> queue;
        std::size_t next = 0;
        base::Clock::time_point last_progress{};
        base::Clock::time_point last_labelling{};
        bool labelling_works = false;
        bool pages_render = false;
        // Files being read on the workers; each sends its Done here.
        std::size_t in_flight = 0;
        std::pair<base::Sender<Done>, base::Receiver<Done>> done = base::unbounded_channel<Done>();
    };

    void run_pass();
    // Hands the queue's files to the workers; fails when a batch cannot be selected.
    base::Result<void> read_queue(Pass& pass);
    void selection_failed(const base::Error& error) {
        base::log::error(log_target, "[OcrService] selection failed: {}", error.message);
        events_.send(stage::Failed{"selection failed: " + error.message});
    }
    bool label_waiting();
    void label_now(Pass& pass);
    // Hands the file to a worker once fewer than one a reader are read.
    void read_one(Pass& pass, const db::file_store::OcrItem& row);
    // Waits for the next file a worker finishes and counts it in.
    void settle_one(Pass& pass);
    void settle(Pass& pass, const db::file_store::OcrItem& row, const base::Result<void>& read);
    Tools tools();

    OcrOptions options_;
    std::optional<fs::path> models_;  // the model folder when its files are there
    Backend backend_;
    extractor::reader_memory::ReaderPlan plan_;
    std::size_t reader_count_ = 1;
    std::unique_ptr<ReaderPool> readers_;
    // Files, and the pages of each document, read at once: as many of each
    // as there are readers. Declared after the readers, so they end first.
    std::unique_ptr<base::BlockingPool> file_workers_;
    std::unique_ptr<base::BlockingPool> page_workers_;
    base::BroadcastSender<OcrEvent> events_;
    fs::path db_path_;
    std::shared_ptr<AsyncConnection> ro_;
    std::unique_ptr<ContentStore> content_;
    utils::RetryMemo retries_;
    std::uint64_t pass_number_ = 0;
    // A stop ends the pass between files, so a quit need not wait for it.
    std::stop_token stop_;
    std::optional<Tools> tools_;          // what reading a file is given, once started
};

base::Result<void> Service::start(const fs::path& db_path) {
    db_path_ = db_path;
    auto connections = db::open_for_service(db_path);
    if (!connections) return base::failed(connections);
    ro_ = std::move(connections->ro);
    content_ = std::make_unique<ContentStore>(std::move(connections->rw));
    if (!readers_) {
        // Each reader loads the models on its first picture and keeps them
        // while it lives; its engines share the cores with the others'. Each
        // starts once that many files or pages come at once.
        auto pool = ReaderPool::start({.program = options_.reader_program,
                                       .workers = reader_count_,
                                       .memory_limit_bytes = plan_.memory_limit_bytes,
                                       .time_limit = extractor::recognition_reads::recognition_time_limit,
                                       .engine_threads = std::max<std::size_t>(machine_cores() / reader_count_, 1)});
        if (!pool) return std::unexpected(std::move(pool.error()).context("start readers"));
        readers_ = std::move(*pool);
        file_workers_ = std::make_unique<base::BlockingPool>(reader_count_);
        page_workers_ = std::make_unique<base::BlockingPool>(reader_count_);
    }
    return {};
}

void Service::run(base::Receiver<OcrCmd>& commands, std::stop_token stop) {
    stop_ = stop;
    tools_.emplace(tools());
    const auto pass = [this](bool) {
        run_pass();
        // What the pass's answers and rows took goes back to the system
        // instead of waiting in the allocator for the next pass.
        base::heap::give_back_freed();
    };
    pass(false);
    base::log::info(log_target, "Ocr service started (backend: {}, available: {})", backend_.label, backend_.available);
    stage::serve_passes(commands, *options_.clock, std::chrono::seconds(options_.interval_secs), stop, pass);
    base::log::info(log_target, "[OcrService] shut down");
}

bool Service::label_waiting() {
    auto labelled = labels::label_photos(db_path_, labels::batch_size, labels::pass_limit);
    if (!labelled) {
        base::log::warn(log_target, "[OcrService] labelling photos failed: {}", labelled.error().message);
        return false;
    }
    if (*labelled > 0) base::log::info(log_target, "[OcrService] {} photos labelled", *labelled);
    return true;
}

void Service::label_now(Pass& pass) {
    pass.labelling_works = label_waiting();
    pass.last_labelling = options_.clock->now();
}

Tools Service::tools() {
    return {
        .engines =
            [this] {
                return Engines{options_.find_helper(), models_};
            },
        .readers = readers_.get(),
        .content = content_.get(),
        .member_id =
            [this](const fs::path& archive, std::string_view member) {
                return ro_->call_wait([&](Connection& connection) {
                    return db::archive_members::member_id(connection, archive, member);
                });
            },
        .backend_label = backend_.label,
        .spread = {.workers = page_workers_.get(), .at_once = reader_count_, .stop = stop_},
    };
}

void Service::read_one(Pass& pass, const db::file_store::OcrItem& row) {
    while (pass.in_flight >= reader_count_) settle_one(pass);
    ++pass.in_flight;
    file_workers_->spawn([this, row, done = pass.done.first]() mutable {
        auto read = recognize(*tools_, {row.id, row.path, row.extension, row.has_other_text});
        done.send(Done{std::move(row), std::move(read)});
    });
}

void Service::settle_one(Pass& pass) {
    auto finished = pass.done.second.recv();
    --pass.in_flight;
    if (!finished) return;
    settle(pass, finished->row, finished->read);
    if (options_.clock->now() - pass.last_progress >= progress_every) {
        events_.send(stage::Progress{pass.next, pass.processed, pass.errors});
        pass.last_progress = options_.clock->now();
    }
}

void Service::settle(Pass& pass, const db::file_store::OcrItem& row, const base::Result<void>& read) {
    // A file a stop cut short stored nothing and stays queued for next time.
    if (!read && read.error().kind == base::ErrorKind::cancelled && stop_.stop_requested()) return;
    if (read) {
        retries_.forget(row.id);
        ++pass.processed;
        return;
    }
    ++pass.errors;
    if (is_passing(read.error())) {
        base::log::warn(log_target, "[OcrService] {} not read now: {} — tried again in a later pass", row.path,
                        read.error().message);
        retries_.record_failure(row.id, pass_number_);
        return;
    }
    base::log::error(log_target,
                     "[OcrService] ocr failed for {}: {} — attempt recorded, file leaves the queue until its next "
                     "modification",
                     row.path, read.error().message);
    // Marked as read by recognition, its text kept, so the queue moves on.
    const auto recorded = record_attempt(*content_, row.id, tools_->backend_label);
    if (!recorded) {
        base::log::error(log_target, "[OcrService] could not record attempt for {}: {}", row.path,
                         recorded.error().message);
    }
}

void Service::run_pass() {
    if (!backend_.available) {
        base::log::debug(log_target, "[OcrService] no OCR runtime — queue left untouched");
        events_.send(stage::Complete{0, 0});
        return;
    }
    Pass pass;
    pass.pages_render = extractor::pdf::pdfium_available();
    if (!pass.pages_render) {
        base::log::warn(log_target, "[OcrService] pdfium unavailable — scanned PDFs left queued this pass");
    }
    const base::Clock& clock = *options_.clock;
    ++pass_number_;
    pass.last_progress = clock.now();
    label_now(pass);
    auto listed = ro_->call_wait([](Connection& connection) -> base::Result<std::vector<std::int64_t>> {
        FileStore store(connection);
        // A start with nothing to recognise asks the few files that can wait,
        // instead of listing the queue over every file.
        auto waiting = store.any_needing_ocr();
        if (!waiting) return base::failed(waiting);
        if (!*waiting) return std::vector<std::int64_t>{};
        return store.ocr_queue(false);
    });
    if (!listed) return selection_failed(listed.error());
    pass.queue = std::move(*listed);
    if (auto failed = read_queue(pass); !failed) {
        while (pass.in_flight > 0) settle_one(pass);
        return selection_failed(failed.error());
    }
    while (pass.in_flight > 0) settle_one(pass);
    if (stop_.stop_requested()) return;
    if (pass.labelling_works) label_waiting();
    events_.send(stage::Complete{pass.processed, pass.errors});
}

base::Result<void> Service::read_queue(Pass& pass) {
    const base::Clock& clock = *options_.clock;
    while (pass.next < pass.queue.size()) {
        const auto batch =
            std::span<const std::int64_t>(pass.queue)
                .subspan(pass.next, std::min<std::size_t>(pass.queue.size() - pass.next, options_.pass_limit));
        pass.next += batch.size();
        auto rows = ro_->call_wait(
            [&](Connection& connection) { return FileStore(connection).needing_ocr_among(false, batch); });
        if (!rows) return base::failed(rows);
        for (const auto& row : *rows) {
            if (stop_.stop_requested()) return {};
            if (pass.labelling_works && clock.now() - pass.last_labelling >= label_every) label_now(pass);
            if ((row.extension == "pdf" && !pass.pages_render) || retries_.should_skip(row.id, pass_number_)) continue;
            read_one(pass, row);
        }
    }
    return {};
}

void serve(OcrOptions options, Engines engines, Backend backend, base::Receiver<OcrCmd> commands,
           base::BroadcastSender<OcrEvent> events, stage::Health& health, std::stop_token stop) {
    const auto report = [&events](const std::string& message) { events.send(stage::Failed{message}); };
    const base::Clock& clock = *options.clock;
    auto db_path = db::database_path(options.db_path);
    const auto have_path = [&]() -> base::Result<void> {
        return db_path ? base::Result<void>() : base::failed(db_path);
    };
    if (!stage::start_retrying("Ocr service", have_path, report, health, clock, stop)) return;
    Service service(std::move(options), std::move(engines), std::move(backend), events);
    if (stage::start_retrying(
            "Ocr service", [&] { return service.start(*db_path); }, report, health, clock, stop))
        service.run(commands, stop);
}

}  // namespace

extractor::reader_memory::ReaderPlan recognition_plan(std::size_t cores,
                                                      const extractor::reader_memory::MachineMemory& memory) {
    return extractor::reader_memory::plan_readers(extractor::reader_memory::PoolKind::recognition, memory, cores);
}

OcrHandle start_ocr_configured(OcrOptions options) {
    // The models are only looked for here: a reader loads them on its first
    // picture, so a start with nothing to recognise never does.
    const fs::path folder = fs::absolute(options.models_dir.value_or(ocr::engine::models_folder()));
    const auto missing = ocr::engine::missing_model_files(folder);
    if (!missing.empty()) {
        base::log::info(log_target, "PP-OCR ONNX model files missing in \"{}\": [{}] — ONNX OCR unavailable",
                        folder.string(), fmt::join(missing, ", "));
    }
    Engines engines{std::nullopt, missing.empty() ? std::optional(folder) : std::nullopt};
    const bool helper = options.find_helper().has_value();
    Backend backend{std::string(ocr::engine::backend_label_for(helper, engines.models.has_value())),
                    helper || engines.models.has_value()};
    auto [sender, receiver] = base::unbounded_channel<OcrCmd>();
    auto events = base::broadcast<OcrEvent>(stage::event_capacity);
    auto health = std::make_shared<stage::Health>();
    std::jthread service([options = std::move(options), engines = std::move(engines), backend,
                          commands = std::move(receiver), events, health](std::stop_token stop) mutable {
        serve(std::move(options), std::move(engines), std::move(backend), std::move(commands), std::move(events),
              *health, std::move(stop));
    });
    return OcrHandle(std::move(sender), std::move(events), std::move(service), std::move(health), std::move(backend));
}

}  // namespace korvex::recognition
