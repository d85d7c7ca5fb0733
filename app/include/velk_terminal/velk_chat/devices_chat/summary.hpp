#pragma once
// What this computer holds, in one short JSON text the account keeps as the
// device's summary and shows on the account's other devices: photos, papers,
// receipts, identity documents, songs, distinct places, and how many files
// lie on this computer and on each of the person's volumes. `of` counts this
// device's own rows of korvex.db (fleet sync keeps other devices' rows
// there too); `text` writes at most 4,096 bytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velk_terminal::velk_chat::devices_chat::summary {

inline constexpr std::size_t longest_text = 4096;

struct DriveCount {
    std::string name;  // the volume's name; empty for this computer's own disks
    std::string kind;  // "drive" for a volume, "mac" for this computer
    std::int64_t files = 0;
    bool operator==(const DriveCount&) const = default;
};

struct Summary {
    std::uint8_t v = 1;
    std::uint64_t photos = 0;
    std::uint64_t papers = 0;
    std::uint64_t receipts = 0;
    std::uint64_t ids = 0;
    std::uint64_t songs = 0;
    std::uint64_t places = 0;
    std::vector<DriveCount> drives;  // by volume root, in byte order
    bool operator==(const Summary&) const = default;
};

// The counts of `device`'s files; `volume_roots` are the folders volumes are
// mounted in. A failing places count is 0; any other failing count fails it.
base::Result<Summary> of(base::sqlite::Connection& connection, std::string_view device,
                         const std::vector<std::filesystem::path>& volume_roots);

// Compact JSON, members in field order, drives with the most files first
// (ties by name). Drives are dropped from that order's end until the text
// fits in longest_text; without drives it is returned whatever its length.
std::string text(const Summary& summary);

}  // namespace velk_terminal::velk_chat::devices_chat::summary
