/*
 * Makes the Ed25519 key pair a device signs its relay calls with, then signs and checks those
 * calls. Signer and checker both build their bytes through signing_message, so a change to its
 * layout has to reach both ends together. A signature travels as the Base64 text of its 64 bytes.
 */
#include "tamsel/auth.hpp"

#include <sodium.h>

#include "base/encoding.hpp"
#include "base/sodium.hpp"

namespace tamsel::auth {

DeviceKey::DeviceKey(std::string device_id, std::span<const std::uint8_t, secret_size> seed)
    : device_id_(std::move(device_id)) {
    crypto_sign_seed_keypair(public_key_.data(), signing_key_.bytes.data(), seed.data());
}

DeviceKey DeviceKey::generate(std::string device_id) {
    identity::keys::Secret<secret_size> seed;  // guarded before sodium is asked, so sodium is ready
    randombytes_buf(seed.bytes.data(), seed.bytes.size());
    return DeviceKey(std::move(device_id), seed.bytes);
}

base::Result<DeviceKey> DeviceKey::from_bytes(std::string device_id, std::span<const std::uint8_t> secret) {
    // The fixed-extent first() below is undefined on a shorter span, so the length is settled
    // here: 31 bytes end as invalid_input.
    if (secret.size() != secret_size)
        return base::fail(base::ErrorKind::invalid_input, "device key secret must be 32 bytes");
    return DeviceKey(std::move(device_id), secret.first<secret_size>());
}

std::string DeviceKey::pubkey_b64() const { return base::to_base64(public_key_); }

std::string DeviceKey::sign(std::string_view path, std::string_view body, std::int64_t ts) const {
    const std::string message = signing_message(path, body, ts);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), signing_key_.bytes.data());
    return base::to_base64(signature);
}

// The body enters as the hex of its SHA-256, so an empty body still adds 64 digits: "/a" signed at
// second 7 gives "/a", those digits and "7", parted by newlines.
std::string signing_message(std::string_view path, std::string_view body, std::int64_t ts) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(body.data()), body.size());
    std::string message(path);
    message += '\n';
    message += base::to_hex(digest);
    message += '\n';
    message += std::to_string(ts);
    return message;
}

bool verify(std::span<const std::uint8_t, public_key_size> public_key, std::string_view sig_b64, std::string_view path,
            std::string_view body, std::int64_t ts) {
    base::ensure_sodium();
    const auto signature = base::from_base64(sig_b64);
    // The detached check takes a bare pointer and reads 64 bytes from it, so the size must be
    // known first. Text that is not Base64 counts as a failed signature, not as an error.
    if (!signature || signature->size() != crypto_sign_BYTES) return false;
    const std::string message = signing_message(path, body, ts);
    return crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), public_key.data()) == 0;
}

}  // namespace tamsel::auth
