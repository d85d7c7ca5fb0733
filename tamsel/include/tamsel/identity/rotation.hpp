#pragma once
// A key rotation: a new key epoch's segment key sealed for each member
// device (X25519 from a fresh key per entry to the device's key, HKDF, then
// keys::aead_seal), signed by the root key. Carried as the payload bytes of a
// segment on the "keys" channel, as JSON text written and read the way the
// keys module does its offer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "tamsel/identity/keys.hpp"

namespace tamsel::identity::rotation {

struct RotationEntry {
    std::string device_id;
    std::string epk_b64;      // a fresh X25519 public key for this entry alone
    std::string wrapped_b64;  // nonce, then the sealed 32-byte key and its tag
    bool operator==(const RotationEntry&) const = default;
};

struct Rotated;

struct KeyRotation {
    std::string profile_id;
    std::string root_pubkey_b64;
    std::uint64_t epoch = 0;
    std::vector<RotationEntry> entries;  // the signature covers them in this order
    std::string sig_b64;
    bool operator==(const KeyRotation&) const = default;

    // Recipients are (device id, Ed25519 device public key in Base64) pairs;
    // one refused key fails the whole rotation.
    static base::Result<Rotated> rotate(const keys::ProfileIdentity& identity, std::uint64_t epoch,
                                        const std::vector<std::pair<std::string, std::string>>& recipients);
    base::Result<void> verify() const;
    // The segment key for this device, or nothing when the rotation leaves
    // it out. Verifies first.
    base::Result<std::optional<keys::Secret<keys::key_size>>> unwrap_for(
        std::string_view device_id, std::span<const std::uint8_t, keys::key_size> device_seed) const;
    // A relay that replays an older rotation must not bring back a key a
    // removed device knows: only a later epoch replaces the current one
    // (epoch 0, the profile key, when none is stored).
    bool supersedes(std::optional<std::uint64_t> stored_epoch) const { return epoch > stored_epoch.value_or(0); }
};

struct Rotated {
    KeyRotation rotation;
    keys::Secret<keys::key_size> segment_key;
};

std::string rotation_message(const KeyRotation& rotation);

std::string write_rotation(const KeyRotation& rotation);
// A refusal is invalid_input whose message ends with where reading stopped.
base::Result<KeyRotation> read_rotation(std::span<const std::uint8_t> bytes);

}  // namespace tamsel::identity::rotation
