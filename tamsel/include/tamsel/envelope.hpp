#pragma once
// The envelope every fleet payload travels in: compact JSON naming the
// payload's kind, schema and key epoch, with the payload sealed by
// keys::aead_seal. The header stays outside the seal, as every device reads
// it so; the codecs check what it claims (kind, schema) after it opens.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tamsel/identity/keys.hpp"

namespace tamsel::envelope {

inline constexpr std::uint64_t protocol_version = 1;

struct Opened {
    std::string kind;
    std::int64_t app_version = 0;
    std::uint64_t epoch = 0;
    std::vector<std::uint8_t> payload;
};

base::Result<std::string> seal_epoch(std::string_view kind, std::int64_t app_version, std::uint64_t epoch,
                                     identity::keys::Key key, std::span<const std::uint8_t> payload);
// Neither checks the epoch: the caller picked the key by it, and another
// epoch's key fails as any wrong key does. They differ only in how they word
// a refusal.
base::Result<Opened> open(std::string_view envelope, identity::keys::Key key);
base::Result<Opened> open_epoch(std::string_view envelope, identity::keys::Key key);
// The epoch the header names, read before any key is chosen.
base::Result<std::uint64_t> epoch_of(std::string_view envelope);

}  // namespace tamsel::envelope
