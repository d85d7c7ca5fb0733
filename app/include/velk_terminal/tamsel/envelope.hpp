#pragma once
// A catalogue snapshot as the fleet carries it: the snapshot document inside
// an envelope of kind "catalog.snapshot", its schema number given by the
// caller, sealed under a segment key.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "korvex/partition/format.hpp"
#include "tamsel/identity/keys.hpp"

namespace velk_terminal::tamsel::envelope {

base::Result<std::string> seal_epoch(const korvex::partition::format::PartitionSnapshot& snapshot, std::int64_t schema,
                                     std::uint64_t epoch, ::tamsel::identity::keys::Key segment_key);
// Refuses another kind or schema before reading the payload.
base::Result<korvex::partition::format::PartitionSnapshot> open(std::string_view envelope, std::int64_t expected_schema,
                                                                ::tamsel::identity::keys::Key segment_key);

}  // namespace velk_terminal::tamsel::envelope
