#pragma once
// Turns file changes under the scanner's roots into work for the cataloger:
// a creation is Index, a change Reindex, a removal Validate (queued at once).
// A change inside a document package stands for the package. Paths the walk's
// rules would skip are dropped, folders between the root and the path
// included, and so are paths that are not valid UTF-8 (skipped.hpp). Bursts are folded per path on the trailing edge: an item goes out
// once its path has been quiet for 500 ms (and at the latest 5 s after the
// first event), so the cataloger reads the file as the burst left it.
// When the kernel lost events, the roots are handed to `rescan`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "korvex/scanner/file_filter.hpp"
#include "korvex/scanner/types.hpp"
#include "platform/file_events.hpp"

namespace korvex::scanner::watcher {

inline constexpr std::chrono::milliseconds debounce{500};
inline constexpr std::chrono::seconds longest_delay{5};

using RescanRequest = std::function<void(std::vector<std::filesystem::path> roots)>;

class Watcher {
public:
    Watcher(base::Sender<types::FileWorkItem> work, std::shared_ptr<const filter::FileFilter> filter,
            RescanRequest rescan = {}, const base::Clock& clock = base::system_clock());
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    base::Result<void> watch_directories(const std::vector<std::filesystem::path>& roots);
    base::Result<void> unwatch_directory(const std::filesystem::path& root);
    // Drops every later event and every item still waiting out its quiet time.
    void stop();

    // One event from the platform watcher.
    void handle(const base::Result<platform::file_events::Event>& event);

private:
    struct Pending {
        types::FileOperation operation;
        base::Clock::time_point first_seen;
        base::Clock::time_point due;
    };

    void handle_path(platform::file_events::EventKind kind, const std::filesystem::path& path,
                     const std::vector<std::filesystem::path>& roots);
    bool should_skip_event_path(const std::filesystem::path& target,
                                const std::vector<std::filesystem::path>& roots) const;
    void forget_held(const std::filesystem::path& target);
    void hold(const std::filesystem::path& target, types::FileOperation operation);
    void queue(const std::filesystem::path& target, types::FileOperation operation);
    void flush_loop(std::stop_token stop);
    std::vector<std::filesystem::path> roots() const;

    base::Sender<types::FileWorkItem> work_;
    std::shared_ptr<const filter::FileFilter> filter_;
    RescanRequest rescan_;
    const base::Clock* clock_;
    std::atomic<bool> stopped_{false};

    mutable std::mutex roots_mutex_;
    std::vector<std::filesystem::path> roots_;

    std::mutex pending_mutex_;
    std::condition_variable_any pending_changed_;
    bool woken_ = false;
    std::map<std::filesystem::path, Pending> pending_;
    std::set<std::pair<base::Clock::time_point, std::filesystem::path>> by_due_;

    std::unique_ptr<platform::file_events::RecursiveWatcher> platform_;
    std::jthread flusher_;
};

}  // namespace korvex::scanner::watcher
