#pragma once
// Documents found inside an archive are `files` rows of their own, addressed
// "archive://" + the archive's path + "!/" + the member's path inside it.
// This module owns that address form and what every user of it needs without
// reading archives: splitting an address, finding a member's row, the place
// to show, and forgetting the members when the archive's own row goes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace korvex::db::archive_members {

inline constexpr std::string_view scheme = "archive://";
inline constexpr std::string_view separator = "!/";

extern const std::array<std::string_view, 10> archive_exts;

// One document read out of an archive, to become a row of its own.
struct Member {
    std::string name;          // its path inside the archive
    std::string content_hash;  // BLAKE3, lower-case hex
    std::string text;          // trimmed; may be empty
    std::uint64_t size = 0;    // of its copy; 0 when unknown
    bool operator==(const Member&) const = default;
};

// Content hashes (lower-case hex BLAKE3) of files outside archives.
using Hashes = std::set<std::string, std::less<>>;
// Members kept as files of their own; not the extraction selection's list.
extern const std::array<std::string_view, 11> member_doc_exts;

// The address of `member` inside `archive`; the archive path as displayed
// (invalid UTF-8 replaced), so a path and its address always agree.
std::string address(const std::filesystem::path& archive, std::string_view member);

// Every member address of the archive is >= low and < high: low is the
// "archive://...!/" prefix and high the same with its last '/' made '0',
// the character after it.
struct MemberRange {
    std::string low;
    std::string high;
};
MemberRange member_range(const std::filesystem::path& archive);

// Whether the path, ASCII lower-cased, ends in "." and an archive extension.
bool is_archive_path(std::string_view path);

// The lower-cased extension of a member name when it is a member document.
std::optional<std::string> document_kind(std::string_view name);

struct Parts {
    std::string archive;
    std::string member;
    bool operator==(const Parts&) const = default;
};
// The archive path and member name of a member address; none for anything
// else. The archive path may itself hold "!/": the first "!/" whose left side
// names an archive splits.
std::optional<Parts> parts(std::string_view address);

// For a member address the archive's path; otherwise the parent folder (empty
// for a bare name, the path itself for the root).
std::filesystem::path place_of(std::string_view address);
// What a file manager should show: the archive for a member, else the address.
std::filesystem::path revealed(std::string_view address);

// The member row's id on this device, if there is one.
base::Result<std::optional<std::string>> member_id(base::sqlite::Connection& connection,
                                                   const std::filesystem::path& archive, std::string_view member);

// Deletes one member row and its full-text entry; the derived rows go by cascade.
base::Result<void> delete_member_row(base::sqlite::Connection& connection, std::string_view id);

// Deletes this device's member rows of the archive at `path`; 0 without a
// query when the path does not name an archive. Not atomic: a failure keeps
// the deletions before it.
base::Result<std::size_t> forget_members(base::sqlite::Connection& connection, const std::filesystem::path& path);

// Marks for reading again (indexed_at = -1) this device's archives whose
// listing names `file_name` ("File: name" or "/name" ending a line), so a
// member skipped as a duplicate of the deleted file becomes a row. 0 when the
// name is no member document.
base::Result<std::size_t> read_again_archives_naming(base::sqlite::Connection& connection,
                                                     std::string_view file_name);

}  // namespace korvex::db::archive_members
