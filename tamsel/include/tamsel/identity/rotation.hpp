#pragma once
// A key rotation: a new key epoch's segment key sealed for each member
// device, signed by the root key. Carried as the payload bytes of a segment
// on the "keys" channel, as JSON text written and read the way the keys
// module does its offer; nothing here opens or checks the entries.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tamsel::identity::rotation {

struct RotationEntry {
    std::string device_id;
    std::string epk_b64;      // a fresh X25519 public key for this entry alone
    std::string wrapped_b64;  // nonce, then the sealed 32-byte key and its tag
    bool operator==(const RotationEntry&) const = default;
};

struct KeyRotation {
    std::string profile_id;
    std::string root_pubkey_b64;
    std::uint64_t epoch = 0;
    std::vector<RotationEntry> entries;  // the signature covers them in this order
    std::string sig_b64;
    bool operator==(const KeyRotation&) const = default;
};

std::string write_rotation(const KeyRotation& rotation);
// A refusal is invalid_input whose message ends with where reading stopped.
base::Result<KeyRotation> read_rotation(std::span<const std::uint8_t> bytes);

}  // namespace tamsel::identity::rotation
