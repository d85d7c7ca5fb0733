#pragma once
// A vault change batch as the fleet carries it, in an envelope of kind
// "vault.snapshot" sealed under a segment key. Schema 2 seals, before
// drusk's batch encoding, the publisher's stamp: a CBOR map of its device id
// and its publish sequence number, so a relay cannot pass an older batch off
// as newer. Schema 1, the batch alone, is what earlier builds sealed; it
// still opens, with no stamp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "drusk/batch.hpp"
#include "tamsel/identity/keys.hpp"

namespace velk_terminal::fleet::vault_codec {

struct Stamp {
    std::string device_id;
    std::uint64_t seq = 0;
    bool operator==(const Stamp&) const = default;
};

struct Opened {
    drusk::batch::ChangeBatch batch;
    std::optional<Stamp> stamp;  // none for schema 1
    bool operator==(const Opened&) const = default;
};

base::Result<std::string> seal_epoch(const drusk::batch::ChangeBatch& batch, const Stamp& stamp, std::uint64_t epoch,
                                     tamsel::identity::keys::Key segment_key);
base::Result<Opened> open(std::string_view envelope, tamsel::identity::keys::Key segment_key);

}  // namespace velk_terminal::fleet::vault_codec
