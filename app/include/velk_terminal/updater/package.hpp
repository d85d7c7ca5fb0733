#pragma once
// Installing an update package: a tar of the whole install folder. It is
// unpacked into a new folder beside the install, every file and folder synced,
// then exchanged with the install in one rename, so a stop at any moment
// leaves one whole install in place. The old install is kept beside it until
// the new one starts and clears what an earlier update left.
//
// Only plain files and folders are unpacked: a member with "..", an absolute
// path, a link, a device or a pipe refuses the whole package, as does one that
// would pass the size or count caps.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace velk_terminal::updater::package {

struct Limits {
    std::uint64_t max_bytes = std::uint64_t{2} << 30;  // unpacked, all members together
    std::uint64_t max_members = 100'000;
};

// Unpacks `archive` into a fresh folder beside `install` and answers it. On
// any failure that folder is removed again.
base::Result<std::filesystem::path> unpack_beside(const std::filesystem::path& archive,
                                                  const std::filesystem::path& install, const Limits& limits = {});

// Puts `staged` in the place of `install`; the old install moves to
// previous_of(install). The two folders must be siblings.
base::Result<void> swap_in(const std::filesystem::path& staged, const std::filesystem::path& install);

// A fresh name beside `install` for an update's own files ("<what>" ends it);
// clear_leftovers removes whatever such names a stopped update left.
std::filesystem::path beside(const std::filesystem::path& install, std::string_view what);

// Where the replaced install waits until the new one starts.
std::filesystem::path previous_of(const std::filesystem::path& install);

// Removes the previous install and unfinished unpacks beside `install`.
void clear_leftovers(const std::filesystem::path& install);

}  // namespace velk_terminal::updater::package
