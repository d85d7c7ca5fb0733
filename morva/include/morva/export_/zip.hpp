#pragma once
// Packs a finished export folder into one zip file with libarchive. The
// entries are the folder's files only (no folder entries), named
// "{top}/{path}" and written in byte order of their paths; those under
// "media/" are stored (pictures and files come compressed already), the
// rest deflated at level 6. Every entry is a regular file of mode 0644 dated
// 1980-01-01 00:00:00, so the same folder always packs to the same entries.
// ZIP64 records are written whenever a size, an offset or the entry count
// needs them. libarchive also writes its extended-timestamp and Unix owner
// extra fields.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace morva::export_::zip {

// Writes the zip of `root` to the open file `fd` (at its current position);
// answers the number of files packed. A name that is not valid UTF-8 has
// each bad sequence replaced by U+FFFD.
base::Result<std::uint64_t> zip_dir(const std::filesystem::path& root, int fd, std::string_view top);

}  // namespace morva::export_::zip
