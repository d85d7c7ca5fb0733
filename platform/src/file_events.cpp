/*
 * Watches whole folder trees through inotify, which itself covers one folder per watch. State arms
 * a watch on each folder below a root and maps watch descriptors back to paths; a reader thread
 * polls inotify, turns raw records into Events or errors, and keeps the map in step as folders
 * come and go. Callers' watch and unwatch share that map and the root list with the reader, so
 * both sit behind one mutex, while the handler runs on the reader thread with the mutex released.
 * Stopping goes through an eventfd, because the reader otherwise sleeps without limit.
 */
#include "platform/file_events.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "base/fs.hpp"

namespace platform::file_events {
namespace {

namespace fs = std::filesystem;

// IN_MODIFY is left out, so a file being written is reported when its writer closes it rather than
// at each write. IN_EXCL_UNLINK silences files that are already unlinked but still held open.
constexpr std::uint32_t folder_mask = IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                      IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Compares whole path components, not characters: with root /a/b, /a/b/c and /a/b itself are
// within, while /a/bc is not, because "bc" differs from "b".
bool within(const fs::path& path, const fs::path& root) {
    auto [root_end, _] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return root_end == root.end();
}

base::Error watch_error(const fs::path& folder, int err) {
    if (err == ENOSPC) {
        return base::Error{base::ErrorKind::unavailable,
                           "inotify watch limit reached at " + folder.string() +
                               ": raise fs.inotify.max_user_watches",
                           err};
    }
    return base::errno_error("inotify_add_watch", folder.native(), err);
}

struct FolderCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};

// Calls visit(name, is_folder) for each entry of the folder, links never
// taken for folders, the type from the listing itself: the entries' paths are
// made by the caller only where it needs them, and most entries are files a
// watch has no use for. A folder that cannot be read lists nothing.
template <class Visit>
void list(const fs::path& folder, Visit visit) {
    const std::unique_ptr<DIR, FolderCloser> listing(::opendir(folder.c_str()));
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing.get())) {
        // The name points into the directory entry and lasts only until the next readdir, so visit
        // must copy what it keeps.
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_folder = entry->d_type == DT_DIR;
        // Some filesystems leave the type out of the listing; only then is a stat spent on the
        // entry. An entry that cannot be examined counts as no folder.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat facts {};
            is_folder = ::fstatat(::dirfd(listing.get()), entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISDIR(facts.st_mode);
        }
        visit(name, is_folder);
    }
}

}  // namespace

class RecursiveWatcher::State {
public:
    State(base::UniqueFd inotify, base::UniqueFd wake, Handler handler)
        : inotify_(std::move(inotify)), wake_(std::move(wake)), handler_(std::move(handler)) {}

    void start() {
        reader_ = std::jthread([this](std::stop_token stop) { read_loop(stop); });
    }

    // The stop request comes before the write, so the reader finds it set when poll wakes. Joins
    // the reader, so it must not be called from the handler, which runs on that very thread.
    void stop() {
        reader_.request_stop();
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
        if (reader_.joinable()) reader_.join();
    }

    base::Result<void> watch(const fs::path& root) {
        const std::lock_guard lock(mutex_);
        // A root is listed once however often it is watched, and it stays listed when arming
        // fails, so the next queue overflow tries it again.
        if (std::ranges::find(roots_, root) == roots_.end()) roots_.push_back(root);
        return arm_tree(root, nullptr);
    }

    base::Result<void> unwatch(const fs::path& root) {
        const std::lock_guard lock(mutex_);
        std::erase(roots_, root);
        forget_below(root);
        return {};
    }

    std::size_t watch_count() const {
        const std::lock_guard lock(mutex_);
        return folders_.size();
    }

private:
    // Arms the folder and every folder below it, links not followed. With
    // `found`, the entries met are collected as creations.
    base::Result<void> arm_tree(const fs::path& top, std::vector<fs::path>* found) {
        // An explicit stack replaces recursion, so deep trees cost heap rather than call stack. On
        // an error the folders armed so far keep their watches.
        std::vector<fs::path> pending{top};
        while (!pending.empty()) {
            const fs::path folder = std::move(pending.back());
            pending.pop_back();
            const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), folder_mask);
            if (wd < 0) {
                if (errno == ENOENT || errno == ENOTDIR) continue;  // gone meanwhile
                return std::unexpected(watch_error(folder, errno));
            }
            // inotify returns the same descriptor for a folder that is already watched, so arming
            // a tree again refreshes its entry instead of adding a second one.
            folders_[wd] = folder;
            // Listed only after the watch is in place: an entry made in between shows up in the
            // listing, as an event, or both. The other order could miss it, while this one may
            // report a creation twice.
            list(folder, [&](std::string_view name, bool is_folder) {
                if (!is_folder && !found) return;
                fs::path path = folder / name;
                if (found) found->push_back(path);
                if (is_folder) pending.push_back(std::move(path));
            });
        }
        return {};
    }

    // Each removal makes the kernel queue an IN_IGNORED record; by then the entry is gone and
    // translate's erase finds nothing to do.
    void forget_below(const fs::path& top) {
        for (auto it = folders_.begin(); it != folders_.end();) {
            if (within(it->second, top)) {
                ::inotify_rm_watch(inotify_.get(), it->first);
                it = folders_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void read_loop(std::stop_token stop) {
        alignas(inotify_event) std::array<char, 64 * 1024> buffer;
        std::array<pollfd, 2> fds{pollfd{inotify_.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
        while (!stop.stop_requested()) {
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (stop.stop_requested()) return;
            // The descriptor does not block, so a wake without inotify data returns an error here
            // and the loop goes back to poll.
            const ssize_t got = ::read(inotify_.get(), buffer.data(), buffer.size());
            if (got <= 0) continue;
            for (ssize_t at = 0; at < got && !stop.stop_requested();) {
                const auto* raw = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                // Records vary in size, since len counts the name with its padding: with len 16
                // the next one starts 16 + 16 = 32 bytes further on.
                at += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
                dispatch(*raw);
            }
        }
    }

    void dispatch(const inotify_event& raw) {
        std::vector<base::Result<Event>> out;
        {
            const std::lock_guard lock(mutex_);
            translate(raw, out);
        }
        // Handed on outside the lock: the handler may watch or unwatch.
        for (const auto& event : out) handler_(event);
    }

    void translate(const inotify_event& raw, std::vector<base::Result<Event>>& out) {
        // Must come before the lookup by descriptor, as an overflow record belongs to no watch.
        if (raw.mask & IN_Q_OVERFLOW) {
            // Folders made while events were lost have no watch yet.
            for (const auto& root : roots_) {
                if (auto armed = arm_tree(root, nullptr); !armed) out.push_back(std::unexpected(armed.error()));
            }
            out.push_back(Event{EventKind::overflow, roots_});
            return;
        }
        if (raw.mask & IN_IGNORED) {
            folders_.erase(raw.wd);
            return;
        }
        const auto folder = folders_.find(raw.wd);
        // Records already queued for a forgotten folder find no entry and are dropped. A record
        // without a name concerns the watched folder itself, not something in it.
        if (folder == folders_.end() || raw.len == 0) return;
        const fs::path path = folder->second / raw.name;
        const bool is_folder = (raw.mask & IN_ISDIR) != 0;
        if (raw.mask & (IN_DELETE | IN_MOVED_FROM)) {
            // A watch follows the folder, not its path: after a move it would go on reporting
            // under the old name.
            if (is_folder) forget_below(path);
            out.push_back(Event{EventKind::remove, {path}});
        } else if (raw.mask & (IN_CREATE | IN_MOVED_TO)) {
            // Starts with the folder itself and gains what arm_tree meets below it: if a/b was
            // made before a had its watch, the one event lists a and a/b. It is sent even when
            // arming fails, after the error.
            std::vector<fs::path> created{path};
            if (is_folder) {
                if (auto armed = arm_tree(path, &created); !armed) out.push_back(std::unexpected(armed.error()));
            }
            out.push_back(Event{EventKind::create, std::move(created)});
        } else if (raw.mask & (IN_CLOSE_WRITE | IN_ATTRIB)) {
            out.push_back(Event{EventKind::modify, {path}});
        }
    }

    base::UniqueFd inotify_;
    base::UniqueFd wake_;
    Handler handler_;
    mutable std::mutex mutex_;
    std::map<int, fs::path> folders_;  // by watch descriptor
    std::vector<fs::path> roots_;
    std::jthread reader_;
};

base::Result<std::unique_ptr<RecursiveWatcher>> RecursiveWatcher::create(Handler handler) {
    base::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify.get() < 0) return std::unexpected(base::errno_error("inotify_init1", "", errno));
    base::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake.get() < 0) return std::unexpected(base::errno_error("eventfd", "", errno));
    auto state = std::make_unique<State>(std::move(inotify), std::move(wake), std::move(handler));
    state->start();
    return std::unique_ptr<RecursiveWatcher>(new RecursiveWatcher(std::move(state)));
}

RecursiveWatcher::RecursiveWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The jthread's own destructor would ask for a stop and join, but would not write to the eventfd
// that ends the poll.
RecursiveWatcher::~RecursiveWatcher() { state_->stop(); }

base::Result<void> RecursiveWatcher::watch(const fs::path& root) { return state_->watch(root); }

base::Result<void> RecursiveWatcher::unwatch(const fs::path& root) { return state_->unwatch(root); }

std::size_t RecursiveWatcher::watch_count() const { return state_->watch_count(); }

}  // namespace platform::file_events
