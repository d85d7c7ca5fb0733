// The profile identity, offers, escrow and sealing: published vectors, the
// refusals and their messages, and Debian's python3-mnemonic and
// python3-cryptography as an independent reader of what we seal.

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/process.hpp"
#include "base/uuid.hpp"
#include "tamsel/identity/keys.hpp"

namespace {

using namespace tamsel::identity::keys;
using testing::HasSubstr;
using testing::StartsWith;

std::vector<std::uint8_t> unhex(std::string_view text) { return base::from_hex(text).value(); }

std::array<std::uint8_t, key_size> random_key() {
    std::array<std::uint8_t, key_size> key{};
    base::random_bytes(key);
    return key;
}

// Puts the 32-byte seed first and fills the rest of the secret with a constant. The published keys
// and signatures still come out, so signing depends on the first half alone.
std::vector<std::uint8_t> secret_from_seed(std::string_view seed_hex) {
    auto secret = unhex(seed_hex);
    secret.resize(secret_size, 0x5a);
    return secret;
}

TEST(ProfileIdentityTest, SignsAsRfc8032AndTakesItsIdFromThePublicKey) {
    struct Case {
        std::string_view seed, public_key, message, signature;
    };
    const Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
         "e24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
         "aeeb00d291612bb0c00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed);
        // "as given" is no real profile id, yet it is accepted and returned unchanged:
        // from_secret_bytes takes the caller's word for the id and does not compare it with the
        // key.
        auto identity = ProfileIdentity::from_secret_bytes("as given", secret_from_seed(c.seed));
        ASSERT_TRUE(identity) << identity.error().message;
        EXPECT_EQ(base::to_hex(identity->root_public_key()), c.public_key);
        EXPECT_EQ(base::to_hex(identity->sign(unhex(c.message))), c.signature);
        EXPECT_EQ(identity->profile_id(), "as given");
        // The id is the first 32 hex digits of the public key, that is its first 16 bytes.
        EXPECT_EQ(profile_id_of(identity->root_public_key()), c.public_key.substr(0, 32));
    }
}

TEST(ProfileIdentityTest, MintedIdentitiesDifferAndSurviveTheirSecretForm) {
    const auto first = ProfileIdentity::mint();
    const auto second = ProfileIdentity::mint();
    for (const auto* identity : {&first, &second}) {
        EXPECT_EQ(identity->profile_id().size(), 32u);
        EXPECT_TRUE(std::ranges::all_of(identity->profile_id(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) << identity->profile_id();
        // Minting derives the id from the new public key, unlike from_secret_bytes, so here the
        // two must agree.
        EXPECT_EQ(identity->profile_id(), profile_id_of(identity->root_public_key()));
    }
    EXPECT_NE(first.profile_id(), second.profile_id());
    // The profile key is compared apart from the id, because the id reflects the signing key
    // alone.
    EXPECT_FALSE(std::ranges::equal(first.profile_key(), second.profile_key()));
    EXPECT_FALSE(std::ranges::equal(first.to_secret_bytes().bytes, second.to_secret_bytes().bytes));

    const auto again = ProfileIdentity::from_secret_bytes(first.profile_id(), first.to_secret_bytes().bytes);
    ASSERT_TRUE(again);
    const auto message = base::byte_span("roster entry");
    // Signatures are deterministic, so equal ones show that the same signing key came back. The
    // profile key is checked next, as the secret form has to carry both.
    EXPECT_EQ(again->sign(message), first.sign(message));
    EXPECT_TRUE(std::ranges::equal(again->profile_key(), first.profile_key()));
    EXPECT_EQ(again->root_public_key(), first.root_public_key());
}

TEST(ProfileIdentityTest, RefusesASecretThatIsNot64Bytes) {
    // 63 and 65 test the edges, and 32 is a bare seed without the second half. The id is well
    // formed, so the length is the only possible objection.
    for (std::size_t size : {0u, 32u, 63u, 65u, 128u}) {
        const std::vector<std::uint8_t> secret(size, 1);
        auto identity = ProfileIdentity::from_secret_bytes("00112233445566778899aabbccddeeff", secret);
        ASSERT_FALSE(identity) << size;
        EXPECT_EQ(identity.error().message, "profile secret must be 64 bytes");
    }
}

TEST(HkdfTest, MatchesRfc5869CaseOne) {
    // The arguments are salt, key material, info and output length. Asking for 42 bytes needs two
    // SHA-256 blocks, with 10 bytes taken from the second, so the chaining between blocks is
    // tested too.
    const auto okm = hkdf_sha256(unhex("000102030405060708090a0b0c"), std::vector<std::uint8_t>(22, 0x0b),
                                 unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
    ASSERT_TRUE(okm);
    EXPECT_EQ(base::to_hex(*okm),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(AeadTest, SealsWithAFreshNonceAndOpensOnlyWhatItSealedUnderTheKey) {
    const auto key = random_key();
    const auto plaintext = base::byte_span("catalogue snapshot");
    const auto first = aead_seal(key, plaintext).value();
    const auto second = aead_seal(key, plaintext).value();
    // The 28 extra bytes are the 12-byte nonce and the 16-byte tag, whatever the length of the
    // plaintext.
    EXPECT_EQ(first.size(), plaintext.size() + 28);
    // The same key and text must not seal to the same bytes: repeating a nonce under one key
    // breaks ChaCha20-Poly1305.
    EXPECT_NE(first, second);
    for (const auto* sealed : {&first, &second}) {
        auto opened = aead_open(key, *sealed);
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_TRUE(std::ranges::equal(*opened, plaintext));
    }
    // An empty plaintext is valid: it seals to nonce and tag alone and opens to an empty vector,
    // not to an error.
    EXPECT_EQ(aead_open(key, aead_seal(key, {}).value()).value(), std::vector<std::uint8_t>{});

    const std::string failure = "decryption failed — wrong key or tampered payload";
    EXPECT_EQ(aead_open(random_key(), first).error().message, failure);
    // The 18-byte text seals to 46 bytes, so the loop alters the nonce at 0 to 11, the ciphertext
    // at 12 to 29 and the tag at 30 to 45. A change in any of them must fail with the same
    // message.
    for (std::size_t at = 0; at < first.size(); ++at) {
        auto flipped = first;
        flipped[at] ^= 0x01;
        auto opened = aead_open(key, flipped);
        ASSERT_FALSE(opened) << "byte " << at;
        EXPECT_EQ(opened.error().message, failure);
    }
}

TEST(AeadTest, RefusesInputTooShortToHoldANonceOrATag) {
    const auto key = random_key();
    // Below 12 bytes there is no whole nonce and the length is named. From 12 to 27 the nonce is
    // there but the tag is cut short, which reads as an ordinary decryption failure.
    for (std::size_t size = 0; size < 28; ++size) {
        const std::vector<std::uint8_t> sealed(size, 7);
        auto opened = aead_open(key, sealed);
        ASSERT_FALSE(opened) << size;
        EXPECT_EQ(opened.error().message,
                  size < 12 ? "sealed payload too short" : "decryption failed — wrong key or tampered payload")
            << size;
    }
}

TEST(EnrollOfferTest, CarriesTheSecretUpToAndIncludingItsLastSecond) {
    const auto identity = ProfileIdentity::mint();
    // The last two arguments are the current second and the lifetime, so the offer expires at 1000
    // + 300 = 1300. Time is passed in, which lets the test stand exactly on the boundary without
    // sleeping.
    const auto offer = EnrollOffer::make("https://relay.example", identity.profile_id(), 1'000, 300);
    EXPECT_EQ(offer.server, "https://relay.example");
    EXPECT_EQ(offer.profile_id, identity.profile_id());
    EXPECT_EQ(offer.expires_at, 1'300);
    EXPECT_EQ(offer.offer_id.size(), 16u);
    EXPECT_TRUE(base::from_hex(offer.offer_id));
    // 32 random bytes make 44 characters, with a single "=" because 32 leaves two bytes over after
    // groups of three.
    EXPECT_EQ(offer.secret_b64.size(), 44u);
    EXPECT_TRUE(offer.secret_b64.ends_with("="));
    EXPECT_NE(EnrollOffer::make("s", "p", 0, 300).secret_b64, EnrollOffer::make("s", "p", 0, 300).secret_b64);

    const auto sealed = offer.wrap(identity, 1'300);
    ASSERT_TRUE(sealed) << sealed.error().message;
    // The 64-byte profile secret plus 28 bytes of nonce and tag.
    EXPECT_EQ(sealed->size(), 92u);
    const auto joined = offer.unwrap(*sealed, 1'300);
    ASSERT_TRUE(joined) << joined.error().message;
    EXPECT_EQ(joined->profile_id(), identity.profile_id());
    EXPECT_EQ(joined->to_secret_bytes().bytes, identity.to_secret_bytes().bytes);

    // 1300 was still accepted above and 1301 is not. Both sides check the time, so a wrap made in
    // time cannot be opened late.
    EXPECT_EQ(offer.wrap(identity, 1'301).error().message, "enrollment offer expired");
    EXPECT_EQ(offer.unwrap(*sealed, 1'301).error().message, "enrollment offer expired");
    // Same server and profile, but its own random secret and so another key. Opening at 1000 keeps
    // expiry out of the picture.
    const auto other = EnrollOffer::make(offer.server, offer.profile_id, 1'000, 300);
    EXPECT_EQ(other.unwrap(*sealed, 1'000).error().message, "decryption failed — wrong key or tampered payload");
}

TEST(EnrollOfferTest, RefusesASecretThatIsNotCanonicalBase64) {
    const auto identity = ProfileIdentity::mint();
    auto offer = EnrollOffer::make("s", identity.profile_id(), 0, 300);
    // Sealed while the secret is still good, so that unwrap below has real input and fails on the
    // secret alone.
    const auto sealed = offer.wrap(identity, 0).value();
    const std::string good = offer.secret_b64;
    // In turn: stray bits before the padding, the padding missing, the two URL-safe characters,
    // and a newline that keeps the length at 44. A forgiving decoder might accept some of these.
    for (const std::string& bad : {std::string("QR=="), good.substr(0, 43), "-" + good.substr(1), "_" + good.substr(1),
                                   good.substr(0, 42) + "\n="}) {
        SCOPED_TRACE(bad);
        offer.secret_b64 = bad;
        // wrap and unwrap depend on the key that kek derives, so the three report the same
        // labelled error before any sealing or opening.
        for (const auto& error :
             {offer.kek().error(), offer.wrap(identity, 0).error(), offer.unwrap(sealed, 0).error()})
            EXPECT_THAT(error.message, StartsWith("offer secret base64: "));
    }
}

TEST(EnrollOfferTest, RefusesASealedPlaintextThatIsNotAProfileSecret) {
    auto offer = EnrollOffer::make("s", "p", 0, 300);
    const auto kek = offer.kek().value();
    for (std::size_t size : {63u, 65u}) {
        // Sealed under the offer's own key, so decryption succeeds and the length check on the
        // recovered plaintext is what refuses it.
        const auto sealed = aead_seal(kek.bytes, std::vector<std::uint8_t>(size, 3)).value();
        EXPECT_EQ(offer.unwrap(sealed, 0).error().message, "profile secret must be 64 bytes") << size;
    }
}

TEST(MnemonicTest, SpellsBip39VectorsAndReadsThemBack) {
    struct Case {
        std::string_view entropy, phrase;
    };
    // Twelve words of 11 bits hold 132 bits: 128 of entropy and 4 of checksum. For zero entropy
    // the last word has seven zero bits and the checksum 0011, which is index 3, "about", while
    // the other words are index 0, "abandon".
    const Case cases[] = {
        {"00000000000000000000000000000000",
         "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about"},
        {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
         "legal winner thank year wave sausage worth useful legal winner thank yellow"},
        {"80808080808080808080808080808080",
         "letter advice cage absurd amount doctor acoustic avoid letter advice cage above"},
        {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong"},
    };
    for (const auto& c : cases) {
        const auto entropy = unhex(c.entropy);
        // The parameter is a span of fixed length 16, so the vector's data is wrapped by hand;
        // each row must therefore have exactly 32 hex digits.
        EXPECT_EQ(mnemonic_phrase(std::span<const std::uint8_t, 16>(entropy.data(), 16)).value(), c.phrase);
        const auto back = mnemonic_entropy(c.phrase);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(base::to_hex(back->bytes), c.entropy);
    }
}

TEST(MnemonicTest, RefusesPhrasesThatAreNotTwelveListedWordsWithTheirChecksum) {
    struct Case {
        std::string phrase;
        std::string message;
    };
    const std::string eleven =
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon";
    // Eleven, thirteen and no words fail on the count. Twelve times "abandon" uses listed words
    // but needs "about" as its last for the checksum. In the final row the newline stays in the
    // word, so phrases are split at spaces, and the message prints the word quoted and escaped.
    const Case cases[] = {
        {eleven, "the recovery phrase must be 12 words"},
        {eleven + " about about", "the recovery phrase must be 12 words"},
        {"", "the recovery phrase must be 12 words"},
        {eleven + " abandon", "the recovery phrase's checksum does not match"},
        {eleven + " Zoo\"\n", R"(not a recovery word: "Zoo\"\n")"},
    };
    for (const auto& c : cases) {
        auto entropy = mnemonic_entropy(c.phrase);
        ASSERT_FALSE(entropy) << c.phrase;
        EXPECT_EQ(entropy.error().message, c.message);
    }
}

TEST(EscrowTest, SealsTheSecretUnderTheKeyOfTheTwelveWords) {
    const auto identity = ProfileIdentity::mint();
    const auto escrowed = escrow(identity);
    ASSERT_TRUE(escrowed) << escrowed.error().message;
    EXPECT_EQ(escrowed->sealed.size(), 92u);
    EXPECT_EQ(std::ranges::count(escrowed->phrase, ' '), 11);
    const auto entropy = mnemonic_entropy(escrowed->phrase);
    ASSERT_TRUE(entropy) << entropy.error().message;
    // Opens the escrow step by step, from words to 16 bytes of entropy, then a key under
    // escrow_salt, then the secret. This fixes the stored format apart from open_escrow, which
    // could otherwise hide a matching mistake in escrow.
    const auto key = derive_key(escrow_salt, entropy->bytes).value();
    EXPECT_TRUE(std::ranges::equal(aead_open(key.bytes, escrowed->sealed).value(), identity.to_secret_bytes().bytes));

    const auto recovered = open_escrow(escrowed->phrase, escrowed->sealed, identity.profile_id());
    ASSERT_TRUE(recovered) << recovered.error().message;
    EXPECT_EQ(recovered->root_public_key(), identity.root_public_key());
    // Each escrow draws new words, even for the same identity, so an older phrase does not open a
    // newer escrow.
    EXPECT_NE(escrow(identity)->phrase, escrowed->phrase);
    // Another escrow's phrase passes its own checksum, so the mistake shows up only when
    // decryption fails.
    EXPECT_EQ(open_escrow(escrow(identity)->phrase, escrowed->sealed, "").error().message,
              "decryption failed — wrong key or tampered payload");
}

// Asks Debian's Python libraries, which share no code with ours, to spell
// entropies as phrases and to open what an escrow and an offer sealed.
TEST(OracleTest, PythonReadsOurPhrasesAndOpensOurSealedBytes) {
    const auto identity = ProfileIdentity::mint();
    const auto escrowed = escrow(identity).value();
    const auto offer = EnrollOffer::make("s", identity.profile_id(), 0, 300);
    const auto wrapped = offer.wrap(identity, 0).value();
    // The label and both salts are sent along, so the script works from the constants in use here
    // and holds no copies that could drift. Binary values travel as hex, as JSON has no byte type.
    nlohmann::json request = {{"label", derivation_label},
                              {"escrow_salt", escrow_salt},
                              {"enrolment_salt", enrolment_salt},
                              {"phrase", escrowed.phrase},
                              {"escrow", base::to_hex(escrowed.sealed)},
                              {"offer_secret", offer.secret_b64},
                              {"wrapped", base::to_hex(wrapped)}};
    std::vector<std::string> phrases;
    for (int i = 0; i < 16; ++i) {
        std::array<std::uint8_t, 16> entropy{};
        base::random_bytes(entropy);
        // The first push_back turns the absent value into an array. Entropies and phrases are
        // added in the same pass, so their order matches the list Python returns.
        request["entropies"].push_back(base::to_hex(entropy));
        phrases.push_back(mnemonic_phrase(entropy).value());
    }
    // The script derives 32-byte keys with HKDF-SHA256, splits off the first 12 bytes as the nonce
    // and passes no associated data. Changing any of these in the C++ code makes decrypt raise,
    // and the script then exits with an error.
    const std::string script = R"(
import base64, json, sys
from mnemonic import Mnemonic
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
request = json.load(sys.stdin)
words = Mnemonic("english")
def key(salt, material):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt.encode(), info=request["label"].encode()).derive(material)
def open_sealed(k, sealed):
    return ChaCha20Poly1305(k).decrypt(sealed[:12], sealed[12:], None).hex()
print(json.dumps({
    "phrases": [words.to_mnemonic(bytes.fromhex(e)) for e in request["entropies"]],
    "escrow": open_sealed(key(request["escrow_salt"], bytes(words.to_entropy(request["phrase"]))),
                          bytes.fromhex(request["escrow"])),
    "wrapped": open_sealed(key(request["enrolment_salt"], base64.b64decode(request["offer_secret"])),
                           bytes.fromhex(request["wrapped"])),
}))
)";
    const auto ran =
        base::process::run({.program = "/usr/bin/python3", .args = {"-c", script}, .stdin_data = request.dump()});
    ASSERT_TRUE(ran) << ran.error().message;
    // ran tells whether the process could be run, success whether it exited cleanly; a missing
    // Python module or a failed decryption appears here through stderr.
    ASSERT_TRUE(ran->success()) << ran->stderr_data;
    const auto answer = nlohmann::json::parse(ran->stdout_data);
    EXPECT_EQ(answer["phrases"].get<std::vector<std::string>>(), phrases);
    // Escrow and offer seal the same 64-byte secret under different keys, so both answers must
    // equal this one hex string.
    const auto secret = base::to_hex(identity.to_secret_bytes().bytes);
    EXPECT_EQ(answer["escrow"], secret);
    EXPECT_EQ(answer["wrapped"], secret);
}

}  // namespace
