/*
 * Tests the key chain and the operations built on it: a password gives a Kek, which wraps the
 * account key; the account key leads to the vault key, and that to the match key for the index.
 * Pinned outputs fix the algorithms, labels and byte layouts, so a mismatch there means that data
 * written earlier would no longer open or match. Counting keys and nonces make those outputs
 * repeatable. The other tests change one input at a time and check that opening or verifying then
 * fails with the expected error.
 */
#include "drusk/crypto.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <string>

#include "base/encoding.hpp"
#include "velk_testing/support.hpp"

// Expected values below were computed once with independent tools (the
// argon2 CLI, PyNaCl, and Python's hmac/hashlib for HKDF and HMAC) and pinned.

namespace drusk::crypto {
namespace {

using base::byte_span;

Bytes hex(std::string_view text) { return velk_testing::ok(base::from_hex(text)); }

// Fills the key with first, first + 1 and so on, so 0 gives 00 to 1f. The pinned values depend on
// this pattern, and different starting values give different keys.
template <class K>
K key_counting_from(std::uint8_t first) {
    std::array<std::uint8_t, key_len> bytes{};
    std::iota(bytes.begin(), bytes.end(), first);
    return K::from_bytes(bytes);
}

// The bytes run from 100 to 123. The pinned ciphertexts were made with exactly this nonce, so
// changing it breaks them.
Nonce counting_nonce() {
    Nonce nonce{};
    std::iota(nonce.begin(), nonce.end(), std::uint8_t{100});
    return nonce;
}

// The text must not be longer than Salt, as the copy does not check the size. A shorter one leaves
// zeros at the end.
Salt test_salt(std::string_view text = "0123456789abcdef") {
    Salt salt{};
    std::copy(text.begin(), text.end(), salt.begin());
    return salt;
}

std::string hex_of(KeyView key) { return base::to_hex(key); }

TEST(CryptoLabels, AreDistinctAndTheIndexPrefixesAreSevenBytes) {
    // A set drops duplicates, so a size of 10 proves that no two labels are equal. Equal labels
    // would let a value made for one purpose pass for another. A new label has to be added here
    // and the count raised.
    const std::set<std::string_view> all = {labels::account_under_kek,   labels::account_under_biometric,
                                            labels::vault_under_account, labels::default_vault,
                                            labels::match_key,           labels::header_mac_key,
                                            labels::entry_prefix,        labels::header_bytes_prefix,
                                            labels::domain_prefix,       labels::origin_prefix};
    EXPECT_EQ(all.size(), 10U);
    // The length 7 is given because a string_view made from the bare literal would end before the
    // NUL. That NUL marks where the prefix stops and the text after it begins.
    EXPECT_EQ(labels::domain_prefix, std::string_view("domain\0", 7));
    EXPECT_EQ(labels::origin_prefix, std::string_view("origin\0", 7));
    EXPECT_EQ(labels::entry_prefix.back(), '\0');
    EXPECT_EQ(labels::header_bytes_prefix.back(), '\0');
}

TEST(CryptoDeriveKek, RefusesParametersOutOfBounds) {
    // Argon2 needs at least 8 KiB for each lane, so 7 is too little even for one. The last row has
    // enough memory for its lanes, but 16'777'216 is one more than the lanes Argon2 allows. Its
    // memory cost is almost 4 TiB, so the refusal has to come before anything is allocated.
    const std::vector<KdfParams> refused = {
        {.m_kib = 7, .t_cost = 1, .p_lanes = 1},
        {.m_kib = 8, .t_cost = 0, .p_lanes = 1},
        {.m_kib = 8, .t_cost = 1, .p_lanes = 0},
        {.m_kib = 8, .t_cost = 1, .p_lanes = 2},  // two lanes need 16 KiB
        {.m_kib = 0xFFFF'FFFF, .t_cost = 1, .p_lanes = 16'777'216},
    };
    for (const KdfParams& params : refused) {
        const auto kek = kdf::derive_kek(byte_span("pw"), test_salt(), params);
        ASSERT_FALSE(kek.has_value()) << params.m_kib << "/" << params.t_cost << "/" << params.p_lanes;
        EXPECT_EQ(kek.error(), CryptoError::bad_kdf_params);
    }
}

TEST(CryptoDeriveKek, MatchesTheReferenceArgon2idOutput) {
    struct Case {
        KdfParams params;
        std::string_view expected;
    };
    // In the second case the three costs all differ, so swapping two of them on the way to Argon2
    // would change the output. The first case cannot show a swap of passes and lanes, as both are
    // 1.
    const Case cases[] = {
        {{.m_kib = 8, .t_cost = 1, .p_lanes = 1}, "33b8f0d06408e0a7dcc5ffb13e575f35162db4ff3db1c73d5d501801c699d14d"},
        {{.m_kib = 64, .t_cost = 2, .p_lanes = 4}, "f2b380b7a821d51ecf7acf154966c808ebd0a33a4e6019bb927c58e55a43c6ab"},
    };
    for (const Case& c : cases) {
        const auto kek = kdf::derive_kek(byte_span("correct horse"), test_salt(), c.params);
        ASSERT_TRUE(kek.has_value());
        EXPECT_EQ(hex_of(kek->bytes()), c.expected) << c.params.m_kib;
    }
}

TEST(CryptoDeriveKek, NewVaultParametersMatchTheReference) {
    // Checked first, so that a changed default is reported as such and not as an unexplained key
    // mismatch. These parameters use 64 MiB and three passes, which makes this derivation far
    // heavier than the small ones.
    ASSERT_EQ(kdf::new_vault_params, (KdfParams{.m_kib = 65'536, .t_cost = 3, .p_lanes = 4}));
    const auto kek = kdf::derive_kek(byte_span("correct horse"), test_salt(), kdf::new_vault_params);
    ASSERT_TRUE(kek.has_value());
    EXPECT_EQ(hex_of(kek->bytes()), "2f56f5363a695288ff28810e46ad69a1fe3068bc6494cd26a8a673b7d9c2b0a2");
}

TEST(CryptoDeriveKek, DependsOnSaltAndPasswordBytesExactly) {
    const KdfParams small{.m_kib = 8, .t_cost = 1, .p_lanes = 1};
    const auto base_kek = kdf::derive_kek(byte_span("pw"), test_salt(), small);
    const auto again = kdf::derive_kek(byte_span("pw"), test_salt(), small);
    // Only the last character of the salt differs. The next case adds a space to the password,
    // which must count as it stands: trimming would make two different passwords equal.
    const auto other_salt = kdf::derive_kek(byte_span("pw"), test_salt("0123456789abcdeX"), small);
    const auto trailing_space = kdf::derive_kek(byte_span("pw "), test_salt(), small);
    // The results are dereferenced below, which is only allowed once all four are known to hold a
    // key.
    ASSERT_TRUE(base_kek && again && other_salt && trailing_space);
    EXPECT_EQ(hex_of(base_kek->bytes()), hex_of(again->bytes()));
    EXPECT_NE(hex_of(base_kek->bytes()), hex_of(other_salt->bytes()));
    EXPECT_NE(hex_of(base_kek->bytes()), hex_of(trailing_space->bytes()));
}

TEST(CryptoAead, MatchesTheReferenceCipherAndRoundTrips) {
    const auto key = key_counting_from<SecretKey>(0);
    const Bytes aad = seal::entry_aad("abc", 1);
    const Bytes ciphertext = aead::seal(key.bytes(), counting_nonce(), aad, byte_span("hello vault"));
    // The 11 bytes of text are followed by a 16-byte tag, which makes 27. Passing the nonce in is
    // what makes this output repeatable.
    EXPECT_EQ(base::to_hex(ciphertext), "141695dc900effe3f25ce966e6db06c7701f78816a2a3bda222057");
    const auto plaintext = aead::open(key.bytes(), counting_nonce(), aad, ciphertext);
    ASSERT_TRUE(plaintext.has_value());
    EXPECT_EQ(std::string(plaintext->begin(), plaintext->end()), "hello vault");
}

TEST(CryptoAead, OpensATagOnlyCiphertextAndRefusesShorterInput) {
    const auto key = key_counting_from<SecretKey>(0);
    // The 16 bytes are the tag of an empty message without associated data, so opening succeeds
    // and yields no bytes. A caller must therefore tell empty content from failure by has_value,
    // not by size.
    const Bytes tag_only = hex("5203f844ae9b45d52e4e8d1ebc2295a8");
    const auto empty = aead::open(key.bytes(), counting_nonce(), {}, tag_only);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    // Fifteen bytes cannot hold a tag, so the input is rejected for its form, with a different
    // error than a tag that does not match.
    const auto short_input = aead::open(key.bytes(), counting_nonce(), {}, ByteView(tag_only).first(15));
    ASSERT_FALSE(short_input.has_value());
    EXPECT_EQ(short_input.error(), CryptoError::malformed);
}

TEST(CryptoAead, AnyChangeToKeyNonceDataOrBytesFailsToOpen) {
    const auto key = key_counting_from<SecretKey>(0);
    const auto other_key = key_counting_from<SecretKey>(1);
    const Bytes aad{'c', 't', 'x'};
    const Bytes ciphertext = aead::seal(key.bytes(), counting_nonce(), aad, byte_span("secret"));
    Nonce other_nonce = counting_nonce();
    // Changes one bit in the last of the 24 bytes, so a cipher that used only the front part of
    // the nonce would be caught.
    other_nonce[23] ^= 1;
    Bytes flipped = ciphertext;
    flipped[0] ^= 0x80;
    Bytes flipped_tag = ciphertext;
    flipped_tag.back() ^= 1;

    struct Case {
        const char* name;
        KeyView key;
        Nonce nonce;
        Bytes aad;
        Bytes ciphertext;
    };
    // Each row changes a single input and leaves the rest valid, so a failure points to that input
    // alone. The error is the same in all five rows and does not tell the caller which input was
    // wrong.
    const Case cases[] = {
        {"wrong key", other_key.bytes(), counting_nonce(), aad, ciphertext},
        {"wrong nonce", key.bytes(), other_nonce, aad, ciphertext},
        {"wrong data", key.bytes(), counting_nonce(), Bytes{'c', 't'}, ciphertext},
        {"altered ciphertext", key.bytes(), counting_nonce(), aad, flipped},
        {"altered tag", key.bytes(), counting_nonce(), aad, flipped_tag},
    };
    for (const Case& c : cases) {
        const auto opened = aead::open(c.key, c.nonce, c.aad, c.ciphertext);
        ASSERT_FALSE(opened.has_value()) << c.name;
        EXPECT_EQ(opened.error(), CryptoError::open_failed) << c.name;
    }
}

// The length in front of the id marks where the id ends and the version begins, so two different
// pairs cannot give the same bytes.
TEST(CryptoSealEntry, AssociatedDataHasTheFixedLayout) {
    // label + NUL, u32le length 3, "abc", u32le version 1
    EXPECT_EQ(base::to_hex(seal::entry_aad("abc", 1)), "647275736b2f76312f656e747279000300000061626301000000");
    // With an empty id only the fixed parts remain: 15 bytes of label and NUL, 4 of length and 4
    // of version.
    EXPECT_EQ(seal::entry_aad("", 1).size(), 23U);
}

TEST(CryptoSealEntry, OpensOnlyUnderItsOwnIdAndVersion) {
    const auto vault = key_counting_from<VaultKey>(7);
    const Sealed first = seal::seal_entry(vault, "entry-a", 1, byte_span("record"));
    const Sealed second = seal::seal_entry(vault, "entry-a", 1, byte_span("record"));
    // Sealing draws a new nonce on each call, so equal records do not give equal ciphertexts.
    // Using one nonce twice under the same key would reveal how the two plaintexts differ.
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_NE(first.ciphertext, second.ciphertext);

    for (const Sealed& sealed : {first, second}) {
        EXPECT_TRUE(aead::open(vault.bytes(), sealed.nonce, seal::entry_aad("entry-a", 1), sealed.ciphertext));
    }
    // One value changes the id, the other the version. A stored record therefore cannot be moved
    // to another entry or passed off as another version of its own.
    for (const Bytes& wrong : {seal::entry_aad("entry-b", 1), seal::entry_aad("entry-a", 2)}) {
        const auto opened = aead::open(vault.bytes(), first.nonce, wrong, first.ciphertext);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), CryptoError::open_failed);
    }
}

TEST(CryptoWrap, UnwrapsOnlyThirtyTwoBytesUnderTheSameLabel) {
    const auto kek = key_counting_from<Kek>(3);
    const auto account = key_counting_from<AccountKey>(40);
    const ByteView kek_label = byte_span(labels::account_under_kek);
    const Sealed wrapped = seal::seal_fresh(kek.bytes(), kek_label, account.bytes());
    // 32 bytes of key and 16 of tag.
    EXPECT_EQ(wrapped.ciphertext.size(), 48U);

    const auto unwrapped = unwrap_bytes<AccountKey>(kek.bytes(), kek_label, wrapped);
    ASSERT_TRUE(unwrapped.has_value());
    EXPECT_EQ(hex_of(unwrapped->bytes()), hex_of(account.bytes()));

    // Key and ciphertext are the same as before and only the label differs. It serves as
    // associated data, so a key wrapped for the password slot does not open as one for the
    // biometric slot.
    const auto as_biometric =
        unwrap_bytes<AccountKey>(kek.bytes(), byte_span(labels::account_under_biometric), wrapped);
    ASSERT_FALSE(as_biometric.has_value());
    EXPECT_EQ(as_biometric.error(), CryptoError::open_failed);

    // These payloads are sealed correctly under the right key and label, so the cipher itself has
    // no reason to refuse them. The refusal rests on the length of the content, and it is reported
    // as open_failed like a bad tag.
    for (const std::size_t length : {31U, 33U}) {
        const Bytes odd(length, 0x5A);
        const Sealed sealed = seal::seal_fresh(kek.bytes(), kek_label, odd);
        const auto refused = unwrap_bytes<AccountKey>(kek.bytes(), kek_label, sealed);
        ASSERT_FALSE(refused.has_value()) << length;
        EXPECT_EQ(refused.error(), CryptoError::open_failed) << length;
    }
}

TEST(CryptoWrap, VaultKeyWrappedUnderAccountOpensOnlyAsAVaultKey) {
    const auto account = key_counting_from<AccountKey>(0);
    const auto vault = wrap::derive_default_vault_key(account);
    const Sealed wrapped = wrap::wrap_vault_under_account(account, vault);

    const auto back = unwrap_bytes<VaultKey>(account.bytes(), byte_span(labels::vault_under_account), wrapped);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(hex_of(back->bytes()), hex_of(vault.bytes()));
    // The key bytes and the wrapped data are the same as above; what refuses them is the other
    // label. The C++ key type leaves no trace in the ciphertext, so the label has to carry that
    // distinction.
    EXPECT_FALSE(unwrap_bytes<AccountKey>(account.bytes(), byte_span(labels::account_under_kek), wrapped));
}

TEST(CryptoDerivations, MatchTheReferenceHkdfAndHmac) {
    const auto account = key_counting_from<AccountKey>(0);
    const VaultKey vault = wrap::derive_default_vault_key(account);
    EXPECT_EQ(hex_of(vault.bytes()), "dcf2e49c0ddcd53d62c6b3491445be864c17fc8e761a930cd10ef556e163ca60");
    // Deriving again must give the same key, as nothing random goes into it.
    EXPECT_EQ(hex_of(wrap::derive_default_vault_key(account).bytes()), hex_of(vault.bytes()));

    // This value is derived from the vault key checked above, so an error there also makes the
    // match key and the index MAC fail. Look at the first failure first.
    const MatchKey match = index::derive_match_key(vault);
    EXPECT_EQ(hex_of(match.bytes()), "9a57766f5e7669064a222210567bbce1b41a51ab183c0358dbf7adc906215d03");
    EXPECT_EQ(base::to_hex(index::mac(match, labels::domain_prefix, byte_span("example.com"))),
              "fdeea4647794df8bed9b2bce980e0310122acd37f1820dabb8d5b78a16a7f860");

    // The test puts the label in front of the message itself. CryptoHeader passes bytes without it
    // and still gets a tag that verifies, so adding the label is up to whoever builds the
    // canonical bytes.
    Bytes canonical = hex("647275736b2f76312f68647200");  // header-bytes label and NUL
    canonical.insert(canonical.end(), {'c', 'a', 'n', 'o', 'n', 'i', 'c', 'a', 'l'});
    EXPECT_EQ(base::to_hex(header::mac(account, canonical)),
              "3435c055db414cecd75378622af8892b8f8fd7172088b72bd3c4d313e81d165a");
}

TEST(CryptoIndex, SeparatesPrefixesAndKeys) {
    const auto vault_a = key_counting_from<VaultKey>(0);
    const auto vault_b = key_counting_from<VaultKey>(1);
    const MatchKey match_a = index::derive_match_key(vault_a);
    const MatchKey match_b = index::derive_match_key(vault_b);
    // Match keys differ between vaults, so the same domain leaves different index values in each.
    EXPECT_NE(hex_of(match_a.bytes()), hex_of(match_b.bytes()));

    const ByteView text = byte_span("example.com");
    // The prefix goes into the MAC, so a domain entry cannot match an origin entry with the same
    // text. Equal input must still give an equal MAC, because a lookup can only compare the
    // results.
    EXPECT_NE(index::mac(match_a, labels::domain_prefix, text), index::mac(match_a, labels::origin_prefix, text));
    EXPECT_EQ(index::mac(match_a, labels::origin_prefix, text), index::mac(match_a, labels::origin_prefix, text));
}

TEST(CryptoHeader, VerifiesOnlyTheExactTag) {
    const auto account = key_counting_from<AccountKey>(9);
    const ByteView canonical = byte_span("header bytes");
    const Mac tag = header::mac(account, canonical);
    Bytes flipped(tag.begin(), tag.end());
    // Changes the lowest bit of the last byte, so a comparison that stops early would be noticed.
    flipped[31] ^= 0x01;
    Bytes longer(tag.begin(), tag.end());
    longer.push_back(0);

    EXPECT_TRUE(header::verify_header_mac(account, canonical, tag));
    // The first 31 bytes are correct but must not be enough, and neither may a correct tag with
    // one more byte pass. The length has to be checked along with the content.
    EXPECT_FALSE(header::verify_header_mac(account, canonical, ByteView(tag).first(31)));
    EXPECT_FALSE(header::verify_header_mac(account, canonical, longer));
    EXPECT_FALSE(header::verify_header_mac(account, canonical, flipped));
    EXPECT_FALSE(header::verify_header_mac(key_counting_from<AccountKey>(10), canonical, tag));
}

TEST(CryptoKeys, MovingOrZeroizingLeavesNoKeyBehind) {
    auto source = key_counting_from<AccountKey>(1);
    const AccountKey moved = std::move(source);
    const std::array<std::uint8_t, key_len> zeros{};
    // Reading the source after the move is intended: moving a key must overwrite the old place
    // with zeros, and bytes() must still be readable there. A defaulted move of an array would
    // leave a second copy of the key in memory.
    EXPECT_TRUE(std::ranges::equal(source.bytes(), zeros));  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(std::ranges::equal(moved.bytes(), zeros));

    auto fresh = random::account_key();
    // Makes sure there was a key to erase; otherwise the check after zeroize would prove nothing.
    EXPECT_FALSE(std::ranges::equal(fresh.bytes(), zeros));
    fresh.zeroize();
    EXPECT_TRUE(std::ranges::equal(fresh.bytes(), zeros));
    EXPECT_NE(hex_of(keys::generate_biometric_key().bytes()), hex_of(keys::generate_biometric_key().bytes()));
}

}  // namespace
}  // namespace drusk::crypto
