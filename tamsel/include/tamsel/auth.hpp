#pragma once
// A device's identity toward the relay: its id and an Ed25519 key (RFC 8032,
// pure, no pre-hashing), and the text a request signature covers: the path,
// the hex SHA-256 of the body and the timestamp, one per line. The secret
// lives in guarded memory and is wiped when the key goes.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tamsel/identity/keys.hpp"

namespace tamsel::auth {

inline constexpr std::size_t secret_size = 32;
inline constexpr std::size_t public_key_size = 32;

class DeviceKey {
public:
    static DeviceKey generate(std::string device_id);
    // "device key secret must be 32 bytes" for any other length.
    static base::Result<DeviceKey> from_bytes(std::string device_id, std::span<const std::uint8_t> secret);

    const std::string& device_id() const { return device_id_; }
    // The 32-byte seed, as it is stored.
    std::span<const std::uint8_t, secret_size> secret() const {
        return std::span<const std::uint8_t, secret_size>(signing_key_.bytes.data(), secret_size);
    }
    const std::array<std::uint8_t, public_key_size>& public_key() const { return public_key_; }
    std::string pubkey_b64() const;  // always 44 characters
    // Base64 of the signature over signing_message: always 88 characters.
    std::string sign(std::string_view path, std::string_view body, std::int64_t ts) const;

private:
    DeviceKey(std::string device_id, std::span<const std::uint8_t, secret_size> seed);

    std::string device_id_;
    identity::keys::Secret<64> signing_key_;  // libsodium's form: seed, then public key
    std::array<std::uint8_t, public_key_size> public_key_{};
};

// "<path>\n<hex sha-256 of body>\n<ts>", no final line feed.
std::string signing_message(std::string_view path, std::string_view body, std::int64_t ts);

// Whether `sig_b64` is a valid signature by `public_key` over signing_message.
bool verify(std::span<const std::uint8_t, public_key_size> public_key, std::string_view sig_b64, std::string_view path,
            std::string_view body, std::int64_t ts);

}  // namespace tamsel::auth
