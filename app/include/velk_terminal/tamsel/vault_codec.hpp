#pragma once
// A vault change batch as the fleet carries it: drusk's batch encoding inside
// an envelope of kind "vault.snapshot", schema 1, sealed under a segment key.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "drusk/batch.hpp"
#include "tamsel/identity/keys.hpp"

namespace velk_terminal::tamsel::vault_codec {

base::Result<std::string> seal_epoch(const drusk::batch::ChangeBatch& batch, std::uint64_t epoch,
                                     ::tamsel::identity::keys::Key segment_key);
base::Result<drusk::batch::ChangeBatch> open(std::string_view envelope, ::tamsel::identity::keys::Key segment_key);

}  // namespace velk_terminal::tamsel::vault_codec
