#include "velk_terminal/browser_bridge/extension.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/log.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_terminal/core/relaunch.hpp"

namespace velk_terminal::browser_bridge::extension {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view log_target = "velk_terminal::browser_bridge::extension";

// Shared by both name prefixes, so no two names drawn in this process collide.
std::atomic<std::uint64_t> sequence{0};

std::string describe_errno(int err) { return std::error_code(err, std::generic_category()).message(); }

base::Error io_error(std::string message) { return base::Error{base::ErrorKind::io, std::move(message)}; }

// Removes a folder with everything in it when dropped, unless kept.
class RemoveUnlessKept {
public:
    explicit RemoveUnlessKept(fs::path path) : path_(std::move(path)) {}
    RemoveUnlessKept(const RemoveUnlessKept&) = delete;
    RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
    ~RemoveUnlessKept() { remove_now(); }

    const fs::path& path() const { return path_; }
    void keep() { path_.clear(); }
    void remove_now() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        path_.clear();
    }

private:
    fs::path path_;
};

// --- the lock folder ---

base::UniqueFd open_folder(const fs::path& path) {
    return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Whether `path` still names the folder open at `fd`.
bool names_same_folder(int fd, const fs::path& path) {
    struct stat open_info{};
    struct stat named_info{};
    return ::fstat(fd, &open_info) == 0 && ::lstat(path.c_str(), &named_info) == 0 &&
           open_info.st_dev == named_info.st_dev && open_info.st_ino == named_info.st_ino;
}

bool modified_before(const struct stat& info, std::chrono::seconds age) {
    using std::chrono::system_clock;
    const auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    const auto modified = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since_epoch));
    return system_clock::now() - modified > age;
}

// Removes a lock folder whose owner died: old, and nobody holds its flock.
// Holding the flock while checking and removing keeps a second waiter from
// removing the lock the first one then creates. True: try again at once.
bool take_over_stale(const fs::path& lock, std::chrono::seconds stale_after) {
    const base::UniqueFd fd = open_folder(lock);
    if (!fd) return errno == ENOENT;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0 || !modified_before(info, stale_after) || !names_same_folder(fd.get(), lock))
        return false;
    base::log::warn(log_target, "browser extension: taking over the stale install lock {}", lock.native());
    std::error_code ignored;
    fs::remove_all(lock, ignored);
    return true;
}

// The held folder, none when another install holds the lock, or an error.
base::Result<std::optional<base::UniqueFd>> try_create(const fs::path& lock) {
    if (::mkdir(lock.c_str(), 0700) != 0) {
        const int err = errno;
        if (err == EEXIST) return std::nullopt;
        return std::unexpected(io_error(fmt::format("the install lock {}: {}", lock.native(), describe_errno(err))));
    }
    base::UniqueFd fd = open_folder(lock);
    // A waiter judging staleness holds the flock only for a moment; a fresh
    // folder is never stale, so it cannot be taken from us while we wait.
    if (!fd || ::flock(fd.get(), LOCK_EX) != 0 || !names_same_folder(fd.get(), lock)) return std::nullopt;
    return std::optional<base::UniqueFd>(std::move(fd));
}

// --- copying and comparing ---

bool same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code error_a;
    std::error_code error_b;
    if (fs::file_size(a, error_a) != fs::file_size(b, error_b) || error_a || error_b) return false;
    std::ifstream in_a(a, std::ios::binary);
    std::ifstream in_b(b, std::ios::binary);
    if (!in_a || !in_b) return false;
    const bool same = std::equal(std::istreambuf_iterator<char>(in_a), std::istreambuf_iterator<char>(),
                                 std::istreambuf_iterator<char>(in_b), std::istreambuf_iterator<char>());
    return same && !in_a.bad() && !in_b.bad();
}

// A file that cannot be read on either side counts as changed: the copy then
// fails with its reason instead of a broken copy being called up to date.
bool same_files(const fs::path& source, const fs::path& target) {
    return std::ranges::all_of(extension_files,
                               [&](std::string_view file) { return same_bytes(source / file, target / file); });
}

// Leftovers of an install that died; only ever touched under the lock.
void clear_leftovers(const fs::path& parent) {
    std::vector<fs::path> leftovers;
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().native();
        if (name.starts_with(staging_prefix) || name.starts_with(old_prefix)) leftovers.push_back(it->path());
    }
    for (const auto& leftover : leftovers) fs::remove_all(leftover, error);
}

// The installed copy is for this person alone: anyone able to change it
// changes code the browser runs beside the vault.
base::Result<void> copy_private(const fs::path& from, const fs::path& to, std::string_view file) {
    std::error_code error;
    fs::copy_file(from, to, error);
    if (!error) fs::permissions(to, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, error);
    if (error) return std::unexpected(io_error(fmt::format("{}: {}", file, error.message())));
    return {};
}

base::Result<void> stage(const fs::path& source, const fs::path& staging) {
    for (const std::string_view file : extension_files) {
        const fs::path folder = (staging / file).parent_path();
        if (auto made = base::ensure_private_dir(folder); !made) {
            return std::unexpected(io_error(fmt::format("{}: {}", folder.native(), describe_errno(made.error().code))));
        }
        if (auto copied = copy_private(source / file, staging / file, file); !copied) return copied;
    }
    return {};
}

// Moves the old copy aside, the new one in, and the old one back if the new
// one cannot take its place.
base::Result<void> swap_in(RemoveUnlessKept& staging, const fs::path& target, const fs::path& parent) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(target, error))) {
        fs::rename(staging.path(), target, error);
        if (error) return std::unexpected(io_error(fmt::format("{}: {}", target.native(), error.message())));
        staging.keep();
        return {};
    }
    const fs::path old = unique(parent, old_prefix);
    fs::rename(target, old, error);
    if (error) {
        return std::unexpected(
            io_error(fmt::format("moving the old copy aside: {}; it is untouched", error.message())));
    }
    fs::rename(staging.path(), target, error);
    if (!error) {
        staging.keep();
        fs::remove_all(old, error);
        return {};
    }
    const std::string failed = error.message();
    staging.remove_now();
    fs::rename(old, target, error);
    if (!error) {
        return std::unexpected(io_error(fmt::format("{}: {}; the old copy is back in place", target.native(), failed)));
    }
    return std::unexpected(io_error(fmt::format("{}: {}; restoring the old copy failed too ({}) — it is at {}",
                                                target.native(), failed, error.message(), old.native())));
}

}  // namespace

bool is_complete(const fs::path& folder) {
    return std::ranges::all_of(extension_files, [&](std::string_view file) {
        std::error_code error;
        return fs::is_regular_file(folder / file, error);
    });
}

std::optional<fs::path> bundled_dir_beside(const fs::path& folder) {
    for (const fs::path& candidate :
         {folder / "../Resources/extension", folder / "resources/extension", folder / "../share/velk/extension"}) {
        if (is_complete(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> bundled_dir() {
    const auto executable = relaunch::current_executable();
    if (!executable || !executable->has_parent_path()) return std::nullopt;
    return bundled_dir_beside(executable->parent_path());
}

fs::path unique(const fs::path& folder, std::string_view prefix) {
    return folder / fmt::format("{}{}-{}", prefix, ::getpid(), sequence.fetch_add(1));
}

base::Result<InstallLock> InstallLock::take(const fs::path& lock, const LockTiming& timing) {
    const auto deadline = Clock::now() + timing.wait;
    while (true) {
        auto created = try_create(lock);
        if (!created) return std::unexpected(std::move(created.error()));
        if (*created) return InstallLock(lock, std::move(**created));
        if (take_over_stale(lock, timing.stale_after)) continue;
        if (Clock::now() >= deadline) {
            return std::unexpected(io_error(fmt::format("another install holds {}", lock.native())));
        }
        std::this_thread::sleep_for(timing.poll);
    }
}

InstallLock::~InstallLock() {
    if (!held_) return;
    // Removed while the flock is still held, so no waiter judges it stale.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

base::Result<bool> install(const fs::path& source, const fs::path& target, const LockTiming& timing) {
    if (!is_complete(source)) {
        return std::unexpected(io_error(fmt::format("the extension is incomplete at {}", source.native())));
    }
    const fs::path parent = target.parent_path();
    if (parent.empty()) return std::unexpected(io_error(fmt::format("{} has no parent", target.native())));
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return std::unexpected(io_error(fmt::format("{}: {}", parent.native(), error.message())));

    auto lock = InstallLock::take(parent / lock_name, timing);
    if (!lock) return std::unexpected(std::move(lock.error()));
    clear_leftovers(parent);
    if (is_complete(target) && same_files(source, target)) return false;

    RemoveUnlessKept staging(unique(parent, staging_prefix));
    if (auto staged = stage(source, staging.path()); !staged) return std::unexpected(std::move(staged.error()));
    if (auto swapped = swap_in(staging, target, parent); !swapped) return std::unexpected(std::move(swapped.error()));
    return true;
}

void install_at_start() { install_at_start_from(bundled_dir(), paths::data_root() / folder_name); }

void install_at_start_from(const std::optional<fs::path>& source, const fs::path& target) {
    if (!source) {
        base::log::warn(log_target, "browser extension: no complete copy in this build; not installed");
        return;
    }
    const auto installed = install(*source, target);
    if (!installed) {
        base::log::error(log_target, "browser extension: {}", installed.error().message);
    } else if (*installed) {
        base::log::info(log_target, "browser extension: installed at {}", target.native());
    } else {
        base::log::info(log_target, "browser extension: up to date at {}", target.native());
    }
}

}  // namespace velk_terminal::browser_bridge::extension
