#pragma once
// The documents read out of an archive as `files` rows of their own, with
// their text, facts and full-text entries, kept in step with the archive on
// every reading; and a member copied out of its archive to be opened.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/db/archive_members.hpp"

namespace korvex::extractor::archive_member_files {

using db::archive_members::Hashes;
using db::archive_members::Member;

struct KeptMembers {
    std::size_t written = 0;  // member addresses written
    std::size_t deleted = 0;  // old member rows swept
    bool operator==(const KeptMembers&) const = default;
};

// Writes a row for each member whose content is not already a file of the
// archive's device outside archives (same id as before for the same address),
// and deletes the archive's member rows this reading no longer yields. One
// transaction (the caller's, when one is open): a reader never sees half an
// archive, and a failure keeps nothing.
base::Result<KeptMembers> keep_members(base::sqlite::Connection& connection, std::string_view archive_id,
                                       const std::filesystem::path& archive_path, std::span<const Member> members,
                                       std::int64_t now);

// The content hashes of the files on the archive's device that are not
// archive members, for the reader to leave out as duplicates.
base::Result<Hashes> hashes_beside(base::sqlite::Connection& connection, std::string_view archive_id);

// A path that can be opened for `address`: a plain path as it is, a member
// copied into `opened` under a folder named by the archive's address, size and
// modification time, so a copy is reused exactly while the archive is unchanged.
base::Result<std::filesystem::path> to_open(std::string_view address, const std::filesystem::path& opened);

// The name of that folder: 64-bit FNV-1a of the key, as 16 hex digits.
std::string copy_folder_name(std::string_view key);

}  // namespace korvex::extractor::archive_member_files
