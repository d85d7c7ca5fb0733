/*
 * Holds the node's Ed25519 keys and turns public keys into peer ids and back. A peer id is the key
 * itself behind fixed prefixes, so the conversion loses nothing and an id alone is enough to
 * recover the key. Text goes through base58 to bytes, then through the prefix checks to a key, and
 * the way out runs the same steps in reverse. Secret bytes are wiped once they have served their
 * purpose.
 */
#include "ovro/network/identity.hpp"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "base/sodium.hpp"

namespace ovro::network {
namespace {

constexpr std::string_view base58_alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// Protobuf PublicKey {Type = Ed25519 (1), Data = 32 bytes}.
constexpr std::array<std::uint8_t, 4> public_key_prefix{0x08, 0x01, 0x12, 0x20};
// Identity multihash (code 0) of the 36-byte encoded key.
constexpr std::array<std::uint8_t, 2> identity_multihash_prefix{0x00, 0x24};
// A 38-byte id is 52 characters; anything far longer is not an id.
constexpr std::size_t max_peer_id_text = 128;

}  // namespace

Keypair Keypair::generate() {
    base::ensure_sodium();
    std::array<std::uint8_t, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    Keypair keypair = from_seed(seed);
    // The keypair now holds what it needs. sodium_memzero is used because a compiler may drop a
    // plain clear of an array that is not read again.
    sodium_memzero(seed.data(), seed.size());
    return keypair;
}

// The same seed yields the same keys, which is how an identity survives a restart from stored
// secret bytes.
Keypair Keypair::from_seed(std::span<const std::uint8_t, 32> seed) {
    base::ensure_sodium();
    Keypair keypair;
    crypto_sign_seed_keypair(keypair.public_.data(), keypair.secret_.data(), seed.data());
    return keypair;
}

Keypair::Keypair(const Keypair& other) : secret_(other.secret_), public_(other.public_) {}

Keypair& Keypair::operator=(const Keypair& other) {
    secret_ = other.secret_;
    public_ = other.public_;
    return *this;
}

// Every copy owns its own secret bytes, so each one wipes them when it goes.
Keypair::~Keypair() { sodium_memzero(secret_.data(), secret_.size()); }

std::array<std::uint8_t, 64> Keypair::sign(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
    return signature;
}

// Wipes the caller's array, which is why it is taken by mutable reference: after the call it holds
// zeros and cannot be used again.
Keypair keypair_from_secret_bytes(std::array<std::uint8_t, 32>& secret) {
    Keypair keypair = Keypair::from_seed(secret);
    sodium_memzero(secret.data(), secret.size());
    return keypair;
}

bool verify_signature(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
    base::ensure_sodium();
    // libsodium reads a fixed number of bytes from the pointer, so a shorter signature would be
    // read past its end.
    if (signature.size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

std::vector<std::uint8_t> encode_public_key(const Ed25519PublicKey& key) {
    std::vector<std::uint8_t> out(public_key_prefix.begin(), public_key_prefix.end());
    out.insert(out.end(), key.begin(), key.end());
    return out;
}

// Accepts exactly 36 bytes, the 4 of the prefix and 32 of key. The size is tested first, which
// keeps the prefix comparison and the copy into key within bounds.
base::Result<Ed25519PublicKey> decode_public_key(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != public_key_prefix.size() + 32 ||
        !std::equal(public_key_prefix.begin(), public_key_prefix.end(), bytes.begin()))
        return base::fail(base::ErrorKind::invalid_input, "not an Ed25519 public key");
    Ed25519PublicKey key{};
    std::copy(bytes.begin() + public_key_prefix.size(), bytes.end(), key.begin());
    return key;
}

PeerId PeerId::from_public_key(const Ed25519PublicKey& key) { return PeerId(key); }

base::Result<PeerId> PeerId::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < identity_multihash_prefix.size() ||
        !std::equal(identity_multihash_prefix.begin(), identity_multihash_prefix.end(), bytes.begin()))
        return base::fail(base::ErrorKind::invalid_input, "not a peer id of an Ed25519 key");
    // The key decoder insists on 36 bytes, so together with the 2 removed here only ids of exactly
    // 38 bytes pass.
    auto key = decode_public_key(bytes.subspan(identity_multihash_prefix.size()));
    if (!key) return base::fail(base::ErrorKind::invalid_input, "not a peer id of an Ed25519 key");
    return PeerId(*key);
}

base::Result<PeerId> PeerId::from_text(std::string_view text) {
    // Base58 decoding passes over all bytes so far for each character, so its work grows with the
    // square of the length; the cap comes before it.
    if (text.size() > max_peer_id_text) return base::fail(base::ErrorKind::invalid_input, "peer id text too long");
    auto bytes = from_base58(text);
    if (!bytes) return base::failed(bytes);
    return from_bytes(*bytes);
}

std::vector<std::uint8_t> PeerId::to_bytes() const {
    std::vector<std::uint8_t> out(identity_multihash_prefix.begin(), identity_multihash_prefix.end());
    const auto encoded = encode_public_key(key_);
    out.insert(out.end(), encoded.begin(), encoded.end());
    return out;
}

std::string PeerId::to_text() const { return to_base58(to_bytes()); }

std::string peer_id_from_keypair(const Keypair& keypair) {
    return PeerId::from_public_key(keypair.public_key()).to_text();
}

// Each leading zero byte becomes a '1', since zeros would vanish from the number. For 00 01 02 the
// number is 258 = 4 * 58 + 26, giving digits 26 and 4, and the text is "15T".
std::string to_base58(std::span<const std::uint8_t> bytes) {
    const auto zeros = static_cast<std::size_t>(
        std::find_if(bytes.begin(), bytes.end(), [](auto b) { return b != 0; }) - bytes.begin());
    // Little-endian base-58 digits of the number the bytes spell.
    std::vector<std::uint8_t> digits;
    for (std::size_t i = zeros; i < bytes.size(); ++i) {
        unsigned carry = bytes[i];
        for (auto& digit : digits) {
            // Multiplies the number so far by 256 and adds the new byte, one digit at a time.
            carry += static_cast<unsigned>(digit) << 8;
            digit = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry > 0) {
            digits.push_back(static_cast<std::uint8_t>(carry % 58));
            carry /= 58;
        }
    }
    std::string text(zeros, '1');
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) text.push_back(base58_alphabet[*it]);
    return text;
}

// Reverses to_base58: "15T" gives one zero byte, then 4 * 58 + 26 = 258, held as 02 01 and
// reversed to 00 01 02. Empty text gives empty bytes, which from_bytes then refuses.
base::Result<std::vector<std::uint8_t>> from_base58(std::string_view text) {
    const auto zeros = static_cast<std::size_t>(
        std::find_if(text.begin(), text.end(), [](char c) { return c != '1'; }) - text.begin());
    std::vector<std::uint8_t> bytes;  // little-endian base-256
    for (std::size_t i = zeros; i < text.size(); ++i) {
        const auto at = base58_alphabet.find(text[i]);
        if (at == std::string_view::npos) return base::fail(base::ErrorKind::invalid_input, "not base58btc text");
        unsigned carry = static_cast<unsigned>(at);
        for (auto& byte : bytes) {
            carry += static_cast<unsigned>(byte) * 58;
            byte = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        while (carry > 0) {
            bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
            carry >>= 8;
        }
    }
    std::vector<std::uint8_t> out(zeros, 0);
    out.insert(out.end(), bytes.rbegin(), bytes.rend());
    return out;
}

}  // namespace ovro::network
