#pragma once
// Writes another device's catalogue snapshot into the engine database as that
// device's partition, all or nothing: its devices row, its files and their
// text (indexed for full-text search), fields, tags and embeddings. Files the
// snapshot no longer lists go, with everything derived from them. A snapshot
// never writes another device's rows: it is refused when it names this
// device, a device other than the one whose channel carried it, a device not
// active on the stored roster, or a file id that belongs to another device.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/partition/format.hpp"

namespace korvex::partition::apply {

// Where a snapshot came from, as the caller knows it.
struct Origin {
    std::string channel_device;  // the device whose catalogue channel carried it
    // The roster's active device ids, when a roster is stored.
    std::optional<std::vector<std::string>> active_devices;
};

struct Applied {
    std::size_t files_written = 0;  // one per bundle
    std::size_t files_deleted = 0;  // the device's files the snapshot no longer lists
    bool operator==(const Applied&) const = default;
};

// `connection` is read-write with foreign keys on (the schema's cascades
// remove derived rows) and has no transaction open: the apply takes the
// write lock at its start and holds it to its end.
base::Result<Applied> apply_snapshot(base::sqlite::Connection& connection, const format::PartitionSnapshot& snapshot,
                                     const Origin& origin);

// A part as a snapshot is applied, all or nothing and under the same
// refusals: its files written; of the device's others, those in its range
// (a whole catalogue's part) and those it names gone are dropped. Whether
// the part comes in its turn is the caller's to know.
base::Result<Applied> apply_part(base::sqlite::Connection& connection, const format::PartitionPart& part,
                                 const Origin& origin);

// Every file of `device_id`, with what derives from it: a device that left the
// group. Answers how many went.
base::Result<int> drop_device(base::sqlite::Connection& connection, std::string_view device_id);
// Every file but those `own_device` catalogued: back to a standalone device.
base::Result<int> drop_other_devices(base::sqlite::Connection& connection, std::string_view own_device);

}  // namespace korvex::partition::apply
