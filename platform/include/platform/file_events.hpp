#pragma once
// Recursive change notifications for folder trees, on inotify: one watch per
// folder, added on the way down without following links, and added for every
// folder that appears later. A folder that appears is also reported with
// what it already holds, since files may land in it before its watch exists.
//
// Kinds as a file indexer needs them: a file written and closed, or whose
// metadata changed, is Modify; a new or moved-in entry is Create; a deleted
// or moved-away entry is Remove. When the kernel's event queue overflows,
// events were lost: the trees are armed again and one Overflow event names
// every watched root.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.hpp"

namespace platform::file_events {

enum class EventKind : std::uint8_t { create, modify, remove, overflow };

struct Event {
    EventKind kind;
    std::vector<std::filesystem::path> paths;
    bool operator==(const Event&) const = default;
};

// Runs on the watcher's own thread, one event at a time. An error is a
// watch that failed while the watcher ran (a new folder past the watch limit).
using Handler = std::function<void(const base::Result<Event>&)>;

class RecursiveWatcher {
public:
    // Starts the reading thread.
    static base::Result<std::unique_ptr<RecursiveWatcher>> create(Handler handler);
    // Stops the reading thread; no event is handed on after this returns.
    ~RecursiveWatcher();
    RecursiveWatcher(const RecursiveWatcher&) = delete;
    RecursiveWatcher& operator=(const RecursiveWatcher&) = delete;

    // Watches the folder and every folder below it. A root that is already
    // watched is watched afresh. Running out of watches is an error naming
    // the fs.inotify.max_user_watches limit; the folders armed so far stay.
    base::Result<void> watch(const std::filesystem::path& root);
    // Drops every watch at or below the root.
    base::Result<void> unwatch(const std::filesystem::path& root);

    // Folders watched now.
    std::size_t watch_count() const;

    class State;

private:
    explicit RecursiveWatcher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace platform::file_events
