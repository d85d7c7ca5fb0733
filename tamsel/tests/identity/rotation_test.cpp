// Key rotation: who gets the new segment key, which changes break the
// signature, which refusals rotate and unwrap_for give, which rotation may
// replace the current key, and Python's cryptography unwrapping an entry.

#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/process.hpp"
#include "base/uuid.hpp"
#include "tamsel/identity/keys.hpp"
#include "tamsel/identity/rotation.hpp"
#include "velk_testing/fleet_device.hpp"

namespace {

using namespace tamsel::identity;
using rotation::KeyRotation;

using Device = velk_testing::FleetDevice;

// Each test gets a new root identity and three devices. A device's recipient() gives rotate its id
// and public key, while its seed stays with the test for unwrapping.
class RotationTest : public testing::Test {
protected:
    const keys::ProfileIdentity identity = keys::ProfileIdentity::mint();
    const Device a{"a"}, b{"b"}, c{"c"};
};

TEST_F(RotationTest, EveryRecipientUnwrapsTheNewKeyAndNobodyElse) {
    const auto rotated = KeyRotation::rotate(identity, 3, {a.recipient(), b.recipient()});
    ASSERT_TRUE(rotated) << rotated.error().message;
    const auto& r = rotated->rotation;
    EXPECT_EQ(r.epoch, 3u);
    EXPECT_EQ(r.profile_id, identity.profile_id());
    ASSERT_EQ(r.entries.size(), 2u);
    // 32 bytes of ephemeral public key come to 44 base64 characters. The wrapped key is 12 bytes
    // of nonce, 32 of key and 16 of tag, 60 bytes in all, which makes 80 characters.
    EXPECT_EQ(r.entries[0].epk_b64.size(), 44u);
    EXPECT_EQ(r.entries[0].wrapped_b64.size(), 80u);
    EXPECT_TRUE(r.verify());
    // Unwrapping has two layers, each asserted before it is opened: the result says whether the
    // rotation could be used, and the optional inside says whether the device has an entry.
    for (const auto* device : {&a, &b}) {
        const auto key = r.unwrap_for(device->id, device->seed);
        ASSERT_TRUE(key) << key.error().message;
        ASSERT_TRUE(key->has_value()) << device->id;
        EXPECT_EQ((*key)->bytes, rotated->segment_key.bytes);
    }
    // Having no entry is a success holding nothing, not an error, so a caller must look at the
    // optional to learn that a device was left out.
    EXPECT_EQ(r.unwrap_for(c.id, c.seed).value(), std::nullopt);
    EXPECT_EQ(rotation::read_rotation(base::byte_span(rotation::write_rotation(r))).value(), r);

    // The same identity, epoch and recipients still give a new segment key and a new ephemeral
    // key, so neither is derived from the inputs alone.
    const auto again = KeyRotation::rotate(identity, 3, {a.recipient(), b.recipient()}).value();
    EXPECT_NE(again.segment_key.bytes, rotated->segment_key.bytes);
    EXPECT_NE(again.rotation.entries[0].epk_b64, r.entries[0].epk_b64);

    // An empty recipient list is allowed and still signed. The new key then reaches no device
    // through the rotation.
    const auto empty = KeyRotation::rotate(identity, 4, {}).value();
    EXPECT_TRUE(empty.rotation.verify());
    EXPECT_EQ(empty.rotation.unwrap_for(a.id, a.seed).value(), std::nullopt);
}

TEST_F(RotationTest, ADeviceListedTwiceIsServedByItsFirstEntry) {
    // The second entry under a's id is sealed for b's key, so a opens only the first.
    const auto rotated = KeyRotation::rotate(identity, 1, {a.recipient(), {a.id, b.pubkey_b64}}).value();
    // Repeated ids are neither merged nor refused; both entries are kept and signed.
    ASSERT_EQ(rotated.rotation.entries.size(), 2u);
    EXPECT_EQ(rotated.rotation.unwrap_for(a.id, a.seed).value()->bytes, rotated.segment_key.bytes);
    // The seed of b would open the second entry, but the lookup goes by id and stops at the first
    // match. It reports that failure and does not try the next entry.
    const auto wrong_seed = rotated.rotation.unwrap_for(a.id, b.seed);
    ASSERT_FALSE(wrong_seed);
    EXPECT_EQ(wrong_seed.error().message, "unwrap rotation entry: decryption failed — wrong key or tampered payload");
}

// The changes to single entries touch only b's, and the others still leave an entry for a. The
// unwrap check at the end of the loop depends on that: without an entry for a, a refusal would say
// less.
TEST_F(RotationTest, EverySignedFieldAndTheEntryOrderBreakTheSignature) {
    const auto rotated = KeyRotation::rotate(identity, 3, {a.recipient(), b.recipient()}).value();
    const auto other = keys::ProfileIdentity::mint();
    // Made for the same epoch and also for a, so that swapping its parts in below leaves no
    // difference in epoch or recipient to trip over.
    const auto foreign = KeyRotation::rotate(other, 3, {a.recipient()}).value().rotation;
    const std::string bad_signature = "rotation signature: root signature verification failed";
    struct Case {
        std::string what;
        std::function<void(KeyRotation&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"epoch", [](KeyRotation& r) { r.epoch = 4; }, bad_signature},
        {"device id", [](KeyRotation& r) { r.entries[1].device_id = "c"; }, bad_signature},
        {"ephemeral key", [](KeyRotation& r) { r.entries[1].epk_b64 = r.entries[0].epk_b64; }, bad_signature},
        {"wrapped key", [](KeyRotation& r) { r.entries[1].wrapped_b64 = r.entries[0].wrapped_b64; }, bad_signature},
        {"order", [](KeyRotation& r) { std::swap(r.entries[0], r.entries[1]); }, bad_signature},
        {"dropped entry", [](KeyRotation& r) { r.entries.pop_back(); }, bad_signature},
        {"short signature", [](KeyRotation& r) { r.sig_b64 = "AAAA"; },
         "rotation signature: signature must be 64 bytes"},
        {"signature base64", [](KeyRotation& r) { r.sig_b64 = "QR=="; }, "base64: "},
        {"another profile's key and signature",
         [&](KeyRotation& r) {
             // Key, entries and signature are moved over together and belong to each other, while
             // the profile id stays behind. The refusal must come from comparing that id with the
             // root key.
             r.root_pubkey_b64 = foreign.root_pubkey_b64;
             r.entries = foreign.entries;
             r.sig_b64 = foreign.sig_b64;
         },
         "rotation root key does not match the profile id"},
        {"root key length", [](KeyRotation& r) { r.root_pubkey_b64 = "AAAA"; }, "root pubkey must be 32 bytes"},
        {"root key base64", [](KeyRotation& r) { r.root_pubkey_b64.pop_back(); }, "base64: "},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        auto changed = rotated.rotation;
        test.change(changed);
        const auto verified = changed.verify();
        ASSERT_FALSE(verified);
        EXPECT_TRUE(verified.error().message.starts_with(test.message)) << verified.error().message;
        // unwrap_for has to verify before it looks at any entry, and it passes on the message from
        // verify unchanged. If it went straight to the entry, most of these cases would still
        // yield a key.
        const auto unwrapped = changed.unwrap_for(a.id, a.seed);
        ASSERT_FALSE(unwrapped) << "a's own entry is untouched, yet the rotation is not to be trusted";
        EXPECT_EQ(unwrapped.error().message, verified.error().message);
    }
}

TEST_F(RotationTest, RefusesRecipientKeysThatAreNotEd25519PublicKeys) {
    struct Case {
        std::string what, pubkey_b64, message;
    };
    // The keys fail at different stages. The first two decode but have the wrong length, the third
    // has 32 bytes that are not a curve point, and the last two are not standard padded base64:
    // one lacks its final =, the other starts with _, which only the URL-safe alphabet has.
    const Case cases[] = {
        {"31 bytes", base::to_base64(std::vector<std::uint8_t>(31, 9)), "pubkey must be 32 bytes"},
        {"33 bytes", base::to_base64(std::vector<std::uint8_t>(33, 9)), "pubkey must be 32 bytes"},
        {"off the curve", base::to_base64(std::vector<std::uint8_t>(32, 0xff)), "ed25519 pubkey: "},
        {"missing padding", a.pubkey_b64.substr(0, 43), "base64: "},
        {"url-safe alphabet", "_" + a.pubkey_b64.substr(1), "base64: "},
    };
    for (const auto& test : cases) {
        // A valid recipient comes first, so this also shows that one bad key fails the whole
        // rotation and does not merely drop that device.
        const auto rotated = KeyRotation::rotate(identity, 1, {b.recipient(), {"x", test.pubkey_b64}});
        ASSERT_FALSE(rotated) << test.what;
        EXPECT_TRUE(rotated.error().message.starts_with(test.message)) << test.what << ": " << rotated.error().message;
    }
}

TEST_F(RotationTest, OnlyALaterEpochReplacesTheCurrentKey) {
    // Builds a properly signed rotation for the given epoch, so that the epoch is what decides
    // each answer below.
    const auto at = [&](std::uint64_t epoch) {
        return KeyRotation::rotate(identity, epoch, {a.recipient()}).value().rotation;
    };
    // nullopt stands for having no rotation yet. Any epoch from 1 up may then take over, but 0 may
    // not, so the missing value cannot be treated as just a number below zero.
    EXPECT_TRUE(at(1).supersedes(std::nullopt));
    EXPECT_FALSE(at(0).supersedes(std::nullopt)) << "epoch 0 is the profile key itself";
    EXPECT_TRUE(at(3).supersedes(2));
    EXPECT_FALSE(at(2).supersedes(2)) << "the same epoch again";
    EXPECT_FALSE(at(1).supersedes(2)) << "a replayed older rotation";
}

// Python's cryptography converts the device seed, agrees with the entry's
// ephemeral key and opens the wrapped key, sharing no code with ours.
TEST_F(RotationTest, PythonUnwrapsAnEntryFromTheDeviceSeed) {
    const auto rotated = KeyRotation::rotate(identity, 2, {a.recipient(), b.recipient()}).value();
    const auto& entry = rotated.rotation.entries[1];
    // The salt and label come from the C++ constants, so the script follows them if they change.
    // This test therefore checks how they are used, not what their values are.
    const nlohmann::json request = {{"seed", base::to_hex(b.seed)},
                                    {"epk", entry.epk_b64},
                                    {"wrapped", entry.wrapped_b64},
                                    {"salt", keys::wrap_salt},
                                    {"label", keys::derivation_label}};
    // The private scalar is the first half of the seed's SHA-512 hash, clamped as X25519 expects:
    // the lowest three bits and the top bit cleared, the second highest set. HKDF turns the shared
    // secret into the 32-byte cipher key. The first 12 bytes of the wrapped text are the nonce,
    // and no associated data is used, so adding any on the C++ side would make the decryption here
    // fail.
    const std::string script = R"(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
request = json.load(sys.stdin)
scalar = bytearray(hashlib.sha512(bytes.fromhex(request["seed"])).digest()[:32])
scalar[0] &= 248
scalar[31] &= 127
scalar[31] |= 64
shared = X25519PrivateKey.from_private_bytes(bytes(scalar)).exchange(
    X25519PublicKey.from_public_bytes(base64.b64decode(request["epk"])))
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=request["salt"].encode(),
           info=request["label"].encode()).derive(shared)
wrapped = base64.b64decode(request["wrapped"])
print(ChaCha20Poly1305(key).decrypt(wrapped[:12], wrapped[12:], None).hex())
)";
    // Needs Python at this path with the cryptography package installed; without them the test
    // fails and is not skipped.
    const auto ran =
        base::process::run({.program = "/usr/bin/python3", .args = {"-c", script}, .stdin_data = request.dump()});
    ASSERT_TRUE(ran) << ran.error().message;
    // A started process can still fail. Python exits with an error if an import or the decryption
    // raises, and its traceback is then shown from stderr.
    ASSERT_TRUE(ran->success()) << ran->stderr_data;
    // The line break comes from Python's print.
    EXPECT_EQ(ran->stdout_data, base::to_hex(rotated.segment_key.bytes) + "\n");
}

}  // namespace
