#pragma once
// A catalogue as the fleet carries it: a whole snapshot document inside an
// envelope of kind "catalog.snapshot", or one part of it inside one of kind
// "catalog.part", the schema number given by the caller, sealed under a
// segment key.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "korvex/partition/format.hpp"
#include "tamsel/identity/keys.hpp"

namespace velk_terminal::fleet::envelope {

base::Result<std::string> seal_epoch(const korvex::partition::format::PartitionSnapshot& snapshot, std::int64_t schema,
                                     std::uint64_t epoch, tamsel::identity::keys::Key segment_key);
// A part of a catalogue (korvex::partition::format) in an envelope of kind
// "catalog.part" under the same schema number, its bundles already encoded.
base::Result<std::string> seal_part(const korvex::partition::format::PartHead& head,
                                    std::span<const std::string> bundles, std::int64_t schema, std::uint64_t epoch,
                                    tamsel::identity::keys::Key segment_key);

using Catalogue = std::variant<korvex::partition::format::PartitionSnapshot, korvex::partition::format::PartitionPart>;
// A whole snapshot, as earlier builds published, or a part, by the kind the
// envelope names; another kind or schema is refused before the payload is read.
base::Result<Catalogue> open_catalogue(std::string_view envelope, std::int64_t expected_schema,
                                       tamsel::identity::keys::Key segment_key);

// Refuses another kind or schema before reading the payload.
base::Result<korvex::partition::format::PartitionSnapshot> open(std::string_view envelope, std::int64_t expected_schema,
                                                                tamsel::identity::keys::Key segment_key);

}  // namespace velk_terminal::fleet::envelope
