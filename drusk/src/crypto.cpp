/*
 * Provides random keys and nonces, password and key derivation, authenticated encryption and MACs
 * for the vault. Account keys wrap vault keys and yield, through HKDF, the default vault key and
 * the header MAC key; a vault key seals entries and yields the match key. Separate labels keep
 * these uses apart. A wrong key, damaged data or bad parameters come back as a CryptoError, while
 * a failing random source, OpenSSL call or encryption aborts the process, so no caller goes on
 * with a missing or weak key.
 */
#include "drusk/crypto.hpp"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/sodium.hpp"

namespace drusk::crypto {
namespace {

constexpr std::string_view log_target = "drusk::crypto";

[[noreturn]] void fatal(std::string_view text) {
    base::log::error(log_target, "{}", text);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
}

void fill_random(std::span<std::uint8_t> out, std::string_view fatal_text) {
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked for, so the loop continues from where it
    // stopped. A signal interruption is retried; any other error is fatal, since a partly filled
    // buffer must not become a key.
    while (filled < out.size()) {
        const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            fatal(fatal_text);
        }
        filled += static_cast<std::size_t>(got);
    }
}

// Holds key material on the stack and wipes it on every path out.
struct Scratch {
    std::array<std::uint8_t, key_len> bytes{};
    ~Scratch() { keys::wipe(bytes); }
};

template <class K>
K random_key(std::string_view fatal_text) {
    Scratch scratch;
    fill_random(scratch.bytes, fatal_text);
    // The returned key is built before scratch is destroyed, so the wipe comes after the bytes
    // have been read.
    return K::from_bytes(scratch.bytes);
}

// One deleter serves all four OpenSSL handle types through overloads, each calling its own free
// function.
struct KdfDeleter {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

[[noreturn]] void openssl_failed(std::string_view what) {
    fatal(std::string("OpenSSL ") + std::string(what) + " failed on fixed-size input");
}

// HKDF-SHA256 with no salt (the RFC's all-zero salt) and 32 bytes out.
template <class K>
K hkdf(KeyView parent, std::string_view info) {
    const std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) openssl_failed("HKDF fetch");
    const std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) openssl_failed("HKDF context");
    // A writable array because the parameter constructor takes a non-const pointer; the size 0
    // passed with it makes OpenSSL measure the string.
    char digest[] = "SHA256";
    // The parameters hold pointers, not copies, so digest, parent and info must stay alive until
    // the derive call. The casts only satisfy the signature: these are inputs that OpenSSL reads.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(parent.data()),
                                          parent.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    Scratch out;
    if (EVP_KDF_derive(ctx.get(), out.bytes.data(), out.bytes.size(), params) != 1) openssl_failed("HKDF");
    return K::from_bytes(out.bytes);
}

// HMAC-SHA256 over the concatenation of the pieces.
Mac hmac_sha256(KeyView key, std::initializer_list<ByteView> pieces) {
    const std::unique_ptr<EVP_MAC, KdfDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) openssl_failed("HMAC fetch");
    const std::unique_ptr<EVP_MAC_CTX, KdfDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) openssl_failed("HMAC context");
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) openssl_failed("HMAC init");
    // Feeding the pieces in turn gives the same tag as one buffer holding them back to back,
    // without copying them together.
    for (const ByteView piece : pieces) {
        if (EVP_MAC_update(ctx.get(), piece.data(), piece.size()) != 1) openssl_failed("HMAC update");
    }
    Mac out{};
    std::size_t written = 0;
    // The length is checked as well, so that a digest of another size could not leave part of the
    // tag as zeros.
    if (EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size()) {
        openssl_failed("HMAC final");
    }
    return out;
}

// Argon2 needs at least 8 KiB for each lane: 4 lanes require m_kib of 32 or more. Checking here
// gives bad parameters their own error instead of a general kdf_failure.
bool params_in_bounds(const KdfParams& params) {
    constexpr std::uint64_t max_lanes = 16'777'215;
    return params.m_kib >= 8 && params.t_cost >= 1 && params.p_lanes >= 1 && params.p_lanes <= max_lanes &&
           std::uint64_t{params.m_kib} >= 8 * std::uint64_t{params.p_lanes};
}

// Least significant byte first, whatever the machine's byte order: 1 becomes 01 00 00 00.
void append_u32le(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

namespace error {
std::string_view to_text(CryptoError error) {
    switch (error) {
        case CryptoError::open_failed: return "decryption failed (wrong key or corrupt data)";
        case CryptoError::malformed: return "input is malformed (too short)";
        case CryptoError::bad_kdf_params: return "KDF parameters are out of bounds";
        case CryptoError::kdf_failure: return "key derivation failed";
    }
    return "unknown crypto error";
}

base::Error to_error(CryptoError error) {
    // Only bad KDF parameters are blamed on the input; the other errors, a failed decryption
    // included, map to internal.
    const auto kind = error == CryptoError::bad_kdf_params ? base::ErrorKind::invalid_input : base::ErrorKind::internal;
    return base::Error{kind, std::string(to_text(error))};
}
}  // namespace error

namespace keys {
// sodium_memzero is used because a compiler may drop a plain memset on memory that is not read
// again.
void wipe(std::span<std::uint8_t> bytes) noexcept { sodium_memzero(bytes.data(), bytes.size()); }

SecretKey generate_biometric_key() { return random_key<SecretKey>("OS CSPRNG is unavailable"); }
}  // namespace keys

namespace random {
Nonce nonce() {
    Nonce out{};
    fill_random(out, "OS CSPRNG unavailable — refusing to produce a nonce");
    return out;
}

Salt salt() {
    Salt out{};
    fill_random(out, "OS CSPRNG unavailable — refusing to produce a salt");
    return out;
}

AccountKey account_key() { return random_key<AccountKey>("OS CSPRNG unavailable — refusing to produce a weak key"); }
}  // namespace random

namespace kdf {
CryptoResult<Kek> derive_kek(ByteView password, std::span<const std::uint8_t, salt_len> salt, const KdfParams& params) {
    if (!params_in_bounds(params)) return std::unexpected(CryptoError::bad_kdf_params);
    // Must precede the cast to 32 bits below, which would silently shorten a longer password's
    // length.
    if (password.size() > ARGON2_MAX_PWD_LENGTH) return std::unexpected(CryptoError::kdf_failure);
    Scratch out;
    argon2_context context{};
    context.out = out.bytes.data();
    context.outlen = out.bytes.size();
    // libargon2 only reads the password; with no ARGON2_FLAG_CLEAR_PASSWORD set it never writes it.
    context.pwd = const_cast<std::uint8_t*>(password.data());
    context.pwdlen = static_cast<std::uint32_t>(password.size());
    context.salt = const_cast<std::uint8_t*>(salt.data());
    context.saltlen = static_cast<std::uint32_t>(salt.size());
    context.t_cost = params.t_cost;
    context.m_cost = params.m_kib;
    // Lanes are part of the Argon2 computation and change the derived key, whereas threads only
    // decide how many run at once. The same password, salt, memory, passes and lanes are needed to
    // get the same Kek again.
    context.lanes = params.p_lanes;
    context.threads = params.p_lanes;
    // The version enters the hash, so changing it would give a different Kek for the same password
    // and salt.
    context.version = ARGON2_VERSION_13;
    context.flags = ARGON2_DEFAULT_FLAGS;
    if (argon2_ctx(&context, Argon2_id) != ARGON2_OK) return std::unexpected(CryptoError::kdf_failure);
    return Kek::from_bytes(out.bytes);
}
}  // namespace kdf

namespace aead {
// The nonce must not repeat under one key. The result is the ciphertext with the tag appended, so
// it is tag_len longer than the plaintext. The associated data is authenticated but not included,
// and open needs the identical bytes.
Bytes seal(KeyView key, const Nonce& nonce, ByteView associated_data, ByteView plaintext) {
    base::ensure_sodium();
    Bytes out(plaintext.size() + tag_len);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
                                                   associated_data.data(), associated_data.size(), nullptr,
                                                   nonce.data(), key.data()) != 0 ||
        written != out.size()) {
        fatal("XChaCha20-Poly1305 encryption of a bounded payload cannot fail");
    }
    return out;
}

CryptoResult<Bytes> open(KeyView key, const Nonce& nonce, ByteView associated_data, ByteView ciphertext) {
    // Guards the subtraction below, which would wrap for shorter input. Input of exactly tag_len
    // is allowed and holds an empty plaintext.
    if (ciphertext.size() < tag_len) return std::unexpected(CryptoError::malformed);
    base::ensure_sodium();
    Bytes out(ciphertext.size() - tag_len);
    unsigned long long written = 0;
    // A wrong key, nonce or associated data and altered ciphertext all fail the same tag check, so
    // they cannot be told apart.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(),
                                                   ciphertext.size(), associated_data.data(),
                                                   associated_data.size(), nonce.data(), key.data()) != 0) {
        keys::wipe(out);
        return std::unexpected(CryptoError::open_failed);
    }
    return out;
}
}  // namespace aead

namespace seal {
Sealed seal_fresh(KeyView key, ByteView associated_data, ByteView plaintext) {
    // The nonce is drawn first because the encryption reads it from the struct. A new one each
    // time means that sealing the same plaintext twice gives different results.
    Sealed sealed{.ciphertext = {}, .nonce = random::nonce()};
    sealed.ciphertext = aead::seal(key, sealed.nonce, associated_data, plaintext);
    return sealed;
}

// Ties a sealed entry to its id and version: a ciphertext moved to another entry, or presented
// under another version, does not open. For id "ab" and version 1 the bytes are the prefix, 02 00
// 00 00, "ab", 01 00 00 00. Any change to this layout makes existing entries unreadable.
Bytes entry_aad(std::string_view entry_id, std::uint32_t record_version) {
    Bytes out;
    out.reserve(labels::entry_prefix.size() + 8 + entry_id.size());
    const ByteView prefix = base::byte_span(labels::entry_prefix);
    out.insert(out.end(), prefix.begin(), prefix.end());
    append_u32le(out, static_cast<std::uint32_t>(entry_id.size()));
    const ByteView id = base::byte_span(entry_id);
    out.insert(out.end(), id.begin(), id.end());
    append_u32le(out, record_version);
    return out;
}

Sealed seal_entry(const VaultKey& key, std::string_view entry_id, std::uint32_t record_version,
                  ByteView plaintext) {
    return seal_fresh(key.bytes(), entry_aad(entry_id, record_version), plaintext);
}
}  // namespace seal

namespace wrap {
namespace detail {
CryptoResult<SecretKey> unwrap_secret(KeyView wrapping_key, ByteView associated_data, const Sealed& sealed) {
    auto plaintext = aead::open(wrapping_key, sealed.nonce, associated_data, sealed.ciphertext);
    if (!plaintext) return std::unexpected(plaintext.error());
    // Authentic data can still have the wrong length, and the fixed-size view below needs exactly
    // key_len bytes. The plaintext is wiped on this path too.
    if (plaintext->size() != key_len) {
        keys::wipe(*plaintext);
        return std::unexpected(CryptoError::open_failed);
    }
    SecretKey key = SecretKey::from_bytes(KeyView(plaintext->data(), key_len));
    keys::wipe(*plaintext);
    return key;
}
}  // namespace detail

Sealed wrap_vault_under_account(const AccountKey& account, const VaultKey& vault) {
    return seal::seal_fresh(account.bytes(), base::byte_span(labels::vault_under_account), vault.bytes());
}

// Deterministic, unlike the wrapping above: the same account key always gives the same vault key,
// so this key can be recomputed rather than stored.
VaultKey derive_default_vault_key(const AccountKey& account) {
    return hkdf<VaultKey>(account.bytes(), labels::default_vault);
}
}  // namespace wrap

namespace index {
MatchKey derive_match_key(const VaultKey& vault) { return hkdf<MatchKey>(vault.bytes(), labels::match_key); }

// Equal values under the same key and prefix give equal tags, which allows matching by tag; the
// prefix separates kinds of value.
Mac mac(const MatchKey& key, std::string_view prefix, ByteView value) {
    return hmac_sha256(key.bytes(), {base::byte_span(prefix), value});
}
}  // namespace index

namespace header {
Mac mac(const AccountKey& account, ByteView canonical_header) {
    // A key derived for this purpose keeps the account key itself, which also encrypts, out of the
    // HMAC.
    const SecretKey header_key = hkdf<SecretKey>(account.bytes(), labels::header_mac_key);
    return hmac_sha256(header_key.bytes(), {canonical_header});
}

bool verify_header_mac(const AccountKey& account, ByteView canonical_header, ByteView stored_tag) {
    // A tag of the wrong length is a plain mismatch, not an error, and skips the derivation.
    if (stored_tag.size() != mac_len) return false;
    const Mac expected = mac(account, canonical_header);
    // An ordinary comparison stops at the first difference, and its timing would show how much of
    // a tag was right.
    return base::constant_time_equal(expected, stored_tag);
}
}  // namespace header

}  // namespace drusk::crypto
