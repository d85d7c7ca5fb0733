/*
 * Checks that identity numbers, cards, passports and long digit runs are masked in text while just
 * enough is left to recognise them. A table gives the exact result for each format and its near
 * misses, and each case is masked twice to show that masked text is left alone. Separate tests
 * cover broken UTF-8, a very long line and random mixes, where no exact result is known and only
 * general rules are checked.
 */
#include "korvex/mask.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "korvex/secrets.hpp"

namespace {

using korvex::mask::ascii_digits;
using korvex::mask::mask_identifiers;

// The same mask whatever the length of the input: 12 digits and 16 digits both become M, a space
// and the last four.
const std::string M(korvex::secrets::mask_bullets);

// For formats whose mask keeps the length, one bullet per hidden digit: the passport E1234567
// becomes E, bullets(4) and 567. The count is in characters, not bytes.
std::string bullets(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "\u2022";
    return out;
}

struct Case {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    std::string name;
    std::string input;
    std::string expected;
};

// GoogleTest finds this through the argument's namespace and prints the name in place of the whole
// value.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Identifiers : public testing::TestWithParam<Case> {};

TEST_P(Identifiers, MaskAndStayMasked) {
    const Case& c = GetParam();
    const std::string once = mask_identifiers(c.input);
    EXPECT_EQ(once, c.expected);
    EXPECT_EQ(mask_identifiers(once), once) << "masking again changed it";
}

// Near misses show which rule applies. A spaced card number that fails the Luhn check stays as it
// is, since its groups are short, but the same digits joined are a run of 16 and are masked as
// one. Such runs start at 12 digits; 11 stay. Eighteen digits take the identity number's form, 14
// bullets and the last four. A password is masked whole, without the last four a card would keep,
// because secrets are handled before identifiers.
INSTANTIATE_TEST_SUITE_P(
    Mask, Identifiers,
    testing::Values(
        Case{"empty", "", ""}, Case{"card_spaces", "card 4111 1111 1111 1111 ok", "card " + M + " 1111 ok"},
        Case{"card_hyphens", "4111-1111-1111-1111", M + " 1111"}, Case{"card_joined", "4111111111111111", M + " 1111"},
        Case{"card_2_series", "2223 0031 2200 3222", M + " 3222"}, Case{"card_amex", "3782 822463 10005", M + " 0005"},
        Case{"card_luhn_fails_with_spaces", "4111 1111 1111 1112", "4111 1111 1111 1112"},
        Case{"card_luhn_fails_joined_is_long_digits", "4111111111111112", M + " 1112"},
        Case{"card_with_extra_group_fails_luhn", "4111 1111 1111 1111 123", "4111 1111 1111 1111 123"},
        Case{"eighteen_digits_left_for_cn_id", "441111111111111111", bullets(14) + "1111"},
        Case{"cn_id_x", "身份证11010519491231002X号", "身份证" + bullets(14) + "002X号"},
        Case{"cn_id_lower_x", "11010519491231002x", bullets(14) + "002x"},
        Case{"sg_id", "NRIC S1234567D.", "NRIC S" + M + "567D."},
        Case{"sg_id_lower_case_stays", "s1234567d", "s1234567d"}, Case{"hk_id", "A123456(7)", "A" + M + "56(7)"},
        Case{"hk_id_two_letters_space_a", "AB987654 (A)", "AB" + M + "54 (A)"},
        Case{"hk_id_unicode_space", "AB987654\u00A0(A)", "AB" + M + "54\u00A0(A)"},
        Case{"hk_id_glued_after", "A123456(7)x", "A" + M + "56(7)x"},
        Case{"my_id", "IC: 900101-14-5678", "IC: " + bullets(6) + "-" + bullets(2) + "-5678"},
        Case{"passport_seven", "E1234567", "E" + bullets(4) + "567"},
        Case{"passport_eight", "护照EA12345678。", "护照EA" + bullets(5) + "678。"},
        Case{"passport_lower_case_stays", "e1234567", "e1234567"},
        Case{"passport_glued_stays", "idE1234567", "idE1234567"},
        Case{"eleven_digits_stay", "12345678901", "12345678901"}, Case{"twelve_digits", "123456789012", M + " 9012"},
        Case{"long_digits_inside_a_word", "ab123456789012cd", "ab" + M + " 9012cd"},
        Case{"card_after_cjk", "卡号4111111111111111。", "卡号" + M + " 1111。"},
        Case{"card_glued_to_letter_is_long_digits", "x4111111111111111", "x" + M + " 1111"},
        // Other scripts' digits satisfy \d but leave fewer than four ASCII digits to keep.
        Case{"card_of_arabic_indic_digits", "4١١١ ١١١١ ١١١١ ١١١1", "4١١١ ١١١١ ١١١١ ١١١1"},
        Case{"fullwidth_digits_stay", "４１１１１１１１１１１１１１１１", "４１１１１１１１１１１１１１１１"},
        Case{"long_run_glued_to_card", "41111111111111124111 1111 1111 1111", M + " " + M + " 1111"},
        Case{"secrets_go_first", "password: 4111111111111111", "password: " + M}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(Mask, AsciiDigitsSkipOtherScripts) {
    // Returns the digits' values, not their characters, and skips Arabic-Indic and fullwidth ones.
    EXPECT_EQ(ascii_digits("a1٣2４9"), (std::vector<std::uint32_t>{1, 2, 9}));
    EXPECT_TRUE(ascii_digits("٣ no digits").empty());
}

TEST(Mask, InvalidUtf8AndLongLines) {
    // The literal is split because a hex escape would otherwise swallow the digits after it. The
    // bad byte becomes U+FFFD and the number behind it is still masked.
    EXPECT_EQ(mask_identifiers("\xff"
                               "123456789012"),
              "\uFFFD" + M + " 9012");
    // Matching that recursed or backtracked for each digit would run out of stack or time on this.
    const std::string line(10'000'000, '7');  // one digit run, no newline
    EXPECT_EQ(mask_identifiers(line), M + " 7777");
}

// Random mixes of identifiers, digits of other scripts and prose: one masking
// leaves nothing a second one would change and never adds an ASCII digit.
TEST(Mask, MaskingIsIdempotentOnRandomMixes) {
    // Pieces are joined without separators, so neighbours form new cases: "1" before
    // "4111111111111112" makes a run of 17 digits. M is among them so that some input is already
    // partly masked.
    const std::vector<std::string> fragments = {"4111 1111 1111 1111",
                                                "4111111111111112",
                                                "11010519491231002X",
                                                "S1234567D",
                                                "A123456(7)",
                                                "900101-14-5678",
                                                "E12345678",
                                                "1234567890123",
                                                "٣٣٣٣",
                                                "1",
                                                "22",
                                                "-",
                                                " ",
                                                "(",
                                                "A",
                                                "x",
                                                "卡号",
                                                "password: ab1",
                                                M};
    // The fixed seed repeats the same texts on each run with a given standard library, so a
    // failure can be reproduced.
    std::mt19937 random(17);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (int n = std::uniform_int_distribution<int>(1, 10)(random); n > 0; --n)
            text += fragments[random() % fragments.size()];
        const std::string once = mask_identifiers(text);
        // Would fail if a mask cut through a character of several bytes.
        ASSERT_TRUE(base::is_valid_utf8(once));
        ASSERT_EQ(mask_identifiers(once), once) << text;
        // Masking may keep digits or hide them, but the count must not grow.
        ASSERT_LE(ascii_digits(once).size(), ascii_digits(text).size()) << text;
    }
}

}  // namespace
