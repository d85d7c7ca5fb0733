/*
 * Checks key handling and peer id encoding with freshly generated or fixed Ed25519 keys and no
 * network. An id is derived from a public key, written as bytes or Base58 text, and read back, and
 * both forms are compared with known values. Texts and signatures that do not fit are expected to
 * be refused through a false or empty result.
 */
#include "ovro/network/identity.hpp"

#include <gtest/gtest.h>

namespace ovro::network {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(PeerIdentity, KeypairFromSecretBytesWipesTheCallersCopyAndIsDeterministic) {
    std::array<std::uint8_t, 32> first{};
    first.fill(7);
    // Copied before the first call, because that call zeroes the array it is given.
    auto second = first;
    const auto a = keypair_from_secret_bytes(first);
    const auto b = keypair_from_secret_bytes(second);
    EXPECT_EQ(first, (std::array<std::uint8_t, 32>{}));
    EXPECT_EQ(peer_id_from_keypair(a), peer_id_from_keypair(b));
    EXPECT_NE(peer_id_from_keypair(Keypair::generate()), peer_id_from_keypair(Keypair::generate()));
}

TEST(PeerIdentity, PeerIdIsTheIdentityMultihashOfTheEncodedKeyAndReadsBack) {
    const auto keypair = Keypair::generate();
    const auto id = PeerId::from_public_key(keypair.public_key());
    const auto bytes = id.to_bytes();
    ASSERT_EQ(bytes.size(), 38u);
    // The 38 bytes are 2 of multihash header, 4 of key header and the 32-byte key. 0x00 is the
    // identity hash, 0x24 says 36 bytes follow, 08 01 is the Ed25519 key type and 12 20 announces
    // 32 key bytes.
    EXPECT_EQ(std::vector(bytes.begin(), bytes.begin() + 6),
              (std::vector<std::uint8_t>{0x00, 0x24, 0x08, 0x01, 0x12, 0x20}));
    const auto text = id.to_text();
    EXPECT_EQ(text.substr(0, 8), "12D3KooW");
    auto back = PeerId::from_text(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, id);
}

TEST(PeerIdentity, SignaturesVerifyOnlyForTheirKeyAndMessage) {
    const auto keypair = Keypair::generate();
    const auto message = bytes_of("static key");
    const auto signature = keypair.sign(message);
    EXPECT_TRUE(verify_signature(keypair.public_key(), message, signature));
    EXPECT_FALSE(verify_signature(Keypair::generate().public_key(), message, signature));
    EXPECT_FALSE(verify_signature(keypair.public_key(), bytes_of("other key"), signature));
    // One byte short of a 64-byte signature, so the length alone must fail it.
    EXPECT_FALSE(verify_signature(keypair.public_key(), message, std::span(signature).first(63)));
}

TEST(PeerIdentity, Base58MatchesKnownEncodings) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    // Each leading zero byte becomes one "1". For ff ff, 65535 = 19*58*58 + 27*58 + 53, and digits
    // 19, 27 and 53 are L, U and v.
    const std::vector<Case> cases = {
        {{}, ""},
        {{0}, "1"},
        {{0, 0, 0x28, 0x7f, 0xb4, 0xcd}, "11233QC4"},
        {bytes_of("Hello World!"), "2NEpo7TZRRrLZSi2U"},
        {{0xff, 0xff}, "LUv"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_base58(c.bytes), c.text);
        auto back = from_base58(c.text);
        ASSERT_TRUE(back.has_value()) << c.text;
        EXPECT_EQ(*back, c.bytes) << c.text;
    }
}

TEST(PeerIdentity, PeerIdTextsThatAreNotOursAreRefused) {
    const auto good = PeerId::from_public_key(Keypair::generate().public_key()).to_text();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"not base58", "12D3KooW0OIl"},
        {"truncated", good.substr(0, good.size() - 2)},
        {"one character more", good + "1"},
        {"sha256 multihash (an RSA-style id)", "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
        {"far too long", std::string(500, 'z')},
    };
    for (const auto& [what, text] : cases) EXPECT_FALSE(PeerId::from_text(text).has_value()) << what;
}

}  // namespace
}  // namespace ovro::network
