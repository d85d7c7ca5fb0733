#pragma once
// The system Photos library, as the catalogue meets it. This machine has none
// (Linux offers no shared photo library, and none is pretended): access is
// "unavailable", nothing is counted or recorded, and every picture is read
// from its path. Catalogues from other devices may still hold library rows,
// so their addresses are read as everywhere: "photos-library://", the asset's
// identifier (which holds slashes itself), "/" and the file name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace korvex::scanner::photos_library {

inline constexpr std::string_view address_prefix = "photos-library://";

// The file name trimmed of white space, "photo.jpg" when that leaves nothing.
std::string address_of(std::string_view asset_id, std::string_view file_name);
// The identifier: the text after the prefix up to the last slash. None for a
// text without the prefix or without a slash after it.
std::optional<std::string_view> asset_of(std::string_view address);

// The authorisation word ("not_asked", "allowed", "limited", "denied",
// "unavailable"); here always "unavailable", for asking as for looking.
std::string access();
std::string ask();
// Picture assets the library offers: none here.
std::uint64_t count();

struct ScanCounts {
    std::uint64_t recorded = 0;
    std::uint64_t removed = 0;
    bool operator==(const ScanCounts&) const = default;
};
// Brings the library's rows in step with it. An unreadable library records
// and removes nothing and never opens the database, so the rows other scans
// wrote stay as they are.
base::Result<ScanCounts> scan(const std::filesystem::path& db_path);

// The bytes of a photo: the whole file for a path; for an address the
// library's rendition, which here fails as not_found: "not in the Photos
// library now: <address>".
base::Result<std::string> read(std::string_view path_or_address);
// A rendition that fits size x size pixels; never here, nor for a path.
std::optional<std::string> image(std::string_view path_or_address, double size);

struct OnDisk {
    std::filesystem::path path;
    bool temporary = false;  // written for the caller, who deletes it
    bool operator==(const OnDisk&) const = default;
};
// A path is answered as it is, without touching the disk; an address fails
// as read does.
base::Result<OnDisk> on_disk(std::string_view path_or_address);

// The original's bytes: the whole file for a path; for an address it fails
// as not_found: "the Photos library gave no original for <address>".
base::Result<std::string> bytes_of(std::string_view path_or_address);

}  // namespace korvex::scanner::photos_library
