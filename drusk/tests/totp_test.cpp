/*
 * Checks TOTP codes from the secret's text up to a login's optional code. The expected codes are
 * fixed and the time is an argument, so no test reads a clock. The later groups cover which
 * spellings decode_secret takes, the bytes it yields, and how totp_code tells a missing secret
 * from an unreadable one.
 */
#include "drusk/totp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace drusk::totp {
namespace {

// The RFC 6238 SHA-1 test secret, "12345678901234567890", in base32.
constexpr std::string_view rfc_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

struct CodeCase {
    std::string secret;
    std::int64_t time;
    std::string code;  // as printed by oathtool --totp -b -N @time
};

TEST(TotpCodes, MatchOathtool) {
    // The pairs 29/30 and 59 mark the 30-second step: 29 / 30 gives counter 0, while 30 / 30 and
    // 59 / 30 both give 1, so the code changes at 30 and holds through 59.
    const std::vector<CodeCase> cases = {
        {std::string(rfc_secret), 0, "755224"},
        {std::string(rfc_secret), 29, "755224"},
        {std::string(rfc_secret), 30, "287082"},
        {std::string(rfc_secret), 59, "287082"},
        {std::string(rfc_secret), 1111111109, "081804"},
        {std::string(rfc_secret), 1111111111, "050471"},
        {std::string(rfc_secret), 1234567890, "005924"},
        {std::string(rfc_secret), 2000000000, "279037"},
        {std::string(rfc_secret), 20000000000, "353130"},
        // Before the epoch counts as counter 0.
        {std::string(rfc_secret), -1, "755224"},
        {std::string(rfc_secret), -1'000'000, "755224"},
        {"JBSWY3DPEHPK3PXP", 1700000000, "324550"},
        // Surplus bits of a short last group are dropped: "foo".
        {"MZXW6", 0, "937425"},
        // An empty key, however much white space spells it.
        {"", 0, "328482"},
        {" \t\n", 0, "328482"},
        // A 70-byte key, longer than the SHA-1 block.
        {"AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPSAIJCEMSCKJRHFAUSUKZMFUXC6MBRGIZTINJWG44DSOR3HQ6T4P2AIFBEG"
         "RCF",
         1234567890, "411210"},
    };
    for (const auto& c : cases) {
        const auto code = code_at(c.secret, c.time);
        // Has to stop the test, because the next line dereferences the result.
        ASSERT_TRUE(code.has_value()) << c.secret;
        EXPECT_EQ(*code, c.code) << c.secret << " @" << c.time;
    }
}

TEST(TotpCodes, SpellingsOfOneSecretAgree) {
    // Case and white space carry no meaning, including the non-ASCII spaces U+00A0 and U+2003, so
    // these must give the same code as the secret's plain spelling at this time.
    const std::vector<std::string> spellings = {
        "gezdgnbvgy3tqojqgezdgnbvgy3tqojq",
        "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ",
        "gezd\tgnbv\ngy3t\u00a0qojq gezd\u2003gnbv gy3t qojq ",
    };
    for (const auto& secret : spellings) {
        EXPECT_EQ(code_at(secret, 1234567890).value_or("error"), "005924") << secret;
    }
}

TEST(TotpSecrets, RefuseWhatIsNotUnpaddedBase32) {
    // Base32 uses A to Z and 2 to 7, so padding, the digits 0, 1, 8 and 9, a hyphen, an accented
    // letter and a stray byte are refused rather than skipped.
    const std::vector<std::string> bad = {
        "MZXW6===", "GEZDGNBVGY3TQOJQ=", "GEZDGNBV0", "GEZDGNBV1", "GEZDGNBV8",
        "GEZDGNBV9", "GEZD-GNBV", "GEZD\u00c9GNBV", "\xff",
    };
    for (const auto& secret : bad) {
        EXPECT_FALSE(decode_secret(secret).has_value()) << secret;
        const auto code = code_at(secret, 0);
        ASSERT_FALSE(code.has_value()) << secret;
        EXPECT_EQ(code.error().text(), "TOTP secret is not valid base32");
    }
    // The same letters pass without padding, so it was the padding that got the first case
    // refused.
    EXPECT_TRUE(decode_secret("MZXW6").has_value());
}

TEST(TotpSecrets, DecodeToTheBytesTheyStandFor) {
    // Five letters carry 25 bits: three whole bytes and one surplus bit, which is dropped.
    EXPECT_EQ(decode_secret("MZXW6").value(), (std::vector<std::uint8_t>{'f', 'o', 'o'}));
    EXPECT_EQ(decode_secret("mzxw6ytb").value(), (std::vector<std::uint8_t>{'f', 'o', 'o', 'b', 'a'}));
    EXPECT_TRUE(decode_secret("").value().empty());
}

TEST(TotpLogin, CodeOnlyWhenTheLoginHasASecret) {
    login::Login login;
    // The outer level says whether the login has a secret, the inner one whether that secret gave
    // a code.
    EXPECT_FALSE(totp_code(login, 0).has_value());

    login.totp = std::string(rfc_secret);
    EXPECT_EQ(totp_code(login, 59).value().value(), "287082");

    // A secret that doesn't decode is still present, so the caller gets an error and not the
    // answer for no secret.
    login.totp = "NOT=BASE32";
    const auto code = totp_code(login, 59);
    ASSERT_TRUE(code.has_value());
    EXPECT_FALSE(code->has_value());
}

}  // namespace
}  // namespace drusk::totp
