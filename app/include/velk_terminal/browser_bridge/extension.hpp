#pragma once
// The browser extension's installed copy. Browsers load an unpacked
// extension from a folder that stays put, so at every start the shipped copy
// is copied into the data folder as "browser-extension": built in a staging
// folder and swapped in by renames under a lock folder, and only when its
// contents changed. A reader sees the whole old copy or the whole new one.

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace velk_terminal::browser_bridge::extension {

// The extension's files; a folder holding each as a regular file is
// complete. Nothing else in a folder is looked at or copied.
inline constexpr std::array<std::string_view, 7> extension_files = {
    "manifest.json", "background.js", "content.js", "popup.html", "popup.js", "icons/32.png", "icons/128.png"};

inline constexpr std::string_view folder_name = "browser-extension";
inline constexpr std::string_view lock_name = ".browser-extension.lock";
inline constexpr std::string_view staging_prefix = ".browser-extension.new-";
inline constexpr std::string_view old_prefix = ".browser-extension.old-";

bool is_complete(const std::filesystem::path& folder);

// The first complete shipped copy beside an executable in `folder`: the
// bundle's "../Resources/extension", then "resources/extension", then the
// installed layout's "../share/velk/extension".
std::optional<std::filesystem::path> bundled_dir_beside(const std::filesystem::path& folder);
// The same beside the running executable; none when its path is unreadable.
std::optional<std::filesystem::path> bundled_dir();

// folder / (prefix + process id + "-" + a process-wide sequence number), so
// names drawn by threads and processes never collide.
std::filesystem::path unique(const std::filesystem::path& folder, std::string_view prefix);

struct LockTiming {
    std::chrono::milliseconds wait{30'000};  // then "another install holds ..."
    std::chrono::seconds stale_after{60};    // a lock nobody holds, older than this, is taken over
    std::chrono::milliseconds poll{20};
};

// The held install lock: a folder created atomically, which this process
// also holds an flock on for as long as it owns it. A lock folder counts as
// stale only when it is old and nobody holds that flock (its owner died), so
// two waiters can never both take over, nor take a live owner's lock.
class InstallLock {
public:
    static base::Result<InstallLock> take(const std::filesystem::path& lock, const LockTiming& timing);

    InstallLock(InstallLock&& other) noexcept = default;
    InstallLock& operator=(InstallLock&& other) noexcept = delete;
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    // Removes the lock folder (errors ignored) before letting go of it.
    ~InstallLock();

private:
    InstallLock(std::filesystem::path path, base::UniqueFd held) : path_(std::move(path)), held_(std::move(held)) {}

    std::filesystem::path path_;
    base::UniqueFd held_;
};

// Puts a copy of `source` at `target`: true when a new copy took its place,
// false when the installed copy already held the same bytes. The target is
// never written in place; on failure an existing copy stays as it was, or the
// error says where it was left.
base::Result<bool> install(const std::filesystem::path& source, const std::filesystem::path& target,
                           const LockTiming& timing = {});

// The start-up step: the shipped copy into the data folder; never fails,
// only logs.
void install_at_start();
// The same from a given shipped copy (none: nothing to install) to `target`.
void install_at_start_from(const std::optional<std::filesystem::path>& source, const std::filesystem::path& target);

}  // namespace velk_terminal::browser_bridge::extension
