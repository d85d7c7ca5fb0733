#pragma once
// The device's own P-256 key. It is made once per device sign-in, gives the
// DeviceInfo that sign-in requests carry, and signs the key sign-in bytes for
// SignInWithKey.
//
// Signatures are ECDSA over P-256 with SHA-256 and the deterministic nonce of
// RFC 6979 (HMAC-SHA-256, no extra data), so the same key and message always
// give the same 64 bytes: r then s, each 32 bytes big-endian. s is left as
// computed; it is never replaced by n - s, because the service checks the
// signature exactly as made.
//
// The secret scalar is always in 1 .. n-1 (n the group order). It is never
// printed, is wiped when the key is destroyed or moved from, and cannot be
// copied by accident; a key is immutable after creation and may be used from
// any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"
#include "morva/v0/account.morva.hpp"

namespace morva::client::device_key {

inline constexpr std::size_t secret_size = 32;
inline constexpr std::size_t public_key_size = 65;
inline constexpr std::size_t signature_size = 64;

// SEC1 uncompressed point: 0x04, then X, then Y, each 32 bytes big-endian.
using PublicKey = std::array<std::uint8_t, public_key_size>;
// r then s, each 32 bytes big-endian.
using Signature = std::array<std::uint8_t, signature_size>;

class DeviceKey {
public:
    // A new key from the operating system's random source; draws again until
    // the 32 bytes are a valid secret (0 and values >= n are skipped).
    static DeviceKey generate();

    // The key whose secret is `secret`, 32 bytes big-endian. Refuses (as
    // invalid_input) another length with "a P-256 private key is 32 bytes", and
    // 0 or a value >= n with "not a P-256 private key".
    static base::Result<DeviceKey> from_secret(std::span<const std::uint8_t> secret);

    DeviceKey(const DeviceKey&) = delete;
    DeviceKey& operator=(const DeviceKey&) = delete;
    // The moved-from key is wiped: it may only be destroyed or assigned to.
    DeviceKey(DeviceKey&& other) noexcept;
    DeviceKey& operator=(DeviceKey&& other) noexcept;
    ~DeviceKey();

    const PublicKey& public_key() const { return public_key_; }

    // The secret scalar, for handing to the device's secret store and nothing
    // else; from_secret makes the same key from it again.
    std::span<const std::uint8_t, secret_size> secret() const { return secret_; }

    // Signs SHA-256(message); the caller passes the message itself, not a
    // digest. Deterministic: the same key and message give the same bytes.
    Signature sign(std::span<const std::uint8_t> message) const;

    // The device description for sign-in requests: the given kind, name and
    // platform, key_alg KEY_ALG_P256 and the 65-byte public key.
    proto::v0::DeviceInfo device(proto::v0::DeviceKind kind, std::string name, std::string platform) const;

    // For logs and error texts: says that a key exists, never what it is.
    std::string debug_form() const;

private:
    DeviceKey() = default;
    void wipe() noexcept;

    std::array<std::uint8_t, secret_size> secret_{};
    PublicKey public_key_{};
};

}  // namespace morva::client::device_key
