#pragma once
// The long-lived extraction service: it selects the files whose text is
// missing or older than the file, extracts each under two permit pools
// (documents apart from everything else), retries failures after a growing
// number of passes, and brings older rows forward to newer fact versions
// (EXIF, mail dates, speech). Its outcome leaves it only as events.
// Single-file requests waiting together, and those that come while they are
// read, are read under the same permits and stored a batch at a time.
//
// The person's files are parsed by a pool of reader processes sized by the
// two permit pools; places an organisation's policy holds are never read, nor
// is anything the scanner passes over (a link leading nowhere or out of the
// watched folders, judged right before each reading): such a reading fails
// with the scanner's reason.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/broadcast.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "korvex/extractor/reader_pool.hpp"
#include "korvex/stage.hpp"

namespace korvex::extractor::service {

struct ExtractorOptions {
    std::optional<std::filesystem::path> db_path;  // none: the engine's own database
    std::uint32_t light_permits = 4;
    std::uint32_t heavy_permits = 2;
    std::uint32_t batch_size = 512;
    std::uint32_t tick_secs = 300;
    std::uint32_t hear_budget_secs = 600;
    // An extra source of single-file requests, watched until it closes.
    std::optional<base::Receiver<std::string>> ids;
    // The reader processes: the korvex-reader program by absolute path, how
    // many (none: one a permit), the address-space limit of each and the
    // time one file may take.
    std::filesystem::path reader_program;
    std::optional<std::size_t> readers;
    std::size_t reader_memory_limit_bytes = std::size_t{2} << 30;
    std::chrono::milliseconds reader_time_limit{60'000};
    // Tests only: the pool also offers readers that crash or hang, and a
    // request may be sent to one of them.
    bool test_readers = false;
    std::function<reader_pool::ReadRequest(reader_pool::ReadRequest)> retarget;
    const base::Clock* clock = &base::system_clock();
    // The process's pool for blocking work, where each batch is read; none:
    // the service keeps a pool of its own.
    std::shared_ptr<base::BlockingPool> blocking;
};

// What the application passes.
ExtractorOptions application_options(std::filesystem::path reader_program);

struct RunPass {
    bool redo = false;
};
struct ExtractFile {
    std::string file_id;
};
using ExtractorCmd = std::variant<RunPass, ExtractFile>;

// Pass requests queued together run as one pass, a redo if any asked for one.
inline std::optional<bool> pass_request_force(const RunPass& request) { return request.redo; }
inline std::optional<bool> pass_request_force(const ExtractFile&) { return std::nullopt; }

// The same reports every stage makes.
using Progress = stage::Progress;
using Complete = stage::Complete;
using Failed = stage::Failed;
using ExtractorEvent = stage::Event;

using stage::event_capacity;

class ExtractorHandle : public stage::Handle<ExtractorCmd> {
public:
    ExtractorHandle(base::Sender<ExtractorCmd> commands, base::BroadcastSender<ExtractorEvent> events,
                    std::jthread service, std::jthread ids, std::shared_ptr<const stage::Health> health)
        : Handle("extractor", std::move(commands), std::move(events), std::move(service), std::move(health)),
          ids_(std::move(ids)) {}

    base::Result<void> extract_file(std::string file_id) { return send(ExtractFile{std::move(file_id)}); }
    base::Result<void> run_pass(bool redo) { return send(RunPass{redo}); }

private:
    // Forwards the ids source as single-file requests. It holds a command
    // sender too, so it goes first: only then do the commands close.
    std::jthread ids_;
};

// Returns at once; the service builds itself on its own thread. A start
// that fails is reported as a Failed event, kept as the handle's
// start_failure and tried again.
// Dropping the handle stops the service without finishing its pass: the
// readings under way are abandoned, and the reading journal is emptied so
// that the next start counts no death.
ExtractorHandle start_extractor_configured(ExtractorOptions options);

}  // namespace korvex::extractor::service
