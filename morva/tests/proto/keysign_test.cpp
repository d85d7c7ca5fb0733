/*
 * Checks the byte string a device signs to sign in with a key, which key_sign_in_bytes builds from
 * a label, a challenge, an algorithm number and a public key. One test pins the whole output as
 * hex, one checks each part's place at realistic sizes, and one passes empty parts. The parts
 * carry no lengths or separators, so their order and offsets are the whole format.
 */
#include "morva/proto/keysign.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace {

using morva::proto::keysign::key_sign_in_bytes;

// Neighbouring bytes differ, so a part that is shifted or cut fails the compare. The cast wraps
// past 255; 65 bytes from 0x80 end at 0xC0.
std::vector<std::uint8_t> counting_bytes(std::size_t size, std::uint8_t first) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

// The exact bytes the service verifies; the label in them is shared with it.
TEST(ProtoKeysign, WritesLabelChallengeAlgorithmAndKeyBackToBack) {
    const std::vector<std::uint8_t> challenge = {0xaa, 0xbb};
    const std::vector<std::uint8_t> key = {0x04};
    EXPECT_EQ(base::to_hex(key_sign_in_bytes(challenge, 7, key)),
              "6d6f7276612e7630206b6579207369676e2d696e"  // "morva.v0 key sign-in"
              "aabb"
              "07"
              "04");
}

TEST(ProtoKeysign, P256SignInIs118BytesInOneAllocation) {
    const auto challenge = counting_bytes(32, 0x10);
    const auto key = counting_bytes(65, 0x80);
    const auto bytes = key_sign_in_bytes(challenge, 1, key);
    // 20 label bytes + 32 challenge + 1 algorithm + 65 key = 118; the offsets 20, 52 and 53 below
    // follow from these sizes.
    ASSERT_EQ(bytes.size(), 118u);
    // Spare capacity would mean the vector grew while being filled instead of being sized once.
    EXPECT_EQ(bytes.capacity(), bytes.size());
    const auto label = base::byte_span(morva::proto::keysign::label);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 20, label.begin(), label.end()));
    EXPECT_TRUE(std::equal(bytes.begin() + 20, bytes.begin() + 52, challenge.begin(), challenge.end()));
    EXPECT_EQ(bytes[52], 1);
    EXPECT_TRUE(std::equal(bytes.begin() + 53, bytes.end(), key.begin(), key.end()));
}

TEST(ProtoKeysign, EmptyChallengeAndKeyLeaveLabelAndAlgorithm) {
    const auto bytes = key_sign_in_bytes({}, 1, {});
    ASSERT_EQ(bytes.size(), 21u);
    EXPECT_EQ(bytes.capacity(), bytes.size());
    // The last byte is the algorithm, so dropping it leaves the label alone.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end() - 1), morva::proto::keysign::label);
    EXPECT_EQ(bytes.back(), 1);
}

}  // namespace
