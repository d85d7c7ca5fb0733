/*
 * Creates a profile's Ed25519 root identity and carries its 64-byte secret along two routes: a
 * short-lived enrolment offer, or an escrow opened by a 12-word phrase. Both turn random bytes
 * into a key with derive_key, under different salts, then seal or open the secret with aead_seal
 * and aead_open. Both end in ProfileIdentity::from_secret_bytes, which rebuilds the key pair. The
 * root key and signature checks are the ones rosters and rotations call to tie a document to its
 * profile id.
 */
#include "tamsel/identity/keys.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include "base/encoding.hpp"
#include "base/record.hpp"
#include "base/sodium.hpp"
#include "base/uuid.hpp"

namespace tamsel::identity::keys {

// One word per line. word_list splits it at '\n', and the binary search in mnemonic_entropy needs
// the words in ascending byte order.
extern const std::string_view bip39_english;

namespace {

namespace record = base::record;

// offer_from and write_offer address these names by index, so a new order has to be made in both
// as well.
constexpr std::array<std::string_view, 5> offer_keys = {"server", "profile_id", "offer_id", "secret_b64", "expires_at"};
// The three sizes belong together: 12 * 11 = 132 bits, which is 16 * 8 = 128 of entropy plus 4 of
// checksum.
constexpr std::size_t entropy_size = 16;
constexpr std::size_t phrase_words = 12;
constexpr std::size_t bits_per_word = 11;

std::expected<EnrollOffer, std::string> offer_from(const record::Document& document, const nlohmann::json& value) {
    auto fields = document.record(value, offer_keys, "struct EnrollOffer");
    if (!fields) return std::unexpected(std::move(fields.error()));
    EnrollOffer offer;
    auto read = record::first_refusal({fields->text(0, offer.server), fields->text(1, offer.profile_id),
                                       fields->text(2, offer.offer_id), fields->text(3, offer.secret_b64),
                                       fields->i64(4, offer.expires_at)});
    if (!read) return std::unexpected(std::move(read.error()));
    return offer;
}

// Built on first use and kept for the process. The entries are views into bip39_english, so no
// word is copied.
const std::vector<std::string_view>& word_list() {
    static const std::vector<std::string_view> words = [] {
        std::vector<std::string_view> list;
        std::string_view rest = bip39_english;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const auto word = rest.substr(0, end);
            // A blank line would otherwise count as a word and shift the index of those after it.
            if (!word.empty()) list.push_back(word);
            // On a last line without a newline, end is npos and end + 1 wraps to 0, so without
            // this test the same line would be read for ever.
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        }
        return list;
    }();
    return words;
}

// The top 4 bits of the entropy's SHA-256, as a value from 0 to 15: a first digest byte of 0xA7
// gives 0xA.
std::uint8_t checksum_bits(std::span<const std::uint8_t, entropy_size> entropy) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), entropy.data(), entropy.size());
    return digest[0] >> 4;
}

// expires_at itself is still valid: with expires_at 1000, now 1000 passes and 1001 is refused.
base::Result<void> check_expiry(const EnrollOffer& offer, std::int64_t now) {
    if (now > offer.expires_at) return base::fail(base::ErrorKind::invalid_input, "enrollment offer expired");
    return {};
}

}  // namespace

// The optimiser may drop a memset on a buffer about to die; sodium_memzero is made to survive
// that.
void wipe(void* data, std::size_t size) { sodium_memzero(data, size); }

// sodium_malloc relies on state set up by sodium_init, hence ensure_sodium first. A failed
// allocation aborts the process, so callers never get null. Release the block with guarded_free,
// not free or delete.
void* guarded_alloc(std::size_t size) {
    base::ensure_sodium();
    void* data = sodium_malloc(size);
    if (!data) std::abort();
    return data;
}

void guarded_free(void* data) { sodium_free(data); }

// The first 16 of the key's 32 bytes in hex, so 32 characters. root_key_of recomputes it to match
// a key with an id.
std::string profile_id_of(std::span<const std::uint8_t, key_size> root_public_key) {
    return base::to_hex(root_public_key.first(16));
}

// Decodes the key and shows that it belongs to profile_id by deriving the id again. The caller
// words the mismatch error.
base::Result<std::array<std::uint8_t, key_size>> root_key_of(std::string_view root_pubkey_b64,
                                                             std::string_view profile_id, std::string_view mismatch) {
    auto decoded = base::with_context(base::from_base64(root_pubkey_b64), "base64");
    if (!decoded) return base::failed(decoded);
    // Must come before the copy below, which would run past the fixed array on longer input.
    if (decoded->size() != key_size) return base::fail(base::ErrorKind::invalid_input, "root pubkey must be 32 bytes");
    std::array<std::uint8_t, key_size> key{};
    std::ranges::copy(*decoded, key.begin());
    if (crypto_core_ed25519_is_valid_point(key.data()) != 1)
        return base::fail(base::ErrorKind::invalid_input, "root pubkey: not a valid Ed25519 point");
    if (profile_id_of(key) != profile_id) return base::fail(base::ErrorKind::invalid_input, std::string(mismatch));
    return key;
}

base::Result<void> verify_root_signature(std::span<const std::uint8_t, key_size> root_key, std::string_view sig_b64,
                                         std::string_view message, std::string_view what) {
    auto signature = base::with_context(base::from_base64(sig_b64), "base64");
    if (!signature) return base::failed(signature);
    // crypto_sign_verify_detached is given no signature length and reads 64 bytes, so a shorter
    // buffer has to be refused here.
    if (signature->size() != signature_size)
        return base::fail(base::ErrorKind::invalid_input, std::string(what) + ": signature must be 64 bytes");
    const auto bytes = base::byte_span(message);
    if (crypto_sign_verify_detached(signature->data(), bytes.data(), bytes.size(), root_key.data()) != 0)
        return base::fail(base::ErrorKind::invalid_input, std::string(what) + ": root signature verification failed");
    return {};
}

// The id derives from the public key, which exists only once from_secret_bytes has run, so it is
// set afterwards. The result is used unchecked because the array has exactly the length that
// from_secret_bytes accepts.
ProfileIdentity ProfileIdentity::mint() {
    Secret<secret_size> secret;
    base::random_bytes(secret.bytes);
    auto identity = from_secret_bytes("", secret.bytes);
    identity->profile_id_ = profile_id_of(identity->public_key_);
    return std::move(*identity);
}

// Stores profile_id as given, so callers must pass the id that belongs to the secret.
base::Result<ProfileIdentity> ProfileIdentity::from_secret_bytes(std::string profile_id,
                                                                 std::span<const std::uint8_t> secret) {
    if (secret.size() != secret_size)
        return base::fail(base::ErrorKind::invalid_input, "profile secret must be 64 bytes");
    base::ensure_sodium();
    ProfileIdentity identity;
    identity.profile_id_ = std::move(profile_id);
    std::ranges::copy(secret, identity.secret_.bytes.begin());
    // crypto_sign_seed_keypair reads a 32-byte seed, so the first half of the secret determines
    // the key pair. All 64 bytes stay in secret_, and to_secret_bytes returns them as they came
    // in.
    crypto_sign_seed_keypair(identity.public_key_.data(), identity.signing_key_.bytes.data(),
                             identity.secret_.bytes.data());
    return identity;
}

Secret<secret_size> ProfileIdentity::to_secret_bytes() const { return secret_; }

std::array<std::uint8_t, signature_size> ProfileIdentity::sign(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, signature_size> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), signing_key_.bytes.data());
    return signature;
}

// now and lifetime must share a unit, as their sum becomes expires_at. The id is 8 random bytes,
// written as 16 hex characters, and is independent of the secret.
EnrollOffer EnrollOffer::make(std::string server, std::string profile_id, std::int64_t now, std::int64_t lifetime) {
    Secret<key_size> secret;
    base::random_bytes(secret.bytes);
    std::array<std::uint8_t, 8> id{};
    base::random_bytes(id);
    return EnrollOffer{std::move(server), std::move(profile_id), base::to_hex(id), base::to_base64(secret.bytes),
                       now + lifetime};
}

// wrap and unwrap get the same key, since it depends on secret_b64 and shared constants alone.
base::Result<Secret<key_size>> EnrollOffer::kek() const {
    auto secret = base::with_context(base::from_base64(secret_b64), "offer secret base64");
    if (!secret) return base::failed(secret);
    auto key = derive_key(enrolment_salt, *secret);
    // Runs before the outcome of derive_key is looked at, so the decoded secret is cleared even
    // when the derivation failed.
    wipe(secret->data(), secret->size());
    return key;
}

// The result is 92 bytes: a 12-byte nonce, the 64-byte secret and a 16-byte tag.
base::Result<std::vector<std::uint8_t>> EnrollOffer::wrap(const ProfileIdentity& identity, std::int64_t now) const {
    if (auto fresh = check_expiry(*this, now); !fresh) return base::failed(fresh);
    auto key = kek();
    if (!key) return base::failed(key);
    return aead_seal(key->bytes, identity.to_secret_bytes().bytes);
}

// Expiry is tested on this side too, before a key is derived. An offer with another secret shows
// up as a decryption failure in aead_open.
base::Result<ProfileIdentity> EnrollOffer::unwrap(std::span<const std::uint8_t> sealed, std::int64_t now) const {
    if (auto fresh = check_expiry(*this, now); !fresh) return base::failed(fresh);
    auto key = kek();
    if (!key) return base::failed(key);
    auto secret = aead_open(key->bytes, sealed);
    if (!secret) return base::failed(secret);
    // The identity keeps its own copy, so the decrypted vector can be wiped straight after,
    // whether or not its length was accepted.
    auto identity = ProfileIdentity::from_secret_bytes(profile_id, *secret);
    wipe(secret->data(), secret->size());
    return identity;
}

std::string write_offer(const EnrollOffer& offer) {
    record::Writer out;
    out.begin_object();
    out.key(offer_keys[0]).text(offer.server).key(offer_keys[1]).text(offer.profile_id);
    out.key(offer_keys[2]).text(offer.offer_id).key(offer_keys[3]).text(offer.secret_b64);
    out.key(offer_keys[4]).i64(offer.expires_at);
    return out.end_object().take();
}

// Checks the form alone; expiry is tested later, when wrap or unwrap is given a now.
base::Result<EnrollOffer> read_offer(std::string_view text) {
    auto offer = record::read_document(text, offer_from);
    if (!offer) return base::fail(base::ErrorKind::invalid_input, std::move(offer.error()));
    return std::move(*offer);
}

// Words take 11 consecutive bits and ignore byte borders: the second word covers bits 11 to 21,
// the low 5 bits of byte 1 and the high 6 of byte 2.
base::Result<std::string> mnemonic_phrase(std::span<const std::uint8_t, 16> entropy) {
    const auto& words = word_list();
    // With 2048 entries any 11-bit index is in range, so the lookup below needs no check of its
    // own.
    if (words.size() != std::size_t{1} << bits_per_word)
        return base::fail(base::ErrorKind::internal, "the word list has " + std::to_string(words.size()) + " words");
    // 128 entropy bits and 4 checksum bits, read 11 at a time from the top.
    std::array<std::uint8_t, entropy_size + 1> bits{};
    std::ranges::copy(entropy, bits.begin());
    // The shift puts the checksum right behind the entropy, as bits 128 to 131: 0xA is stored as
    // 0xA0. The low half of this byte is never read.
    bits[entropy_size] = static_cast<std::uint8_t>(checksum_bits(entropy) << 4);
    std::string phrase;
    for (std::size_t word = 0; word < phrase_words; ++word) {
        std::size_t index = 0;
        for (std::size_t bit = word * bits_per_word; bit < (word + 1) * bits_per_word; ++bit)
            index = (index << 1) | ((bits[bit / 8] >> (7 - bit % 8)) & 1U);
        if (word > 0) phrase += ' ';
        phrase += words[index];
    }
    wipe(bits.data(), bits.size());
    return phrase;
}

// Inverse of mnemonic_phrase. Words must match the list byte for byte. Extra spaces are skipped,
// while a tab or newline stays part of its word and makes the lookup fail.
base::Result<Secret<16>> mnemonic_entropy(std::string_view phrase) {
    const auto& words = word_list();
    std::array<std::uint8_t, entropy_size + 1> bits{};
    std::size_t count = 0;
    std::string_view rest = phrase;
    while (!rest.empty()) {
        const auto end = rest.find(' ');
        const auto word = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (word.empty()) continue;
        // Refuses a 13th word before its bits are set: they would reach bit 142, past the 136 the
        // array holds.
        if (count == phrase_words)
            return base::fail(base::ErrorKind::invalid_input, "the recovery phrase must be 12 words");
        const auto found = std::ranges::lower_bound(words, word);
        if (found == words.end() || *found != word)
            return base::fail(base::ErrorKind::invalid_input, "not a recovery word: " + base::debug_quoted(word));
        const auto index = static_cast<std::size_t>(found - words.begin());
        // Writes the index back top bit first. Index 3 as the first word sets bits 9 and 10, which
        // makes byte 1 equal 0x60 before the second word adds its bits.
        for (std::size_t i = 0; i < bits_per_word; ++i) {
            const std::size_t bit = count * bits_per_word + i;
            if ((index >> (bits_per_word - 1 - i)) & 1U) bits[bit / 8] |= static_cast<std::uint8_t>(0x80U >> (bit % 8));
        }
        ++count;
    }
    if (count != phrase_words)
        return base::fail(base::ErrorKind::invalid_input, "the recovery phrase must be 12 words");
    Secret<16> entropy;
    std::copy_n(bits.begin(), entropy_size, entropy.bytes.begin());
    // Compared before the wipe, which clears the stored checksum along with the entropy.
    const bool sound = checksum_bits(entropy.bytes) == bits[entropy_size] >> 4;
    wipe(bits.data(), bits.size());
    if (!sound) return base::fail(base::ErrorKind::invalid_input, "the recovery phrase's checksum does not match");
    return entropy;
}

// The phrase encodes fresh random entropy, not the identity's secret, so recovery takes both the
// phrase and the sealed bytes. A second call gives a new pair, and the halves of different pairs
// do not fit together.
base::Result<Escrow> escrow(const ProfileIdentity& identity) {
    Secret<entropy_size> entropy;
    base::random_bytes(entropy.bytes);
    auto phrase = base::with_context(mnemonic_phrase(entropy.bytes), "mnemonic");
    if (!phrase) return base::failed(phrase);
    auto key = derive_key(escrow_salt, entropy.bytes);
    if (!key) return base::failed(key);
    auto sealed = aead_seal(key->bytes, identity.to_secret_bytes().bytes);
    if (!sealed) return base::failed(sealed);
    return Escrow{std::move(*phrase), std::move(*sealed)};
}

// Word lookup and checksum catch most mistyped phrases. A well-formed phrase that belongs to other
// data gets as far as aead_open and fails there.
base::Result<ProfileIdentity> open_escrow(std::string_view phrase, std::span<const std::uint8_t> sealed,
                                          std::string profile_id) {
    auto entropy = mnemonic_entropy(phrase);
    if (!entropy) return base::failed(entropy);
    auto key = derive_key(escrow_salt, entropy->bytes);
    if (!key) return base::failed(key);
    auto secret = aead_open(key->bytes, sealed);
    if (!secret) return base::failed(secret);
    auto identity = ProfileIdentity::from_secret_bytes(std::move(profile_id), *secret);
    wipe(secret->data(), secret->size());
    return identity;
}

// SHA-256 limits length to 255 * 32 = 8160 bytes; the derivation fails beyond that.
base::Result<std::vector<std::uint8_t>> hkdf_sha256(std::span<const std::uint8_t> salt,
                                                    std::span<const std::uint8_t> input,
                                                    std::span<const std::uint8_t> info, std::size_t length) {
    // Fetching looks the algorithm up in the provider tables, which costs more
    // than a derivation: once for the process.
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    // The context belongs to this call, while kdf is shared and never freed. A failed fetch leaves
    // kdf null for the process, so later calls return the same error.
    EVP_KDF_CTX* context = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    if (!context) return base::fail(base::ErrorKind::unavailable, "HKDF is not available");
    // OpenSSL takes the parameters as mutable pointers but only reads them.
    auto bytes = [](std::span<const std::uint8_t> data) { return const_cast<std::uint8_t*>(data.data()); };
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, bytes(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, bytes(input), input.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, bytes(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    std::vector<std::uint8_t> out(length);
    const bool derived = EVP_KDF_derive(context, out.data(), out.size(), params) == 1;
    // Freed before derived is tested, so both outcomes release it.
    EVP_KDF_CTX_free(context);
    if (!derived) return base::fail(base::ErrorKind::internal, "HKDF derivation failed");
    return out;
}

// The salt separates uses, so equal input gives unrelated keys for enrolment, escrow and rotation.
// A changed salt or derivation_label means that data sealed earlier no longer opens.
base::Result<Secret<key_size>> derive_key(std::string_view salt, std::span<const std::uint8_t> input) {
    auto derived = hkdf_sha256(base::byte_span(salt), input, base::byte_span(derivation_label), key_size);
    if (!derived) return base::failed(derived);
    Secret<key_size> key;
    std::ranges::copy(*derived, key.bytes.begin());
    wipe(derived->data(), derived->size());
    return key;
}

// The layout is nonce, ciphertext, tag, as aead_open expects. The nonce is drawn anew per call
// because repeating one under the same key breaks ChaCha20-Poly1305; sealing the same plaintext
// twice therefore gives different bytes.
base::Result<std::vector<std::uint8_t>> aead_seal(Key key, std::span<const std::uint8_t> plaintext) {
    base::ensure_sodium();
    std::vector<std::uint8_t> sealed(nonce_size + plaintext.size() + tag_size);
    base::random_bytes(std::span(sealed).first(nonce_size));
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data() + nonce_size, &written, plaintext.data(),
                                                  plaintext.size(), nullptr, 0, nullptr, sealed.data(),
                                                  key.data()) != 0)
        return base::fail(base::ErrorKind::internal, "encryption failed");
    return sealed;
}

// Splits off the nonce and returns plaintext only if the tag matches: 92 sealed bytes leave an
// 80-byte body and 64 bytes of plaintext.
base::Result<std::vector<std::uint8_t>> aead_open(Key key, std::span<const std::uint8_t> sealed) {
    if (sealed.size() < nonce_size) return base::fail(base::ErrorKind::invalid_input, "sealed payload too short");
    base::ensure_sodium();
    const auto body = sealed.subspan(nonce_size);
    // Sizes are unsigned, so subtracting the tag from a shorter body would wrap to a huge
    // allocation. Such a body gets 0 here and is refused by the first half of the test below.
    std::vector<std::uint8_t> plaintext(body.size() >= tag_size ? body.size() - tag_size : 0);
    unsigned long long written = 0;
    if (body.size() < tag_size ||
        crypto_aead_chacha20poly1305_ietf_decrypt(plaintext.data(), &written, nullptr, body.data(), body.size(),
                                                  nullptr, 0, sealed.data(), key.data()) != 0)
        return base::fail(base::ErrorKind::invalid_input, "decryption failed — wrong key or tampered payload");
    plaintext.resize(written);
    return plaintext;
}

}  // namespace tamsel::identity::keys
