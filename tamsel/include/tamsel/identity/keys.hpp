#pragma once
// The profile's identity: its Ed25519 root key and shared profile key, the
// 64-byte secret in which it travels, the enrolment offer that carries that
// secret to a new device, the escrow of it under a twelve-word phrase, and the
// sealing every fleet payload uses (ChaCha20-Poly1305, nonce first, no
// associated data). The offer's JSON text is compact, keys in table order, and
// is read from an object in any key order or an array of the five values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tamsel::identity::keys {

// Every device of a profile derives the same keys from these, so they are
// fixed for good: changing one cuts off every profile made before.
inline constexpr std::string_view derivation_label = "velk-fleet-1";
inline constexpr std::string_view enrolment_salt = "enroll";
inline constexpr std::string_view escrow_salt = "escrow";
inline constexpr std::string_view wrap_salt = "wrap";

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t secret_size = 64;
inline constexpr std::size_t signature_size = 64;
inline constexpr std::size_t nonce_size = 12;
inline constexpr std::size_t tag_size = 16;

using Key = std::span<const std::uint8_t, key_size>;

// Zeroes memory in a way the optimiser keeps.
void wipe(void* data, std::size_t size);

// libsodium's guarded memory: guard pages around it, kept out of swap and
// core dumps, wiped when freed. Ends the process when none can be had, as a
// secret left in ordinary memory would be worse.
void* guarded_alloc(std::size_t size);
void guarded_free(void* data);

// Secret bytes in guarded memory, so a copy of a key does not outlive its
// holder in freed memory. Copies allocate their own.
template <std::size_t N>
struct Secret {
    std::array<std::uint8_t, N>& bytes;
    Secret() : bytes(*new (guarded_alloc(N)) std::array<std::uint8_t, N>{}) {}
    Secret(const Secret& other) : Secret() { bytes = other.bytes; }
    Secret& operator=(const Secret& other) {
        bytes = other.bytes;
        return *this;
    }
    ~Secret() { guarded_free(&bytes); }
};

class ProfileIdentity {
public:
    static ProfileIdentity mint();
    // The id is kept as given: a wrong one shows when a roster or rotation
    // signed by this identity fails its profile check.
    static base::Result<ProfileIdentity> from_secret_bytes(std::string profile_id,
                                                           std::span<const std::uint8_t> secret);

    Secret<secret_size> to_secret_bytes() const;
    std::array<std::uint8_t, signature_size> sign(std::span<const std::uint8_t> message) const;

    const std::string& profile_id() const { return profile_id_; }
    const std::array<std::uint8_t, key_size>& root_public_key() const { return public_key_; }
    Key profile_key() const { return Key(secret_.bytes.data() + key_size, key_size); }

private:
    ProfileIdentity() = default;

    std::string profile_id_;
    Secret<secret_size> secret_;       // root seed, then the profile key
    Secret<secret_size> signing_key_;  // libsodium's form: seed, then public key
    std::array<std::uint8_t, key_size> public_key_{};
};

// 32 lower-case hex digits: the first half of the root public key.
std::string profile_id_of(std::span<const std::uint8_t, key_size> root_public_key);

// The root key a roster or rotation names: Base64 of a valid Ed25519 point
// that gives `profile_id`; `mismatch` is the refusal of another profile's key.
base::Result<std::array<std::uint8_t, key_size>> root_key_of(std::string_view root_pubkey_b64,
                                                             std::string_view profile_id, std::string_view mismatch);
// `what` leads the length and signature refusals; a Base64 one stands alone.
base::Result<void> verify_root_signature(std::span<const std::uint8_t, key_size> root_key, std::string_view sig_b64,
                                         std::string_view message, std::string_view what);

struct EnrollOffer {
    std::string server;           // the relay that holds the offer
    std::string profile_id;       // 32 lower-case hex characters
    std::string offer_id;         // 16 lower-case hex characters; names the offer's channel
    std::string secret_b64;       // the 32-byte offer secret, Base64
    std::int64_t expires_at = 0;  // Unix seconds; the offer holds through this second
    bool operator==(const EnrollOffer&) const = default;

    static EnrollOffer make(std::string server, std::string profile_id, std::int64_t now, std::int64_t lifetime);
    base::Result<Secret<key_size>> kek() const;
    base::Result<std::vector<std::uint8_t>> wrap(const ProfileIdentity& identity, std::int64_t now) const;
    base::Result<ProfileIdentity> unwrap(std::span<const std::uint8_t> sealed, std::int64_t now) const;
};

std::string write_offer(const EnrollOffer& offer);
// A refusal is invalid_input whose message ends with where reading stopped.
base::Result<EnrollOffer> read_offer(std::string_view text);

struct Escrow {
    std::string phrase;                // twelve English BIP-39 words, single spaces
    std::vector<std::uint8_t> sealed;  // the profile secret, sealed: 92 bytes
};

base::Result<Escrow> escrow(const ProfileIdentity& identity);
// The way back: the phrase's entropy gives the key that opens the sealed part.
base::Result<ProfileIdentity> open_escrow(std::string_view phrase, std::span<const std::uint8_t> sealed,
                                          std::string profile_id);

// BIP-39 with 128 bits of entropy: twelve words, four checksum bits.
base::Result<std::string> mnemonic_phrase(std::span<const std::uint8_t, 16> entropy);
base::Result<Secret<16>> mnemonic_entropy(std::string_view phrase);

// HKDF-SHA256 with the derivation label as info, 32 bytes out.
base::Result<Secret<key_size>> derive_key(std::string_view salt, std::span<const std::uint8_t> input);
base::Result<std::vector<std::uint8_t>> hkdf_sha256(std::span<const std::uint8_t> salt,
                                                    std::span<const std::uint8_t> input,
                                                    std::span<const std::uint8_t> info, std::size_t length);

// Sealed form: 12-byte nonce, ciphertext, 16-byte tag.
base::Result<std::vector<std::uint8_t>> aead_seal(Key key, std::span<const std::uint8_t> plaintext);
base::Result<std::vector<std::uint8_t>> aead_open(Key key, std::span<const std::uint8_t> sealed);

}  // namespace tamsel::identity::keys
