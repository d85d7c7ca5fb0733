/*
 * Checks the recovery key text: encode turns the bytes of an account key into 24 words, and decode
 * turns them back or reports what is wrong. Fixed vectors pin the word list and checksum, random
 * keys check the round trip, and a table of bad texts pins the order and wording of errors. The
 * last test takes the words through two in-memory vaults, exporting from one and enrolling the
 * other.
 */
#include "drusk/recovery.hpp"

#include "drusk/vault.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace drusk::recovery {
namespace {

// Reads key_len bytes from the pointer without looking at the vector's size, so bytes must hold at
// least that many.
crypto::AccountKey key_of(const std::vector<std::uint8_t>& bytes) {
    return crypto::AccountKey::from_bytes(crypto::KeyView(bytes.data(), crypto::key_len));
}

std::vector<std::uint8_t> bytes_of(const crypto::AccountKey& key) { return {key.bytes().begin(), key.bytes().end()}; }

// Reads two digits per byte, so "7f" gives 127. The length has to be even, or the last digit
// becomes a byte of its own.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

struct Vector {
    std::string hex;
    std::string words;  // as python3-mnemonic's Mnemonic("english").to_mnemonic gives them
};

// 256 key bits and 8 checksum bits fill 24 words of 11 bits. The last word holds 3 key bits and
// the checksum, which is why 23 times "zoo" ends in "vote". Other tests take the entry at index 3
// and rely on it starting with "hamster diagram", so add new vectors after it.
const std::vector<Vector>& vectors() {
    static const std::vector<Vector> all = {
        {std::string(64, '0'),
         "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
         "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art"},
        {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
         "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal "
         "winner thank year wave sausage worth title"},
        {std::string(64, 'f'),
         "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo vote"},
        {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
         "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy gospel tennis "
         "maple dilemma loan word shrug inflict delay length"},
    };
    return all;
}

TEST(RecoveryKey, MatchesTheBip39Oracle) {
    for (const auto& v : vectors()) {
        EXPECT_EQ(encode(key_of(from_hex(v.hex))), v.words);
        const auto decoded = decode(v.words);
        ASSERT_TRUE(decoded.has_value()) << v.words;
        EXPECT_EQ(bytes_of(*decoded), from_hex(v.hex));
    }
}

TEST(RecoveryKey, AnyWhiteSpaceSeparatesWords) {
    const std::array<std::string_view, 5> separators = {"  ", "\t", "\r\n", "\u00a0", "\u3000"};
    std::string spaced = " \t";
    std::size_t gap = 0;
    for (const char c : vectors()[3].words) {
        if (c == ' ') {
            // 24 words have 23 gaps, so each of the 5 separators is used at least four times. The
            // last two take several bytes in UTF-8, so decode has to split on characters, not on
            // bytes.
            spaced += separators[gap++ % separators.size()];
        } else {
            spaced += c;
        }
    }
    spaced += "\n ";
    EXPECT_EQ(bytes_of(decode(spaced).value()), from_hex(vectors()[3].hex));
}

TEST(RecoveryKey, RoundTripsRandomKeys) {
    // sodium_init returns 1 when the library was already set up and -1 on failure, and it has to
    // run before randombytes_buf.
    ASSERT_GE(sodium_init(), 0);
    for (int i = 0; i < 64; ++i) {
        std::vector<std::uint8_t> bytes(crypto::key_len);
        randombytes_buf(bytes.data(), bytes.size());
        const std::string words = encode(key_of(bytes));
        const auto decoded = decode(words);
        ASSERT_TRUE(decoded.has_value()) << words;
        EXPECT_EQ(bytes_of(*decoded), bytes);
        EXPECT_EQ(encode(*decoded), words);
    }
}

struct BadCase {
    std::string text;
    RecoveryErrorKind kind;
    std::string error_text;
};

std::string first_words(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "abandon" : " abandon";
    return text;
}

// decode checks the word count first, then the words from left to right, then the checksum, and
// stops at the first problem.
TEST(RecoveryKey, RefusesBadTextWithTheFirstProblem) {
    const std::string good = vectors()[3].words;  // "hamster diagram private ..."
    // Keeps the space before the second word, so putting one word in front gives 24 again.
    const std::string rest = good.substr(good.find(' '));
    // The message quotes an unknown word with quotes, backslashes and unprintable characters
    // escaped, and shows a byte that is not UTF-8 in hex. U+200B does not count as white space, so
    // it stays in the word. In the swapped case, find(' ', 1) skips the leading space and cuts
    // just before "private".
    const std::vector<BadCase> cases = {
        {first_words(23), RecoveryErrorKind::wrong_word_count, "recovery key must be 24 words, got 23"},
        {first_words(25), RecoveryErrorKind::wrong_word_count, "recovery key must be 24 words, got 25"},
        {"", RecoveryErrorKind::wrong_word_count, "recovery key must be 24 words, got 0"},
        {" \t\n", RecoveryErrorKind::wrong_word_count, "recovery key must be 24 words, got 0"},
        // A count problem wins over an unknown word.
        {"Hamster" + rest + " x", RecoveryErrorKind::wrong_word_count, "recovery key must be 24 words, got 25"},
        // Capitals are not folded, even where the checksum would hold.
        {"Hamster" + rest, RecoveryErrorKind::unknown_word, "not a recovery word: \"Hamster\""},
        {"hamster," + rest, RecoveryErrorKind::unknown_word, "not a recovery word: \"hamster,\""},
        {"ham\"st\\er" + rest, RecoveryErrorKind::unknown_word, "not a recovery word: \"ham\\\"st\\\\er\""},
        {"ham\x01ster\u200b" + rest, RecoveryErrorKind::unknown_word,
         "not a recovery word: \"ham\\u{1}ster\\u{200b}\""},
        {"h\xffm" + rest, RecoveryErrorKind::unknown_word, "not a recovery word: \"h\\x{ff}m\""},
        // The first unknown word is the one named.
        {first_words(22) + " zzz yyy", RecoveryErrorKind::unknown_word, "not a recovery word: \"zzz\""},
        // Two words swapped: this pair's checksum fails.
        {"diagram hamster" + rest.substr(rest.find(' ', 1)), RecoveryErrorKind::bad_checksum,
         "recovery key checksum failed — check for a mistyped word"},
        {first_words(24), RecoveryErrorKind::bad_checksum, "recovery key checksum failed — check for a mistyped word"},
    };
    for (const auto& c : cases) {
        const auto decoded = decode(c.text);
        ASSERT_FALSE(decoded.has_value()) << c.text;
        EXPECT_EQ(decoded.error().kind(), c.kind) << c.text;
        EXPECT_EQ(decoded.error().text(), c.error_text) << c.text;
    }
}

TEST(RecoveryKey, ErrorsCarryWhatWasFound) {
    EXPECT_EQ(decode(first_words(23)).error().words_found(), 23U);
    // One unknown word and 23 known ones make 24, so the count passes and the error carries the
    // word.
    EXPECT_EQ(decode("Abandon " + first_words(23)).error().word(), "Abandon");
}

std::vector<std::uint8_t> account_bytes(const vault::Session& session) {
    return session.account.with_key([](const crypto::AccountKey& key) { return bytes_of(key); }).value();
}

TEST(RecoveryKeyInTheVault, MovesTheAccountKeyBetweenDevices) {
    const crypto::KdfParams small{.m_kib = 8, .t_cost = 1, .p_lanes = 1};
    const std::string_view good = "correct horse battery staple";
    const auto phrase = [](std::string_view text) {
        return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    auto first = vault::Vault::open_in_memory_as("device-a", vault::standard_collaborators()).value();
    EXPECT_EQ(first.init_with_kdf(phrase("password"), small).error().kind(), vault::VaultErrorKind::weak_password);
    // The same vault object accepts a strong phrase after it has refused a weak one.
    const auto session = first.init_with_kdf(phrase(good), small).value();

    const std::string words = session.export_recovery_key(vault::standard_collaborators().recovery).value();
    EXPECT_EQ(bytes_of(decode(words).value()), account_bytes(session));

    auto second = vault::Vault::open_in_memory_as("device-b", vault::standard_collaborators()).value();
    const auto refused = second.enroll_with_kdf(first_words(23), phrase(good), small);
    ASSERT_FALSE(refused.has_value());
    // The vault puts its own prefix before the text of the recovery error.
    EXPECT_EQ(refused.error().text(), "invalid recovery key: recovery key must be 24 words, got 23");
    // The refused attempt did not set anything up, so second can still enroll.
    const auto enrolled = second.enroll_with_kdf("\n " + words + "\t", phrase(good), small).value();
    EXPECT_EQ(account_bytes(enrolled), account_bytes(session));
}

}  // namespace
}  // namespace drusk::recovery
