#pragma once
// The vault's cryptographic core: pure functions over byte strings. The
// master password becomes a key-encryption key (Argon2id), keys are wrapped
// and records sealed with XChaCha20-Poly1305, child keys come from
// HKDF-SHA256 and the site-match index and header use HMAC-SHA256. Nothing
// here touches a file or keeps state between calls.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace drusk::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t key_len = 32;
inline constexpr std::size_t nonce_len = 24;
inline constexpr std::size_t salt_len = 16;
inline constexpr std::size_t tag_len = 16;
inline constexpr std::size_t mac_len = 32;

using KeyView = std::span<const std::uint8_t, key_len>;
using Nonce = std::array<std::uint8_t, nonce_len>;
using Salt = std::array<std::uint8_t, salt_len>;
using Mac = std::array<std::uint8_t, mac_len>;

// Labels bind every seal, wrap and derivation to one purpose. They are stored
// inside vault files and travel between devices: never change them.
namespace labels {
inline constexpr std::string_view account_under_kek = "drusk/v1/wrap/account-under-kek";
inline constexpr std::string_view account_under_biometric = "drusk/v1/wrap/account-under-bio";
inline constexpr std::string_view vault_under_account = "drusk/v1/wrap/vault-under-account";
inline constexpr std::string_view default_vault = "drusk/v1/default-vault";
inline constexpr std::string_view match_key = "drusk/v1/match";
inline constexpr std::string_view header_mac_key = "drusk/v1/header";
// The two prefixes end in a zero byte, part of the label.
inline constexpr std::string_view entry_prefix{"drusk/v1/entry\0", 15};
inline constexpr std::string_view header_bytes_prefix{"drusk/v1/hdr\0", 13};
inline constexpr std::string_view domain_prefix{"domain\0", 7};
inline constexpr std::string_view origin_prefix{"origin\0", 7};

static_assert(account_under_kek.size() == 31 && account_under_biometric.size() == 31);
static_assert(vault_under_account.size() == 33 && default_vault.size() == 22);
static_assert(match_key.size() == 14 && header_mac_key.size() == 15);
static_assert(entry_prefix.size() == 14 + 1 && header_bytes_prefix.size() == 12 + 1);
}  // namespace labels

namespace error {
enum class CryptoError { open_failed, malformed, bad_kdf_params, kdf_failure };

std::string_view to_text(CryptoError error);
// For callers that hand the error across a module border.
base::Error to_error(CryptoError error);
}  // namespace error

using error::CryptoError;
template <class T>
using CryptoResult = std::expected<T, CryptoError>;

namespace keys {
// Overwrites with zeros in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes) noexcept;

// Exactly 32 secret bytes with one owner: move-only, and wiped when dropped
// or moved from.
template <class Tag>
class Key {
public:
    static Key from_bytes(KeyView bytes) {
        Key key;
        std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
        return key;
    }

    Key(Key&& other) noexcept : bytes_(other.bytes_) { other.zeroize(); }
    Key& operator=(Key&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.zeroize();
        }
        return *this;
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { zeroize(); }

    void zeroize() noexcept { wipe(bytes_); }
    KeyView bytes() const { return bytes_; }

private:
    Key() = default;
    std::array<std::uint8_t, key_len> bytes_{};
};

using Kek = Key<struct KekTag>;
using AccountKey = Key<struct AccountKeyTag>;
using VaultKey = Key<struct VaultKeyTag>;
using MatchKey = Key<struct MatchKeyTag>;
// A key with no role of its own: the biometric key, or a key just unwrapped.
using SecretKey = Key<struct SecretKeyTag>;

// 32 random bytes for the biometric slot; stops the program if the OS
// random source fails.
SecretKey generate_biometric_key();
}  // namespace keys

using keys::AccountKey;
using keys::Kek;
using keys::MatchKey;
using keys::SecretKey;
using keys::VaultKey;

// The OS random source. Each draw stops the program with its own text when
// the source fails: sealing with a weaker nonce or key is never an option.
namespace random {
Nonce nonce();
Salt salt();
AccountKey account_key();
}  // namespace random

namespace kdf {
struct KdfParams {
    std::uint32_t m_kib = 65'536;
    std::uint32_t t_cost = 3;
    std::uint32_t p_lanes = 4;
    bool operator==(const KdfParams&) const = default;
};

// What a new vault (and every new Kek) uses.
inline constexpr KdfParams new_vault_params{};

// Argon2id v0x13 over the password bytes exactly as given.
CryptoResult<Kek> derive_kek(ByteView password, std::span<const std::uint8_t, salt_len> salt, const KdfParams& params);
}  // namespace kdf

using kdf::KdfParams;

namespace aead {
// XChaCha20-Poly1305; the result is the ciphertext with its 16-byte tag.
Bytes seal(KeyView key, const Nonce& nonce, ByteView associated_data, ByteView plaintext);
CryptoResult<Bytes> open(KeyView key, const Nonce& nonce, ByteView associated_data,
                         ByteView ciphertext);
}  // namespace aead

namespace seal {
struct Sealed {
    Bytes ciphertext;  // ciphertext + 16-byte tag
    Nonce nonce{};
    bool operator==(const Sealed&) const = default;
};

// Seals under a fresh random nonce.
Sealed seal_fresh(KeyView key, ByteView associated_data, ByteView plaintext);

// "entry label\0" | u32le id length | id | u32le record version
Bytes entry_aad(std::string_view entry_id, std::uint32_t record_version);
Sealed seal_entry(const VaultKey& key, std::string_view entry_id, std::uint32_t record_version,
                  ByteView plaintext);
}  // namespace seal

using seal::Sealed;

namespace wrap {
namespace detail {
CryptoResult<SecretKey> unwrap_secret(KeyView wrapping_key, ByteView associated_data,
                                      const Sealed& sealed);
}

// Opens a wrapped 32-byte key; any other plaintext length is OpenFailed.
template <class K>
CryptoResult<K> unwrap_bytes(KeyView wrapping_key, ByteView associated_data, const Sealed& sealed) {
    auto secret = detail::unwrap_secret(wrapping_key, associated_data, sealed);
    if (!secret) return std::unexpected(secret.error());
    return K::from_bytes(secret->bytes());
}

Sealed wrap_vault_under_account(const AccountKey& account, const VaultKey& vault);
VaultKey derive_default_vault_key(const AccountKey& account);
}  // namespace wrap

using wrap::unwrap_bytes;

namespace index {
MatchKey derive_match_key(const VaultKey& vault);
// HMAC-SHA256 over the 7-byte prefix followed by the value.
Mac mac(const MatchKey& key, std::string_view prefix, ByteView value);
}  // namespace index

namespace header {
Mac mac(const AccountKey& account, ByteView canonical_header);
// Constant-time; a tag that is not exactly 32 bytes is false.
bool verify_header_mac(const AccountKey& account, ByteView canonical_header, ByteView stored_tag);
}  // namespace header

}  // namespace drusk::crypto
