#pragma once
// What a run is making in a shared folder, marked as live by an exclusive
// flock, so that what a killed run left there can be told from what a run
// still working is making, and removed.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/fs.hpp"

namespace base {

// The lock ends with the process however it ends, so what is found unlocked
// was left by a run that died.
class LiveMark {
public:
    // Locks the file or folder at `path`, not following a link; none when it
    // is held already or was removed before the lock was taken.
    static std::optional<LiveMark> take(const std::filesystem::path& path);

private:
    explicit LiveMark(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Removes each entry of `folder` whose name `ours` picks, that is not a link
// and that no run holds a LiveMark on (a folder with all it holds); answers
// how many went. Entries that cannot be read or removed stay.
std::size_t remove_left_behind(const std::filesystem::path& folder,
                               const std::function<bool(std::string_view name)>& ours);

}  // namespace base
