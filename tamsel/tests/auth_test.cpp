// The device key and the text a request signature covers.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "tamsel/auth.hpp"
#include "velk_testing/support.hpp"

namespace {

using tamsel::auth::DeviceKey;
using tamsel::auth::signing_message;
using velk_testing::ok;

// The message is the path, the lowercase hex SHA-256 of the body and the decimal second, joined by
// newlines with none at the end. An empty body is hashed too, so the first row carries the digest
// of zero bytes and not a blank line.
TEST(SigningMessageTest, PathDigestAndSecondOnThreeLines) {
    struct Case {
        std::string path;
        std::string body;
        std::int64_t ts;
        std::string message;
    };
    for (const auto& [path, body, ts, message] : std::vector<Case>{
             {"/v1/p/wait", "", 1700000000,
              "/v1/p/wait\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n1700000000"},
             {"/v1/p/channels/roster/segments", "abc", 0,
              "/v1/p/channels/roster/segments\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n0"},
             {"/x", "abc", -42, "/x\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n-42"},
         })
        EXPECT_EQ(signing_message(path, body, ts), message);
}

TEST(DeviceKeyTest, RebuildsTheRfcKeyAndSignsDeterministically) {
    // RFC 8032 section 7.1, test 1.
    const auto seed = ok(base::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    const auto key = ok(DeviceKey::from_bytes("dev", seed));
    EXPECT_EQ(base::to_hex(key.public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // 32 key bytes take 44 characters of padded Base64, and the 64 signature bytes below take 88.
    EXPECT_EQ(key.pubkey_b64().size(), 44u);
    const std::string sig = key.sign("/v1/p/wait", "", 5);
    EXPECT_EQ(sig.size(), 88u);
    // Ed25519 signing is deterministic, so equal inputs must give equal text, while moving the
    // second from 5 to 6 must change it.
    EXPECT_EQ(sig, key.sign("/v1/p/wait", "", 5));
    EXPECT_NE(sig, key.sign("/v1/p/wait", "", 6));
    EXPECT_TRUE(tamsel::auth::verify(key.public_key(), sig, "/v1/p/wait", "", 5));
    EXPECT_FALSE(tamsel::auth::verify(key.public_key(), sig, "/v1/p/wait", "x", 5));
    // Text that does not decode counts as a failed check, not as an error the caller must handle.
    EXPECT_FALSE(tamsel::auth::verify(key.public_key(), "not base64", "/v1/p/wait", "", 5));

    const auto again = ok(DeviceKey::from_bytes("dev", key.secret()));
    EXPECT_EQ(again.pubkey_b64(), key.pubkey_b64());
    // The same name gives two different keys, so the key does not come from the name.
    EXPECT_NE(DeviceKey::generate("a").pubkey_b64(), DeviceKey::generate("a").pubkey_b64());
}

TEST(DeviceKeyTest, ASecretOfAnotherLengthIsRefused) {
    for (const std::size_t size : {0u, 31u, 33u, 64u}) {
        // 31 and 33 sit on either side of the accepted length, which rules out silent padding or
        // cutting.
        const auto key = DeviceKey::from_bytes("dev", std::vector<std::uint8_t>(size, 1));
        ASSERT_FALSE(key) << size;
        EXPECT_EQ(key.error().message, "device key secret must be 32 bytes");
    }
}

}  // namespace
