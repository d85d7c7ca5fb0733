/*
 * Turns file system events into work items, merging bursts of changes to one file. The platform
 * watcher calls handle, which passes each path to handle_path; that maps it to its document
 * package, filters it and gives it to hold. flush_loop, on its own thread, sends held paths once
 * they are due, while removals are queued at once. pending_ finds an entry by path and by_due_
 * orders the same entries by time; both change together under pending_mutex_. The list of roots
 * has its own mutex.
 */
#include "korvex/scanner/watcher.hpp"

#include <algorithm>
#include <utility>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "korvex/places.hpp"
#include "korvex/scanner/skipped.hpp"
#include "korvex/scanner/util.hpp"

namespace korvex::scanner::watcher {
namespace {

namespace fs = std::filesystem;
using platform::file_events::Event;
using platform::file_events::EventKind;
using types::FileOperation;
constexpr std::string_view log_target = "korvex::scanner::watcher";

std::string shown(const fs::path& path) { return base::to_valid_utf8(path.native()); }

// The path or its nearest ancestor whose name makes it a document package.
std::optional<fs::path> package_named_in(const fs::path& path) {
    // The root directory has no relative part, so the climb ends there. Only names are looked at,
    // which works for paths that no longer exist.
    for (fs::path at = path; at.has_relative_path(); at = at.parent_path()) {
        if (util::is_document_package_extension(base::extension_of(at.native()))) return at;
    }
    return std::nullopt;
}

// Counts the path's elements, the leading slash included: "/a/b" gives 3.
std::size_t depth(const fs::path& path) { return static_cast<std::size_t>(std::distance(path.begin(), path.end())); }

}  // namespace

// The thread starts in the body, after the members set in the initialiser list are ready. The
// clock is kept by pointer and must outlive the watcher.
Watcher::Watcher(base::Sender<types::FileWorkItem> work, std::shared_ptr<const filter::FileFilter> filter,
                 RescanRequest rescan, const base::Clock& clock)
    : work_(std::move(work)), filter_(std::move(filter)), rescan_(std::move(rescan)), clock_(&clock) {
    flusher_ = std::jthread([this](std::stop_token stop) { flush_loop(stop); });
}

Watcher::~Watcher() { stop(); }

base::Result<void> Watcher::watch_directories(const std::vector<fs::path>& roots) {
    base::log::info(log_target, "Watching {} directories", roots.size());
    {
        // The roots are recorded before they are armed, so the first event already finds its root.
        // The lock is released before arming because handle takes it as well.
        const std::lock_guard lock(roots_mutex_);
        for (const auto& root : roots) {
            if (std::ranges::find(roots_, root) == roots_.end()) roots_.push_back(root);
        }
    }
    if (!platform_) {
        auto created = platform::file_events::RecursiveWatcher::create(
            [this](const base::Result<Event>& event) { handle(event); });
        if (!created) return base::fail(created.error().kind, "Failed to create watcher: " + created.error().message);
        platform_ = std::move(*created);
    }
    for (const auto& root : roots) {
        std::error_code error;
        // A root that does not exist is not armed, but it stays in the list of roots and does not
        // keep the others from being watched.
        if (!fs::exists(root, error)) {
            base::log::warn(log_target, "Directory does not exist, skipping: {:?}", shown(root));
            continue;
        }
        if (auto armed = platform_->watch(root); !armed) {
            return base::fail(armed.error().kind,
                              fmt::format("Failed to watch {:?}: {}", shown(root), armed.error().message));
        }
        base::log::info(log_target, "Watching directory: {:?}", shown(root));
    }
    return {};
}

base::Result<void> Watcher::unwatch_directory(const fs::path& root) {
    {
        const std::lock_guard lock(roots_mutex_);
        std::erase(roots_, root);
    }
    // Nothing was ever armed, so dropping the root from the list is all there is to do.
    if (!platform_) return {};
    if (auto disarmed = platform_->unwatch(root); !disarmed) {
        return base::fail(disarmed.error().kind,
                          fmt::format("Failed to unwatch {:?}: {}", shown(root), disarmed.error().message));
    }
    base::log::info(log_target, "Stopped watching directory: {:?}", shown(root));
    return {};
}

void Watcher::stop() {
    // The exchange lets one caller through, so an explicit stop followed by the destructor does
    // the work once.
    if (stopped_.exchange(true)) return;
    base::log::info(log_target, "Stopping file watcher");
    // The source of events goes first, then the thread that sends them. Changes still held at this
    // point are not sent.
    platform_.reset();
    flusher_.request_stop();
    if (flusher_.joinable()) flusher_.join();
}

std::vector<fs::path> Watcher::roots() const {
    const std::lock_guard lock(roots_mutex_);
    return roots_;
}

void Watcher::handle(const base::Result<Event>& event) {
    if (stopped_) return;
    if (!event) {
        base::log::error(log_target, "Watch error: {}", event.error().message);
        return;
    }
    // A copy, so the lock is not held while paths are handled and a whole event is judged by the
    // same roots.
    const auto watched = roots();
    if (event->kind == EventKind::overflow) {
        base::log::error(log_target, "Watch error: {}", "events were lost, reading the roots again");
        // Lost events cannot be recovered one by one, so a rescan is asked for: of the paths the
        // event names, or of all roots when it names none.
        if (rescan_) rescan_(event->paths.empty() ? watched : event->paths);
        return;
    }
    for (const auto& path : event->paths) handle_path(event->kind, path, watched);
}

void Watcher::handle_path(EventKind kind, const fs::path& path, const std::vector<fs::path>& roots) {
    // Never catalogued, not even to be validated: its shown form may be
    // another file's path.
    if (!base::is_valid_utf8(path.native())) {
        if (kind == EventKind::remove) {
            skipped::forget(path);
        } else {
            skipped::note(path, skipped::name_not_utf8);
        }
        return;
    }
    // Everything but a creation becomes a reindex, including the removal of a file inside a
    // package that still exists.
    FileOperation operation = kind == EventKind::create ? FileOperation::index : FileOperation::reindex;
    // A change inside a package folder counts as a change of the package: "/d/talk.key/Data/a.png"
    // becomes "/d/talk.key".
    fs::path target = util::enclosing_document(path).value_or(path);
    if (kind == EventKind::remove) {
        // The package may be gone with its member: known by its name alone.
        const auto package = package_named_in(path);
        std::error_code error;
        // True when a file outside any package, a package itself or a package along with its
        // members was removed. If "/d/talk.key/a.png" goes but "/d/talk.key" remains, the package
        // is reindexed instead.
        if (!package || *package == path || !fs::exists(*package, error)) {
            // A change still held for this path would otherwise be sent after the removal and ask
            // for indexing a file that is gone.
            forget_held(package.value_or(path));
            queue(package.value_or(path), FileOperation::validate);
            return;
        }
        target = *package;  // only a member of the package went
    }
    std::error_code error;
    // Files in an ordinary folder bring events of their own; a package folder is let through
    // because it stands for one document.
    if (fs::is_directory(target, error) && !util::is_document_package(target)) {
        base::log::debug(log_target, "Ignoring directory event for: {:?}", shown(target));
        return;
    }
    if (should_skip_event_path(target, roots)) {
        base::log::debug(log_target, "Filtered watch event for: {:?}", shown(target));
        return;
    }
    hold(target, operation);
}

// Drops a held change from both containers. by_due_ is searched with the stored due time, so it
// must be erased while the pending_ entry still exists.
void Watcher::forget_held(const fs::path& target) {
    const std::lock_guard lock(pending_mutex_);
    if (const auto held = pending_.find(target); held != pending_.end()) {
        by_due_.erase({held->second.due, target});
        pending_.erase(held);
    }
}

bool Watcher::should_skip_event_path(const fs::path& target, const std::vector<fs::path>& roots) const {
    if (filter_->should_skip_file(target)) return true;
    const fs::path* root = nullptr;
    for (const auto& candidate : roots) {
        // With nested roots the deepest one wins: for "/a/b/c.txt" under "/a" and "/a/b", only
        // folders below "/a/b" are judged.
        if (places::within(target, candidate) && (!root || depth(candidate) >= depth(*root))) root = &candidate;
    }
    if (!root) return false;
    // The rules judge the folders below the root, never the root itself.
    for (fs::path folder = target.parent_path(); folder != *root && depth(folder) > depth(*root);
         folder = folder.parent_path()) {
        if (filter_->should_skip_directory(folder)) return true;
    }
    return false;
}

void Watcher::hold(const fs::path& target, FileOperation operation) {
    const std::lock_guard lock(pending_mutex_);
    const auto now = clock_->now();
    // Inserts only when the path is not yet held; otherwise it leaves the entry, with its first
    // operation and first_seen, as it was.
    auto [held, fresh] = pending_.try_emplace(target, Pending{operation, now, now});
    if (!fresh) {
        base::log::debug(log_target, "Debouncing event for: {:?}", shown(target));
        // by_due_ is ordered by due time, so the old pair has to go before due changes; afterwards
        // it could not be found.
        by_due_.erase({held->second.due, target});
    }
    // The first operation stands: a creation then a change is still a creation.
    held->second.due = std::min(now + debounce, held->second.first_seen + longest_delay);
    // Each new event pushes the due time back, but never beyond first_seen + longest_delay. If
    // debounce were 2 s and longest_delay 10 s, a file first seen at 0 and changed again at 9
    // would be due at 10, not 11. So a file written without pause is still sent.
    by_due_.emplace(held->second.due, target);
    // Set under the lock and read by the wait in flush_loop, which then works out afresh which
    // entry is due next.
    woken_ = true;
    pending_changed_.notify_all();
}

// Sends one item into the work channel. A failed send is logged and the item dropped. Callers do
// not hold pending_mutex_ here.
void Watcher::queue(const fs::path& target, FileOperation operation) {
    if (auto sent = work_.send({target, 0, operation}); !sent) {
        base::log::error(log_target, "Failed to handle event: {}", "Failed to send work item: " + sent.error().message);
        return;
    }
    base::log::debug(log_target, "Queued {} for {:?}", to_string(operation), shown(target));
}

void Watcher::flush_loop(std::stop_token stop) {
    std::unique_lock lock(pending_mutex_);
    while (!stop.stop_requested()) {
        // With nothing held, look again in an hour or when an event comes.
        const auto wake_at = by_due_.empty() ? clock_->now() + std::chrono::hours(1) : by_due_.begin()->first;
        clock_->wait_until(lock, pending_changed_, wake_at, stop, [this] { return woken_; });
        woken_ = false;
        std::vector<std::pair<fs::path, FileOperation>> ripe;
        const auto now = clock_->now();
        while (!by_due_.empty() && by_due_.begin()->first <= now) {
            // Extracted before the by_due_ entry is erased, because the key passed in lives in
            // that entry. Extracting the node also lets the path be moved out instead of copied.
            auto node = pending_.extract(by_due_.begin()->second);
            by_due_.erase(by_due_.begin());
            ripe.emplace_back(std::move(node.key()), node.mapped().operation);
        }
        // Nothing was due, or the watcher is stopping, in which case the collected items are
        // dropped. The lock is still held, as the next wait needs it.
        if (ripe.empty() || stop.stop_requested()) continue;
        // Sending happens without the lock, so new events can be held in the meantime. It is taken
        // again before the loop looks at by_due_.
        lock.unlock();
        for (const auto& [target, operation] : ripe) queue(target, operation);
        lock.lock();
    }
}

}  // namespace korvex::scanner::watcher
