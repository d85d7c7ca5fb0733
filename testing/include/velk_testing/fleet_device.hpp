#pragma once
// A device of a test profile: a random 32-byte seed and the root public key
// that seed gives, as a rotation names its recipients.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "tamsel/identity/keys.hpp"

namespace velk_testing {

struct FleetDevice {
    std::string id;
    std::array<std::uint8_t, 32> seed{};
    std::string pubkey_b64;

    explicit FleetDevice(std::string name) : id(std::move(name)) {
        namespace keys = tamsel::identity::keys;
        base::random_bytes(seed);
        std::vector<std::uint8_t> secret(seed.begin(), seed.end());
        secret.resize(keys::secret_size);
        pubkey_b64 = base::to_base64(keys::ProfileIdentity::from_secret_bytes("", secret)->root_public_key());
    }
    std::pair<std::string, std::string> recipient() const { return {id, pubkey_b64}; }
};

}  // namespace velk_testing
