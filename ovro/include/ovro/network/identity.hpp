#pragma once
// The node's identity: an Ed25519 key pair made from a 32-byte seed, and the
// peer id derived from its public key (the identity multihash of the
// protobuf-encoded key), written as base58btc text outside the node.
// Secret bytes are wiped whenever a key pair lets go of them.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ovro::network {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

class Keypair {
public:
    // A fresh random key pair.
    static Keypair generate();
    // The seed is copied; the caller's copy is left as it is.
    static Keypair from_seed(std::span<const std::uint8_t, 32> seed);

    Keypair(const Keypair& other);
    Keypair& operator=(const Keypair& other);
    ~Keypair();

    const Ed25519PublicKey& public_key() const { return public_; }
    std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

private:
    Keypair() = default;
    std::array<std::uint8_t, 64> secret_{};  // libsodium's form: seed then public key
    Ed25519PublicKey public_{};
};

// Takes the bytes as the seed and overwrites the caller's 32 bytes with zeros.
Keypair keypair_from_secret_bytes(std::array<std::uint8_t, 32>& secret);

bool verify_signature(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature);

// The 36-byte protobuf form of an Ed25519 public key (KeyType 1, 32 bytes).
std::vector<std::uint8_t> encode_public_key(const Ed25519PublicKey& key);
// Only Ed25519 keys are accepted: the only kind our peers and the oracle use.
base::Result<Ed25519PublicKey> decode_public_key(std::span<const std::uint8_t> bytes);

class PeerId {
public:
    static PeerId from_public_key(const Ed25519PublicKey& key);
    // The multihash bytes; only identity multihashes of Ed25519 keys are ids here.
    static base::Result<PeerId> from_bytes(std::span<const std::uint8_t> bytes);
    static base::Result<PeerId> from_text(std::string_view text);

    const Ed25519PublicKey& public_key() const { return key_; }
    std::vector<std::uint8_t> to_bytes() const;
    std::string to_text() const;

    bool operator==(const PeerId&) const = default;
    auto operator<=>(const PeerId&) const = default;

private:
    explicit PeerId(const Ed25519PublicKey& key) : key_(key) {}
    Ed25519PublicKey key_;
};

std::string peer_id_from_keypair(const Keypair& keypair);

std::string to_base58(std::span<const std::uint8_t> bytes);
base::Result<std::vector<std::uint8_t>> from_base58(std::string_view text);

}  // namespace ovro::network
