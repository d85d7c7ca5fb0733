/*
 * Hands a new random segment key to a list of devices so that each can open it with its own seed.
 * rotate encrypts the key separately for each recipient, agreeing on a wrap key between a one-time
 * X25519 pair and the device's converted Ed25519 key, and signs the result with the root identity.
 * unwrap_for checks that signature, finds the device's entry and repeats the agreement from the
 * other side.
 */
#include "tamsel/identity/rotation.hpp"

#include <algorithm>
#include <array>

#include <sodium.h>

#include "base/encoding.hpp"
#include "base/record.hpp"
#include "base/uuid.hpp"

namespace tamsel::identity::rotation {
namespace {

namespace record = base::record;
using Refused = std::string;

// Used by index in the readers and in write_rotation, so all of them must keep one order.
constexpr std::array<std::string_view, 3> entry_keys = {"device_id", "epk_b64", "wrapped_b64"};
constexpr std::array<std::string_view, 5> rotation_keys = {"profile_id", "root_pubkey_b64", "epoch", "entries",
                                                           "sig_b64"};

std::expected<RotationEntry, Refused> entry_from(const record::Document& document, const nlohmann::json& value) {
    auto fields = document.record(value, entry_keys, "struct RotationEntry");
    if (!fields) return std::unexpected(std::move(fields.error()));
    RotationEntry entry;
    auto read = record::first_refusal(
        {fields->text(0, entry.device_id), fields->text(1, entry.epk_b64), fields->text(2, entry.wrapped_b64)});
    if (!read) return std::unexpected(std::move(read.error()));
    return entry;
}

std::expected<KeyRotation, Refused> rotation_from(const record::Document& document, const nlohmann::json& value) {
    auto fields = document.record(value, rotation_keys, "struct KeyRotation");
    if (!fields) return std::unexpected(std::move(fields.error()));
    KeyRotation rotation;
    auto read = record::first_refusal({fields->text(0, rotation.profile_id), fields->text(1, rotation.root_pubkey_b64),
                                       fields->u64(2, rotation.epoch), fields->list(3, rotation.entries, entry_from),
                                       fields->text(4, rotation.sig_b64)});
    if (!read) return std::unexpected(std::move(read.error()));
    return rotation;
}

// Devices are listed by Ed25519 key, but the key agreement works on X25519, hence the conversion.
// The length test has to come first, as the libsodium calls read 32 bytes without being told a
// size.
base::Result<std::array<std::uint8_t, keys::key_size>> x25519_public(std::string_view ed_pubkey_b64) {
    auto decoded = base::with_context(base::from_base64(ed_pubkey_b64), "base64");
    if (!decoded) return base::failed(decoded);
    if (decoded->size() != keys::key_size) return base::fail(base::ErrorKind::invalid_input, "pubkey must be 32 bytes");
    std::array<std::uint8_t, keys::key_size> x{};
    if (crypto_core_ed25519_is_valid_point(decoded->data()) != 1 ||
        crypto_sign_ed25519_pk_to_curve25519(x.data(), decoded->data()) != 0)
        return base::fail(base::ErrorKind::invalid_input, "ed25519 pubkey: not a valid Ed25519 point");
    return x;
}

// The wrap key of one entry from the two sides' X25519 keys.
base::Result<keys::Secret<keys::key_size>> wrap_key(std::span<const std::uint8_t, keys::key_size> secret,
                                                    std::span<const std::uint8_t, keys::key_size> peer) {
    // Either side gets the same value: ephemeral secret with device public key, or device secret
    // with ephemeral public key. crypto_scalarmult fails when the result is all zero, as a
    // low-order peer key causes. The raw result goes through derive_key and is not used as a key
    // itself.
    keys::Secret<keys::key_size> shared;
    if (crypto_scalarmult(shared.bytes.data(), secret.data(), peer.data()) != 0)
        return base::fail(base::ErrorKind::invalid_input, "the key agreement gave no shared secret");
    return keys::derive_key(keys::wrap_salt, shared.bytes);
}

}  // namespace

// verify rebuilds this text, so entry order counts. Epoch 7 with one entry gives six lines:
// rotate, the profile id, 7, the device id, epk_b64 and wrapped_b64. root_pubkey_b64 is absent,
// but root_key_of ties it to profile_id.
std::string rotation_message(const KeyRotation& rotation) {
    std::string message = "rotate\n" + rotation.profile_id + "\n" + std::to_string(rotation.epoch);
    for (const auto& entry : rotation.entries)
        message += "\n" + entry.device_id + "\n" + entry.epk_b64 + "\n" + entry.wrapped_b64;
    return message;
}

// Recipients are pairs of device id and base64 Ed25519 key. One bad key fails the whole call, so
// no partial list is signed; an empty list gives a signed rotation without entries.
base::Result<Rotated> KeyRotation::rotate(const keys::ProfileIdentity& identity, std::uint64_t epoch,
                                          const std::vector<std::pair<std::string, std::string>>& recipients) {
    Rotated rotated;
    base::random_bytes(rotated.segment_key.bytes);
    auto& rotation = rotated.rotation;
    for (const auto& [device_id, pubkey_b64] : recipients) {
        auto peer = x25519_public(pubkey_b64);
        if (!peer) return base::failed(peer);
        // Drawn anew for each recipient, so each entry has its own wrap key. The public half
        // travels in epk_b64, and the secret half is not put in the entry.
        keys::Secret<keys::key_size> ephemeral;
        base::random_bytes(ephemeral.bytes);
        std::array<std::uint8_t, keys::key_size> ephemeral_public{};
        crypto_scalarmult_base(ephemeral_public.data(), ephemeral.bytes.data());
        auto key = wrap_key(ephemeral.bytes, *peer);
        if (!key) return base::failed(key);
        auto wrapped = keys::aead_seal(key->bytes, rotated.segment_key.bytes);
        if (!wrapped) return base::failed(wrapped);
        rotation.entries.push_back({device_id, base::to_base64(ephemeral_public), base::to_base64(*wrapped)});
    }
    rotation.profile_id = identity.profile_id();
    rotation.root_pubkey_b64 = base::to_base64(identity.root_public_key());
    rotation.epoch = epoch;
    // Signed last, because the message reads profile_id, epoch and the entries set above.
    rotation.sig_b64 = base::to_base64(identity.sign(base::byte_span(rotation_message(rotation))));
    return rotated;
}

// One signature covers the full list, so changing, dropping or reordering a single entry makes the
// check fail for all devices.
base::Result<void> KeyRotation::verify() const {
    auto root_key = keys::root_key_of(root_pubkey_b64, profile_id, "rotation root key does not match the profile id");
    if (!root_key) return base::failed(root_key);
    return keys::verify_root_signature(*root_key, sig_b64, rotation_message(*this), "rotation signature");
}

// Has three outcomes: the segment key, nullopt when the device has no entry, or an error when the
// signature or the entry is bad. device_seed must be the seed behind the public key that was given
// to rotate.
base::Result<std::optional<keys::Secret<keys::key_size>>> KeyRotation::unwrap_for(
    std::string_view device_id, std::span<const std::uint8_t, keys::key_size> device_seed) const {
    if (auto verified = verify(); !verified) return base::failed(verified);
    const auto entry = std::ranges::find(entries, device_id, &RotationEntry::device_id);
    if (entry == entries.end()) return std::nullopt;
    keys::Secret<keys::secret_size> signing_key;
    std::array<std::uint8_t, keys::key_size> public_key{};
    // The conversion takes the 64-byte Ed25519 secret key, so the seed is expanded first. The
    // result pairs with what x25519_public made of the device's public key.
    crypto_sign_seed_keypair(public_key.data(), signing_key.bytes.data(), device_seed.data());
    keys::Secret<keys::key_size> secret;
    crypto_sign_ed25519_sk_to_curve25519(secret.bytes.data(), signing_key.bytes.data());
    auto epk = base::with_context(base::from_base64(entry->epk_b64), "base64");
    if (!epk) return base::failed(epk);
    // The fixed-size span below must not be built over fewer than 32 bytes.
    if (epk->size() != keys::key_size) return base::fail(base::ErrorKind::invalid_input, "epk must be 32 bytes");
    auto key = wrap_key(secret.bytes, std::span<const std::uint8_t, keys::key_size>(epk->data(), keys::key_size));
    if (!key) return base::failed(key);
    auto wrapped = base::with_context(base::from_base64(entry->wrapped_b64), "base64");
    if (!wrapped) return base::failed(wrapped);
    auto opened = base::with_context(keys::aead_open(key->bytes, *wrapped), "unwrap rotation entry");
    if (!opened) return base::failed(opened);
    // A matching tag says nothing about length, and the copy below needs exactly 32 bytes. Both
    // exits wipe the opened key.
    if (opened->size() != keys::key_size) {
        keys::wipe(opened->data(), opened->size());
        return base::fail(base::ErrorKind::invalid_input, "segment key must be 32 bytes");
    }
    keys::Secret<keys::key_size> segment_key;
    std::ranges::copy(*opened, segment_key.bytes.begin());
    keys::wipe(opened->data(), opened->size());
    return segment_key;
}

// Keeps the entries in stored order, since the signature depends on it.
std::string write_rotation(const KeyRotation& rotation) {
    record::Writer out;
    out.begin_object();
    out.key(rotation_keys[0]).text(rotation.profile_id).key(rotation_keys[1]).text(rotation.root_pubkey_b64);
    out.key(rotation_keys[2]).u64(rotation.epoch).key(rotation_keys[3]).begin_array();
    for (const auto& entry : rotation.entries) {
        out.begin_object().key(entry_keys[0]).text(entry.device_id).key(entry_keys[1]).text(entry.epk_b64);
        out.key(entry_keys[2]).text(entry.wrapped_b64).end_object();
    }
    out.end_array().key(rotation_keys[4]).text(rotation.sig_b64);
    return out.end_object().take();
}

// Parses without checking the signature; verify does that, and unwrap_for calls it.
base::Result<KeyRotation> read_rotation(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto rotation = record::read_document(text, rotation_from);
    if (!rotation) return base::fail(base::ErrorKind::invalid_input, std::move(rotation.error()));
    return std::move(*rotation);
}

}  // namespace tamsel::identity::rotation
