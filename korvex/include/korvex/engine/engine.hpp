#pragma once
// How the engine's stages hand work on without polling one another:
//  - the seam pump turns each file id the scanner writes into an immediate
//    extraction request, asks for an extraction pass once ids stop coming for
//    1.5 s, and as extraction passes complete asks recognition, enrichment
//    and embedding for theirs (ExtractionWakes says which passes do);
//  - a chain turns a stage's progress and completion into pass requests for
//    the stages after it, at most once every 3 s while its pass runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/broadcast.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "korvex/embed/service.hpp"
#include "korvex/enricher/service.hpp"
#include "korvex/extractor/service.hpp"
#include "korvex/recognition/service.hpp"
#include "korvex/scanner/config.hpp"
#include "korvex/scanner/service.hpp"
#include "korvex/search/service.hpp"
#include "korvex/vector/service.hpp"

namespace korvex::engine {

// Asks one stage for a pass; a stage that is gone is ignored.
using PassRequester = std::function<void()>;

inline constexpr std::chrono::milliseconds seam_quiet{1500};
inline constexpr std::chrono::seconds chain_gap{3};

struct SeamTargets {
    std::function<void(std::string file_id)> extract_file;
    // False when the extraction service is gone: the pump then ends.
    std::function<bool()> run_pass;
};

// Which completed extraction passes wake the later stages: one that read
// something, and the next two after the pump asked for a pass. A pass
// already running when it asked may end first, before the files asked for
// are read, and those read as requests leave no count in the pass after.
// Other passes that read nothing (an unchanged start's) wake nothing.
// asked() and on_complete() may run on different threads.
class ExtractionWakes {
public:
    void asked() { owed_.store(2); }
    bool on_complete(std::uint64_t processed);

private:
    std::atomic<int> owed_{0};
};

// Runs until the seam closes or extraction refuses a pass (or it is
// dropped). Every completion is read as it comes, on a thread of the pump's
// own, so none is taken for a later pass's.
std::jthread spawn_seam_pump(base::Receiver<std::string> seam, SeamTargets targets,
                             base::BroadcastReceiver<extractor::service::ExtractorEvent> events,
                             std::vector<PassRequester> after_pass, const base::Clock& clock = base::system_clock());

// What a chain reads of a stage's event: its processed count and whether the
// pass is done. Error events read as nothing.
struct ChainReading {
    std::uint64_t processed = 0;
    bool done = false;
};

// The chain's rule, apart from any channel: whether this event fires it.
class Chain {
public:
    explicit Chain(std::chrono::nanoseconds gap = chain_gap) : gap_(gap) {}

    bool on_event(const std::optional<ChainReading>& reading, base::Clock::time_point now);
    // Events were lost: treat it as new work.
    void on_lag() { armed_ = true; }

private:
    bool fire(base::Clock::time_point now);

    std::chrono::nanoseconds gap_;
    std::uint64_t highest_ = 0;
    bool armed_ = false;
    std::optional<base::Clock::time_point> last_fired_;
};

// A stage report as a chain reads it.
std::optional<ChainReading> chain_reading(const stage::Event& event);

template <class Event>
std::jthread spawn_chain(base::BroadcastReceiver<Event> events,
                         std::function<std::optional<ChainReading>(const Event&)> read,
                         std::vector<PassRequester> requesters, const base::Clock& clock = base::system_clock()) {
    return std::jthread([events = std::move(events), read = std::move(read), requesters = std::move(requesters),
                         &clock](std::stop_token stop) mutable {
        Chain chain;
        for (;;) {
            auto event = events.recv(stop);
            if (!event) {
                if (base::lagged(event.error())) {
                    chain.on_lag();
                    continue;
                }
                return;
            }
            if (chain.on_event(read(*event), clock.now())) {
                for (const auto& request : requesters) request();
            }
        }
    });
}

// What one start of the engine is given.
struct EngineOptions {
    std::optional<std::filesystem::path> db_path{};  // the engine's fixed path when absent
    extractor::service::ExtractorOptions extractor{};
    search::service::SearchServiceOptions search{};
    std::optional<scanner::config::ScannerConfig> scanner{};  // the scanner reads its own when absent
    // The embedding models; their pictures are read by extractor.reader_program.
    vector::service::VectorConfig vector{};
    embed::service::EmbedOptions embed{};
    // Its readers are extractor.reader_program.
    recognition::OcrOptions ocr{};
    // The kind catalogue's formats when it names none.
    enricher::service::EnricherOptions enricher{};
};

// A service whose start keeps failing, and why.
struct StartFailure {
    std::string service;  // "scanner", "extraction"
    std::string message;
    bool operator==(const StartFailure&) const = default;
};

// The started engine: one handle per service, shared with the application's
// state. Dropping it ends every service.
class Engine {
public:
    // Opens the database and registers this machine, starts extraction and
    // search (and waits until search serves), wires the seam, then starts the
    // scanner last so its first files find every stage listening. The text
    // indexes' integrity check runs beside them when the last run did not
    // stop cleanly. Extraction
    // and the scanner share one pool for their blocking work. The error names
    // the step that failed.
    static base::Result<Engine> start(EngineOptions options);

    std::shared_ptr<extractor::service::ExtractorHandle> extractor;
    std::shared_ptr<recognition::OcrHandle> ocr;
    std::shared_ptr<enricher::service::EnricherHandle> enricher;
    std::shared_ptr<embed::service::EmbedHandle> embedder;
    std::shared_ptr<search::service::SearchService> search;
    std::shared_ptr<vector::service::VectorService> vectors;
    std::shared_ptr<scanner::service::ScannerHandle> scanner;

    // The services not running now because their start failed; empty when
    // all run. What the status shows, since the failure's one event may
    // have gone out before anyone listened.
    std::vector<StartFailure> start_failures() const;

    // For a clean stop, once every stage has stopped: records it in the
    // database, so the next start skips the text indexes' integrity check.
    // Nothing is recorded (false) while this start's check has not ended: a
    // check cut short by the stop runs again.
    base::Result<bool> record_clean_stop() const;

private:
    Engine() = default;
    std::filesystem::path db_path_;
    std::shared_ptr<std::atomic<bool>> index_checked_ = std::make_shared<std::atomic<bool>>(false);
    std::jthread mending_;  // the full-text indexes' integrity check
    // Last, so they stop before the handles they use go.
    std::jthread seam_pump_;
    std::vector<std::jthread> chains_;
};

// The stages after extraction, each asked for passes by what comes before it.
struct LaterStages {
    std::shared_ptr<recognition::OcrHandle> ocr;
    std::shared_ptr<enricher::service::EnricherHandle> enricher;
    std::shared_ptr<embed::service::EmbedHandle> embedder;
};

// Asked when an extraction pass completes, in order: recognition, enrichment,
// embedding. A stage that is gone is skipped.
std::vector<PassRequester> downstream_of_extraction(const LaterStages& stages);

// Recognition asks enrichment and embedding for passes; enrichment asks
// embedding.
std::vector<std::jthread> spawn_stage_chains(const LaterStages& stages,
                                             const base::Clock& clock = base::system_clock());

}  // namespace korvex::engine
