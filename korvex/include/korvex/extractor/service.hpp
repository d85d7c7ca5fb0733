#pragma once
// The long-lived extraction service: it selects the files whose text is
// missing or older than the file, extracts each under two permit pools
// (documents apart from everything else), retries failures after a growing
// number of passes, and brings older rows forward to newer fact versions
// (EXIF, mail dates, speech). Its outcome leaves it only as events.
//
// The person's files are parsed by a pool of reader processes sized by the
// two permit pools; places an organisation's policy holds are never read.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/broadcast.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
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
    // The reader processes: the korvex-reader program by absolute path, the
    // address-space limit of each and the time one file may take.
    std::filesystem::path reader_program;
    std::size_t reader_memory_limit_bytes = std::size_t{2} << 30;
    std::chrono::milliseconds reader_time_limit{60'000};
    // Tests only: the pool also offers readers that crash or hang, and a
    // request may be sent to one of them.
    bool test_readers = false;
    std::function<reader_pool::ReadRequest(reader_pool::ReadRequest)> retarget;
    const base::Clock* clock = &base::system_clock();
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

// The same reports every stage makes.
using Progress = stage::Progress;
using Complete = stage::Complete;
using Failed = stage::Failed;
using ExtractorEvent = stage::Event;

using stage::EVENT_CAPACITY;

class ExtractorHandle {
public:
    ExtractorHandle(base::Sender<ExtractorCmd> commands, base::BroadcastSender<ExtractorEvent> events,
                    std::jthread service, std::jthread ids);
    ExtractorHandle(ExtractorHandle&&) noexcept = default;
    // Assigning over a running service would wait for it with its commands open.
    ExtractorHandle& operator=(ExtractorHandle&&) = delete;
    // Closes the commands; the service finishes what it is doing and ends.
    ~ExtractorHandle();

    base::Result<void> extract_file(std::string file_id);
    base::Result<void> run_pass(bool redo);
    base::BroadcastReceiver<ExtractorEvent> subscribe() const;

private:
    base::Result<void> send(ExtractorCmd command);

    std::jthread service_;  // joined last, after the commands closed
    std::optional<base::Sender<ExtractorCmd>> commands_;
    std::jthread ids_;  // forwards the ids source as single-file requests
    base::BroadcastSender<ExtractorEvent> events_;
};

// Returns at once; the service builds itself on its own thread and reports
// a failed start as a Failed event.
ExtractorHandle start_extractor_configured(ExtractorOptions options);

}  // namespace korvex::extractor::service
