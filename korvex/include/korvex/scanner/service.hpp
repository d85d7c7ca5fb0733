#pragma once
// The scanner service: keeps the catalogue in step with the disk. At start it
// prepares the database, forgets paths the rules now exclude, starts the
// cataloger, the validator and the watcher, walks every enabled root and says
// Complete. Then, one thing at a time: roots added on request, a volume check
// every 60 s (the first at once) and one read of the rest of the home folder.
// Progress goes out every 500 ms. Dropping the last handle ends the service.
// Every folder it reads is held in watched.hpp's list while it reads it.
// Walks run on the blocking pool. It is a stage service with no pass requests
// to fold, and it reports its catalogue in events of its own.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/broadcast.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "korvex/places.hpp"
#include "korvex/scanner/config.hpp"
#include "korvex/scanner/metrics.hpp"
#include "korvex/scanner/watched.hpp"
#include "korvex/stage.hpp"

namespace korvex::scanner::service {

using stage::event_capacity;
inline constexpr std::chrono::milliseconds progress_period{500};
inline constexpr std::chrono::seconds volume_period{60};

struct AddDirectory {
    std::filesystem::path path;
};
// Stops watching a root the settings file no longer lists; its catalogued
// files stay until the validator finds them gone.
struct RemoveDirectory {
    std::filesystem::path path;
};
using ScannerCmd = std::variant<AddDirectory, RemoveDirectory>;

struct Progress {
    MetricsSnapshot metrics;
    bool operator==(const Progress&) const = default;
};
struct Complete {
    bool operator==(const Complete&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
using ScannerEvent = std::variant<Progress, Complete, Error>;

struct ScannerOptions {
    std::optional<config::ScannerConfig> config;            // else the settings file beside the database
    std::optional<std::filesystem::path> db_path;           // else the engine's
    std::optional<base::Sender<std::string>> orchestrator;  // ids of the rows written
    // Where events go; a fresh broadcast of event_capacity when absent. A
    // caller that must see the first events subscribes before starting.
    std::optional<base::BroadcastSender<ScannerEvent>> events;
    places::Volumes volumes = places::Volumes();
    std::optional<std::filesystem::path> home;         // the folder whose rest is read once
    const base::Clock* clock = &base::system_clock();  // every wait: progress, volumes, batches, debounce, passes
    // The process's pool for blocking work, where the folders are walked;
    // none: the service keeps a pool of its own.
    std::shared_ptr<base::BlockingPool> blocking;
    // Folders held for the link checks by whoever started the service ahead
    // of it; let go once the service holds its own.
    std::vector<watched::Hold> held;
};

class ScannerHandle {
public:
    // "scanner reactor is gone: channel closed" once the service has ended.
    base::Result<void> add_directory(std::filesystem::path path);
    base::Result<void> remove_directory(std::filesystem::path path);
    base::BroadcastReceiver<ScannerEvent> subscribe() const;
    // Why the scanner is not running: a start that keeps failing (tried
    // again, each failure also one Error event) or one that cannot succeed.
    std::optional<std::string> start_failure() const;
    // Ends the service now, for every copy, and waits for it: for a process
    // about to end.
    void stop();

private:
    using Stage = stage::Handle<ScannerCmd, ScannerEvent>;
    friend ScannerHandle start_scanner_configured(ScannerOptions options);
    explicit ScannerHandle(std::shared_ptr<Stage> stage) : stage_(std::move(stage)) {}

    // Copies share the one service; the last to go closes its commands.
    std::shared_ptr<Stage> stage_;
};

// Never fails: a start that fails is reported as an Error event and kept as
// the handle's start_failure; one that fails on the database is tried again.
ScannerHandle start_scanner_configured(ScannerOptions options = {});

}  // namespace korvex::scanner::service
