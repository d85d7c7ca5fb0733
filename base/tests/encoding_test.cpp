#include "base/encoding.hpp"

#include <random>

#include <gtest/gtest.h>

namespace {

using base::Base64Alphabet;
using base::Base64Padding;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) {
    const auto span = base::byte_span(text);
    return {span.begin(), span.end()};
}

TEST(Encoding, HexRoundTripsAndAcceptsEitherCase) {
    const Bytes bytes{0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
    EXPECT_EQ(base::to_hex(bytes), "00017f80abff");
    EXPECT_EQ(base::from_hex("00017f80abff"), bytes);
    EXPECT_EQ(base::from_hex("00017F80ABFF"), bytes);
    EXPECT_EQ(base::to_hex(Bytes{}), "");
    EXPECT_EQ(base::from_hex(""), Bytes{});
}

TEST(Encoding, HexRefusesMalformedText) {
    for (const std::string_view text : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "+1", "\xc3\xa9"}) {
        const auto decoded = base::from_hex(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error().kind, base::ErrorKind::invalid_input) << text;
    }
}

// RFC 4648 section 10 vectors.
TEST(Encoding, Base64MatchesRfcVectors) {
    struct Case { std::string_view plain, padded, unpadded; };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::to_base64(c.plain), c.padded);
        EXPECT_EQ(base::to_base64(c.plain, Base64Alphabet::url_safe, Base64Padding::unpadded), c.unpadded);
        EXPECT_EQ(base::from_base64(c.padded), bytes_of(c.plain)) << c.padded;
        EXPECT_EQ(base::from_base64(c.unpadded, Base64Alphabet::url_safe, Base64Padding::unpadded),
                  bytes_of(c.plain))
            << c.unpadded;
    }
}

TEST(Encoding, Base64AlphabetsDifferOnlyInTheLastTwoDigits) {
    const Bytes bytes{0xfb, 0xff, 0xbf};
    EXPECT_EQ(base::to_base64(bytes), "+/+/");
    EXPECT_EQ(base::to_base64(bytes, Base64Alphabet::url_safe), "-_-_");
    EXPECT_EQ(base::from_base64("-_-_", Base64Alphabet::url_safe), bytes);
    EXPECT_FALSE(base::from_base64("-_-_"));
    EXPECT_FALSE(base::from_base64("+/+/", Base64Alphabet::url_safe));
}

TEST(Encoding, Base64RoundTripsEveryLengthAndForm) {
    std::mt19937 random(7);
    for (std::size_t length = 0; length < 70; ++length) {
        Bytes bytes(length);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        for (const auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url_safe}) {
            for (const auto padding : {Base64Padding::padded, Base64Padding::unpadded}) {
                const std::string text = base::to_base64(bytes, alphabet, padding);
                EXPECT_EQ(base::from_base64(text, alphabet, padding), bytes) << text;
            }
        }
    }
}

TEST(Encoding, Base64RefusesHostileText) {
    struct Case { std::string_view text; Base64Padding padding; std::string_view why; };
    const Case cases[] = {
        {"Zg=", Base64Padding::padded, "short padding"},
        {"Zg", Base64Padding::padded, "missing padding"},
        {"Zm9v=", Base64Padding::padded, "padding on a full group"},
        {"Zg==", Base64Padding::unpadded, "padding where none is allowed"},
        {"=", Base64Padding::padded, "padding alone"},
        {"Z===", Base64Padding::padded, "one digit in a group"},
        {"Zm9vY", Base64Padding::unpadded, "one digit in the last group"},
        {"Zg==Zg==", Base64Padding::padded, "data after padding"},
        {"Zg=a", Base64Padding::padded, "digit inside padding"},
        {"Zh==", Base64Padding::padded, "non-zero trailing bits after one byte"},
        {"Zm9=", Base64Padding::padded, "non-zero trailing bits after two bytes"},
        {"Zh", Base64Padding::unpadded, "non-zero trailing bits, unpadded"},
        {"Zm9v\n", Base64Padding::padded, "line break"},
        {"Zm 9v", Base64Padding::padded, "space"},
        {"Zm9v-_8=", Base64Padding::padded, "url-safe digits in the standard alphabet"},
        {std::string_view("Zm\0v", 4), Base64Padding::padded, "NUL"},
        {"Zm9v\xff", Base64Padding::unpadded, "high byte"},
    };
    for (const auto& c : cases) {
        const auto decoded = base::from_base64(c.text, Base64Alphabet::standard, c.padding);
        ASSERT_FALSE(decoded) << c.why;
        EXPECT_EQ(decoded.error().kind, base::ErrorKind::invalid_input) << c.why;
    }
}

TEST(Encoding, ConstantTimeEqualComparesWholeContent) {
    struct Case { std::string_view a, b; bool equal; };
    const Case cases[] = {
        {"", "", true},
        {"token-123", "token-123", true},
        {"token-123", "token-124", false},
        {"token-123", "Token-123", false},
        {"token-123", "token-12", false},
        {"", "x", false},
        {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::constant_time_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(base::constant_time_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    }
}

}  // namespace
