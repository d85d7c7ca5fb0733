// A profile's life across three devices: founded with an escrow, joined by
// offers, one device revoked and the key rotated. The others keep reading
// what is sealed after; the revoked one reads nothing; replays are refused;
// and Python's cryptography opens the same sealed bytes.

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/process.hpp"
#include "base/uuid.hpp"
#include "tamsel/envelope.hpp"
#include "tamsel/identity/keys.hpp"
#include "tamsel/identity/roster.hpp"
#include "tamsel/identity/rotation.hpp"
#include "velk_terminal/fleet/envelope.hpp"
#include "velk_terminal/fleet/vault_codec.hpp"
#include "velk_testing/fleet_device.hpp"

namespace {

namespace keys = tamsel::identity::keys;
using tamsel::identity::roster::Roster;
using tamsel::identity::rotation::KeyRotation;

using Device = velk_testing::FleetDevice;

// One long sequence, because each step feeds the next: the roster decides who receives the new
// key, the rotation carries it wrapped for those devices, and the sealed documents are opened with
// what a device unwrapped.
TEST(FleetTest, ARevokedDeviceReadsNothingSealedAfterTheRotation) {
    constexpr std::int64_t now = 1'767'225'600;
    const Device founder{"founder"}, laptop{"laptop"}, tablet{"tablet"};

    const auto profile = keys::ProfileIdentity::mint();
    const auto escrowed = keys::escrow(profile).value();
    EXPECT_EQ(keys::open_escrow(escrowed.phrase, escrowed.sealed, profile.profile_id())->to_secret_bytes().bytes,
              profile.to_secret_bytes().bytes);

    std::vector<keys::ProfileIdentity> joined;
    // joined[0] becomes the laptop's copy of the profile and joined[1] the tablet's; the rest of
    // the test relies on that order.
    for (int i = 0; i < 2; ++i) {
        // The offer is written and read back before use, so its written form must carry all that
        // both wrapping and unwrapping need.
        const auto offer = keys::read_offer(keys::write_offer(keys::EnrollOffer::make("https://relay.test",
                                                                                      profile.profile_id(), now, 300)))
                               .value();
        const auto wrapped = offer.wrap(profile, now).value();
        // The offer was made at now for 300, so this is its very last moment, and it must still be
        // accepted.
        auto identity = offer.unwrap(wrapped, now + 300);
        ASSERT_TRUE(identity) << identity.error().message;
        EXPECT_EQ(identity->to_secret_bytes().bytes, profile.to_secret_bytes().bytes);
        joined.push_back(std::move(*identity));
    }

    auto roster = Roster::make(profile);
    for (const auto* device : {&founder, &laptop, &tablet})
        ASSERT_TRUE(roster.enroll(profile, device->id, device->id, "desktop", device->pubkey_b64, now));
    // Sealed before the revocation for the replay further down; moved below it, the roster would
    // no longer list the tablet as active.
    const auto before_revoke = roster.seal(profile.profile_key()).value();
    // The laptop, holding the profile secret, unlinks the tablet.
    ASSERT_TRUE(roster.revoke(joined[0], tablet.id, now + 10));
    // Opened with the tablet's copy of the profile key: the roster is sealed with that key and not
    // with the rotated one, so a revoked device can still open it.
    const auto stored = Roster::open(roster.seal(profile.profile_key()).value(), joined[1].profile_key()).value();
    EXPECT_EQ(stored, roster);

    // Taken from the stored roster after the revocation, so only the founder and the laptop get an
    // entry in the rotation.
    std::vector<std::pair<std::string, std::string>> recipients;
    for (const auto* device : stored.active_devices()) recipients.emplace_back(device->device_id, device->pubkey_b64);
    const auto rotated = KeyRotation::rotate(joined[0], 1, recipients).value();
    const auto published = tamsel::identity::rotation::write_rotation(rotated.rotation);

    const auto received = tamsel::identity::rotation::read_rotation(base::byte_span(published)).value();
    // With no epoch stored yet, epoch 1 is accepted.
    ASSERT_TRUE(received.supersedes(std::nullopt));
    const auto segment_key = received.unwrap_for(laptop.id, laptop.seed).value();
    ASSERT_TRUE(segment_key);
    // A device without an entry gets a successful but empty result, not an error, so callers have
    // to check both.
    EXPECT_EQ(received.unwrap_for(tablet.id, tablet.seed).value(), std::nullopt);

    korvex::partition::format::PartitionSnapshot snapshot;
    snapshot.seq = 1;
    snapshot.device = {founder.id, "Founder", "desktop", "linux", now, now, std::nullopt};
    drusk::batch::ChangeBatch batch;
    batch.cursor = 9;
    // Sealed for epoch 1, the epoch of the rotation. The 2 is given again at each open.
    const auto catalogue =
        velk_terminal::fleet::envelope::seal_epoch(snapshot, 2, 1, rotated.segment_key.bytes).value();
    const velk_terminal::fleet::vault_codec::Stamp stamp{founder.id, 1};
    const auto vault =
        velk_terminal::fleet::vault_codec::seal_epoch(batch, stamp, 1, rotated.segment_key.bytes).value();

    // Uses the key the laptop unwrapped from the published rotation, not the one rotate returned,
    // so the whole way of the key is covered.
    EXPECT_EQ(velk_terminal::fleet::envelope::open(catalogue, 2, segment_key->bytes).value(), snapshot);
    EXPECT_EQ(velk_terminal::fleet::vault_codec::open(vault, segment_key->bytes).value(),
              (velk_terminal::fleet::vault_codec::Opened{batch, stamp}));
    // The tablet still holds the profile key, the only key it was ever given.
    const std::string refused = "decryption failed — wrong key or tampered payload";
    // Both codecs report a wrong key in the same words as damaged data, since authenticated
    // decryption cannot tell the two apart.
    EXPECT_EQ(velk_terminal::fleet::envelope::open(catalogue, 2, joined[1].profile_key()).error().message, refused);
    EXPECT_EQ(velk_terminal::fleet::vault_codec::open(vault, joined[1].profile_key()).error().message, refused);

    // A relay replaying what came before: the roster that still lists the
    // tablet as active, and a rotation no later than the stored epoch.
    const auto replayed = Roster::open(before_revoke, profile.profile_key());
    ASSERT_TRUE(replayed) << "it verifies: it was genuine once";
    // Decryption cannot catch a replay, so the caller has to compare with the stored roster before
    // accepting one.
    EXPECT_FALSE(replayed->supersedes(stored));
    // An equal epoch is refused as well, and the line below shows that epoch 0 is refused even
    // when nothing is stored.
    EXPECT_FALSE(received.supersedes(1));
    EXPECT_FALSE(KeyRotation::rotate(profile, 0, recipients)->rotation.supersedes(std::nullopt));

    // Python unwraps the laptop's entry from its seed and opens the catalogue.
    const auto& entry =
        *std::ranges::find(received.entries, laptop.id, &tamsel::identity::rotation::RotationEntry::device_id);
    // Salt and label come from the C++ constants, so the script has no copy of its own that could
    // fall out of step.
    const nlohmann::json request = {{"seed", base::to_hex(laptop.seed)}, {"epk", entry.epk_b64},
                                    {"wrapped", entry.wrapped_b64},      {"salt", keys::wrap_salt},
                                    {"label", keys::derivation_label},   {"envelope", catalogue}};
    // SHA-512 of the seed, cut to 32 bytes, is the X25519 scalar. Its exchange with epk goes
    // through HKDF-SHA256 to give the wrapping key, which opens the segment key, which opens the
    // catalogue. Both sealed values are laid out as a 12-byte nonce followed by ciphertext and
    // tag, with no associated data.
    const std::string script = R"(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
request = json.load(sys.stdin)
scalar = hashlib.sha512(bytes.fromhex(request["seed"])).digest()[:32]
shared = X25519PrivateKey.from_private_bytes(scalar).exchange(
    X25519PublicKey.from_public_bytes(base64.b64decode(request["epk"])))
wrap = HKDF(algorithm=hashes.SHA256(), length=32, salt=request["salt"].encode(),
            info=request["label"].encode()).derive(shared)
wrapped = base64.b64decode(request["wrapped"])
segment = ChaCha20Poly1305(wrap).decrypt(wrapped[:12], wrapped[12:], None)
sealed = base64.b64decode(json.loads(request["envelope"])["sealed_b64"])
sys.stdout.write(ChaCha20Poly1305(segment).decrypt(sealed[:12], sealed[12:], None).decode())
)";
    // Needs this interpreter with the cryptography package installed; without them the test fails
    // and is not skipped. The request, seed included, goes through stdin and not the argument
    // list.
    const auto ran =
        base::process::run({.program = "/usr/bin/python3", .args = {"-c", script}, .stdin_data = request.dump()});
    ASSERT_TRUE(ran) << ran.error().message;
    ASSERT_TRUE(ran->success()) << ran->stderr_data;
    // The decrypted bytes are exactly the encoded snapshot, so the envelope adds nothing inside
    // the encryption.
    EXPECT_EQ(ran->stdout_data, korvex::partition::format::encode(snapshot));
}

}  // namespace
