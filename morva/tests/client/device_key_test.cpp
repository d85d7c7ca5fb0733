/*
 * Holds the P-256 device key against outside references: the RFC 6979 vectors, OpenSSL's verifier
 * and key derivation, and the known points at the ends of the valid range. A key comes from
 * generate() or from_secret() and yields a 65-byte public point and a 64-byte signature, r
 * followed by s. The helpers turn those raw bytes into OpenSSL's own objects, so that OpenSSL
 * judges what the key has signed. Values are mostly compared as lower-case hex, which keeps
 * failures readable. Other tests cover refused secrets, repeatable signatures and what a
 * moved-from key still holds.
 */
#include "morva/client/device_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "morva/proto/keysign.hpp"

namespace {

using morva::client::device_key::DeviceKey;
using morva::client::device_key::Signature;
namespace v0 = morva::proto::v0;

// The order n of the P-256 group, and n / 2 rounded down: an s above it is
// the "high" one of the two values that verify.
constexpr std::string_view order_hex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
// n is odd, so s and n - s are never equal, and exactly one of the two lies above this value.
constexpr std::string_view half_order_hex = "7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8";

// Hex that does not parse is reported as a failure and comes back as an empty vector, so the
// caller never reads a missing value.
std::vector<std::uint8_t> bytes_of(std::string_view hex) {
    auto bytes = base::from_hex(hex);
    EXPECT_TRUE(bytes.has_value()) << hex;
    return bytes.value_or(std::vector<std::uint8_t>{});
}

// The span does not own the characters: `text` has to outlive it, as the literals and named
// strings used here do.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return base::byte_span(text);
}

// For secrets that are meant to be valid; a refusal is reported with the key's own error message.
DeviceKey key_from_hex(std::string_view secret_hex) {
    auto key = DeviceKey::from_secret(bytes_of(secret_hex));
    EXPECT_TRUE(key.has_value()) << (key ? "" : key.error().message);
    return std::move(key.value());
}

// s is the second half of the signature, 32 bytes with the most significant first, so the hex is
// 64 digits long with its leading zeros kept.
std::string s_hex(const Signature& signature) {
    return base::to_hex(std::span(signature).last<32>());
}

bool is_high_s(const Signature& signature) {
    return s_hex(signature) > half_order_hex;  // same-length lower-case hex orders as the numbers do
}

// A deleter type, so that a Pkey can be made from the bare pointer without naming the free
// function each time.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// For buffers OpenSSL has allocated itself, which must be released through OPENSSL_free. That is a
// macro, so it cannot be given to unique_ptr as a function pointer like the other free functions
// here.
struct OpensslFree {
    void operator()(unsigned char* bytes) const { OPENSSL_free(bytes); }
};

// OpenSSL's own P-256 public key from the 65 bytes, for its verifier.
Pkey openssl_public_key(std::span<const std::uint8_t> point) {
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    // "prime256v1" is OpenSSL's name for P-256, and the size 0 lets it measure the string. The
    // builder keeps only pointers to what is pushed until OSSL_PARAM_BLD_to_param copies it, so
    // `point` must stay valid until then.
    OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                  OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        // ADD_FAILURE records the failure and carries on, because a fatal assertion cannot be used
        // in a function that returns a value. The key returned is then null.
        ADD_FAILURE() << "OpenSSL refused the public key " << base::to_hex(point);
    }
    return Pkey(key);
}

// The standard ECDSA-SHA-256 check, with r || s turned into the DER form
// OpenSSL's verifier reads.
bool openssl_verifies(std::span<const std::uint8_t> point, std::span<const std::uint8_t> message,
                      const Signature& signature) {
    const Pkey key = openssl_public_key(point);
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> r_and_s(ECDSA_SIG_new(), ECDSA_SIG_free);
    // ECDSA_SIG_set0 takes ownership of both numbers, so they are freed with `r_and_s` and must
    // not be freed here as well.
    ECDSA_SIG_set0(r_and_s.get(), BN_bin2bn(signature.data(), 32, nullptr), BN_bin2bn(signature.data() + 32, 32, nullptr));
    // Starting from null makes i2d_ECDSA_SIG allocate the buffer itself; `der_owner` takes it over
    // straight after.
    unsigned char* der = nullptr;
    const int der_size = i2d_ECDSA_SIG(r_and_s.get(), &der);
    const std::unique_ptr<unsigned char, OpensslFree> der_owner(der);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The size is checked first, so a failed encoding never reaches the verifier. The comparison
    // with 1 matters: EVP_DigestVerify gives 0 for a signature that does not match but may give a
    // negative number for other errors, which would count as true.
    return der_size > 0 && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), der, static_cast<std::size_t>(der_size), message.data(), message.size()) ==
               1;
}

// RFC 6979 appendix A.2.5: P-256 with SHA-256 and the private key x below.
constexpr std::string_view rfc_secret = "c9a293c34be6be57c3a75dc1d94913f4a5d50efee38e74ddc832cdeb8799b990";
// An uncompressed point: the byte 04, then X and Y with 32 bytes each, 65 bytes or 130 hex digits
// in all.
constexpr std::string_view rfc_public =
    "04"
    "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";

// `k` is the nonce the signer has to arrive at by itself. It is never handed to the key and only
// serves to compute r a second time.
struct RfcVector {
    std::string_view message;
    std::string_view k;
    std::string_view r;
    std::string_view s;
};

// The s of "sample" is above n / 2 and that of "test" below it, so the vectors cover both halves.
constexpr RfcVector rfc_vectors[] = {
    {"sample", "a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60",
     "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
     "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
    {"test", "d16b6ae827f17175e040871a1c7ec3500192c4c92677336ec2537acaee0008e0",
     "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
     "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
};

// r is the X coordinate of k * G reduced mod n: ties the signature to the
// published nonce, not only to a nonce that happens to verify.
std::string r_of_nonce(std::string_view k_hex) {
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                             EC_GROUP_free);
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> k(nullptr, BN_free), x(BN_new(), BN_free);
    const auto k_bytes = bytes_of(k_hex);
    k.reset(BN_bin2bn(k_bytes.data(), static_cast<int>(k_bytes.size()), nullptr));
    // With the last point and factor null, EC_POINT_mul computes just k * G.
    EC_POINT_mul(group.get(), point.get(), k.get(), nullptr, nullptr, nullptr);
    EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), nullptr, nullptr);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
    // X is a number below the field prime p, which for P-256 is larger than n, so X can reach n or
    // more and has to be reduced.
    BN_nnmod(x.get(), x.get(), EC_GROUP_get0_order(group.get()), context.get());
    std::vector<std::uint8_t> r(32);
    // Pads on the left to 32 bytes. Without the padding an r with a leading zero byte would come
    // out short and not match the published hex.
    BN_bn2binpad(x.get(), r.data(), 32);
    return base::to_hex(r);
}

TEST(ClientDeviceKey, SignsThePublishedDeterministicVectors) {
    const DeviceKey key = key_from_hex(rfc_secret);
    EXPECT_EQ(base::to_hex(key.public_key()), rfc_public);
    for (const RfcVector& vector : rfc_vectors) {
        SCOPED_TRACE(std::string(vector.message));
        const Signature signature = key.sign(text_bytes(vector.message));
        // Only a signer that derives its nonce as the RFC does can match this. A random nonce
        // would give a signature that verifies but differs.
        EXPECT_EQ(base::to_hex(signature), std::string(vector.r) + std::string(vector.s));
        EXPECT_EQ(r_of_nonce(vector.k), vector.r);
        EXPECT_TRUE(openssl_verifies(key.public_key(), text_bytes(vector.message), signature));
    }
}

// The published "sample" signature has the high s; the service checks the
// signature exactly as made, so it must come back as is, not as n - s.
TEST(ClientDeviceKey, KeepsHighSAsComputed) {
    const DeviceKey published = key_from_hex(rfc_secret);
    const Signature sample = published.sign(text_bytes("sample"));
    EXPECT_TRUE(is_high_s(sample)) << s_hex(sample);

    // About half of all signatures have the high s; a normalising signer
    // would never give one.
    const DeviceKey key = DeviceKey::generate();
    bool found_high = false;
    // Stops at the first high s. With about an even chance each time, 64 low ones in a row would
    // come up about once in 2^64 runs, so a failure here means the signer normalises.
    for (int i = 0; i < 64 && !found_high; ++i) {
        const std::string message = "message " + std::to_string(i);
        const Signature signature = key.sign(text_bytes(message));
        EXPECT_TRUE(openssl_verifies(key.public_key(), text_bytes(message), signature)) << message;
        found_high = is_high_s(signature);
    }
    EXPECT_TRUE(found_high);
}

TEST(ClientDeviceKey, OpenSslVerifiesSignaturesOfGeneratedKeys) {
    // The edge cases are an empty message, a single zero byte, bytes that are not valid UTF-8, and
    // a message many hash blocks long.
    std::vector<std::vector<std::uint8_t>> messages = {{}, {0x00}, {0xff, 0xfe}, std::vector<std::uint8_t>(10'000, 0x5a)};
    for (int i = 0; i < 24; ++i) {
        const std::string text = "sign-in " + std::to_string(i);
        messages.emplace_back(text.begin(), text.end());
    }
    for (int round = 0; round < 4; ++round) {
        const DeviceKey key = DeviceKey::generate();
        const std::vector<std::uint8_t> challenge(32, static_cast<std::uint8_t>(round));
        auto signed_messages = messages;
        // These bytes include the key's own public point, so they are built anew in each round and
        // added to a copy of the common list. That makes 29 messages per key.
        signed_messages.push_back(morva::proto::keysign::key_sign_in_bytes(challenge, 1, key.public_key()));
        for (const auto& message : signed_messages) {
            const Signature signature = key.sign(message);
            EXPECT_TRUE(openssl_verifies(key.public_key(), message, signature)) << base::to_hex(message);
            auto altered = message;
            // One extra zero byte must be enough to break the signature, which also shows that the
            // verifier does not accept just anything. The empty message becomes {0x00} here.
            altered.push_back(0x00);
            EXPECT_FALSE(openssl_verifies(key.public_key(), altered, signature)) << base::to_hex(message);
        }
    }
}

// Valid secrets are the numbers from 1 to n - 1, written in exactly 32 bytes. The two messages
// tell the length check from the range check: 33 bytes holding 1 are a valid number and are still
// refused for their length.
TEST(ClientDeviceKey, FromSecretRefusesWhatIsNotAScalar) {
    const std::string n(order_hex);
    struct Case {
        std::string name;
        std::vector<std::uint8_t> secret;
        std::string error;
    };
    const Case cases[] = {
        {"empty", {}, "a P-256 private key is 32 bytes"},
        {"31 bytes", std::vector<std::uint8_t>(31, 0x01), "a P-256 private key is 32 bytes"},
        {"33 bytes", std::vector<std::uint8_t>(33, 0x01), "a P-256 private key is 32 bytes"},
        {"33 bytes holding 1", bytes_of("00" "0000000000000000000000000000000000000000000000000000000000000001"),
         "a P-256 private key is 32 bytes"},
        {"zero", std::vector<std::uint8_t>(32, 0x00), "not a P-256 private key"},
        {"the order n", bytes_of(n), "not a P-256 private key"},
        {"n + 1", bytes_of("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552"),
         "not a P-256 private key"},
        {"all ones", std::vector<std::uint8_t>(32, 0xff), "not a P-256 private key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = DeviceKey::from_secret(c.secret);
        // Fatal, because there is no error to read below if the secret was accepted.
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().kind, base::ErrorKind::invalid_input);
        EXPECT_EQ(key.error().message, c.error);
    }
}

// The ends of the valid range: 1 gives the generator G, n - 1 gives -G
// (the same X, Y mirrored to p - Y).
TEST(ClientDeviceKey, FromSecretAcceptsOneAndOrderMinusOne) {
    const std::string g_x = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
    struct Case {
        std::string_view secret;
        std::string public_key;
    };
    // Only Y differs between the two points, and the two values add up to p. The last bytes show
    // it: f5 + 0a = ff, the last byte of p.
    const Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000001",
         "04" + g_x + "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"},
        {"ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550",
         "04" + g_x + "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.secret));
        const DeviceKey key = key_from_hex(c.secret);
        EXPECT_EQ(base::to_hex(key.public_key()), c.public_key);
        // Signing has to work at both ends too, not just the derivation of the point.
        const Signature signature = key.sign(text_bytes("edge"));
        EXPECT_TRUE(openssl_verifies(key.public_key(), text_bytes("edge"), signature));
    }
}

// OpenSSL's own key generation gives a secret and its point; ours must
// derive the same point from the same secret.
TEST(ClientDeviceKey, PublicKeyMatchesOpenSslDerivation) {
    for (int i = 0; i < 16; ++i) {
        const Pkey made(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        ASSERT_NE(made, nullptr);
        // Left null so that OpenSSL allocates the number; the test then owns it and has to free
        // it.
        BIGNUM* secret_number = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(made.get(), OSSL_PKEY_PARAM_PRIV_KEY, &secret_number), 1);
        std::vector<std::uint8_t> secret(32);
        // About one secret in 256 starts with a zero byte. Padding keeps it at 32 bytes, since
        // from_secret refuses any other length.
        BN_bn2binpad(secret_number, secret.data(), 32);
        BN_clear_free(secret_number);
        std::vector<std::uint8_t> point(65);
        std::size_t point_size = 0;
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(made.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                                  point.size(), &point_size),
                  1);
        // The comparison is with the uncompressed form; a compressed point would have 33 bytes.
        ASSERT_EQ(point_size, 65u);

        const auto key = DeviceKey::from_secret(secret);
        ASSERT_TRUE(key.has_value()) << key.error().message;
        EXPECT_EQ(base::to_hex(key->public_key()), base::to_hex(point));
    }
}

TEST(ClientDeviceKey, GeneratedKeysAreDistinctUncompressedPoints) {
    std::set<std::string> points;
    for (int i = 0; i < 16; ++i) {
        const DeviceKey key = DeviceKey::generate();
        EXPECT_EQ(key.public_key().size(), 65u);
        EXPECT_EQ(key.public_key()[0], 0x04);
        points.insert(base::to_hex(key.public_key()));
    }
    // The set drops duplicates, so 16 entries mean that no two keys share a point.
    EXPECT_EQ(points.size(), 16u);
}

// The nonce comes from the secret and the message, not from a random source, so repeating both
// repeats the signature byte for byte. A key rebuilt from the same secret must agree, while
// another message or another key must not.
TEST(ClientDeviceKey, SameKeyAndMessageGiveTheSameSignature) {
    const DeviceKey key = DeviceKey::generate();
    const auto again = DeviceKey::from_secret(key.secret());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->public_key(), key.public_key());

    const Signature first = key.sign(text_bytes("hello"));
    EXPECT_EQ(key.sign(text_bytes("hello")), first);
    EXPECT_EQ(again->sign(text_bytes("hello")), first);
    EXPECT_NE(key.sign(text_bytes("hello!")), first);
    EXPECT_NE(DeviceKey::generate().sign(text_bytes("hello")), first);
}

// Kind, name and platform are the caller's; the algorithm and the public point come from the key
// itself.
TEST(ClientDeviceKey, DeviceCarriesKindNamePlatformAndThePoint) {
    const DeviceKey key = key_from_hex(rfc_secret);
    const v0::DeviceInfo info = key.device(v0::DeviceKind::DEVICE_KIND_DESKTOP, "studio", "linux");
    EXPECT_EQ(info.kind, v0::DeviceKind::DEVICE_KIND_DESKTOP);
    EXPECT_EQ(info.name, "studio");
    EXPECT_EQ(info.platform, "linux");
    EXPECT_EQ(info.key_alg, v0::KeyAlg::KEY_ALG_P256);
    EXPECT_EQ(base::to_hex(info.public_key), rfc_public);
}

TEST(ClientDeviceKey, DebugFormAndMovesDoNotLeakTheSecret) {
    DeviceKey key = key_from_hex(rfc_secret);
    // "c9afa9" is how the secret begins in hex, so finding it would mean the debug form prints the
    // secret.
    EXPECT_EQ(key.debug_form().find("c9afa9"), std::string::npos);
    // Skips the leading 04, which all uncompressed points share, and looks for the first four
    // bytes of X, here "60fed4ba".
    EXPECT_EQ(key.debug_form().find(base::to_hex(key.public_key()).substr(2, 8)), std::string::npos);

    const Signature before = key.sign(text_bytes("sample"));
    // The moved-to key must sign exactly as before, and the source must be left with nothing but
    // zeros in its secret.
    DeviceKey moved = std::move(key);
    EXPECT_EQ(moved.sign(text_bytes("sample")), before);
    // NOLINTNEXTLINE(bugprone-use-after-move): the wipe is what is checked
    EXPECT_TRUE(std::ranges::all_of(key.secret(), [](std::uint8_t b) { return b == 0; }));

    // Starts out with a key of its own, so the move assignment has to replace an existing secret
    // and point, not just fill an empty object.
    DeviceKey assigned = DeviceKey::generate();
    assigned = std::move(moved);
    EXPECT_EQ(base::to_hex(assigned.public_key()), rfc_public);
    // NOLINTNEXTLINE(bugprone-use-after-move): as above
    EXPECT_TRUE(std::ranges::all_of(moved.secret(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
