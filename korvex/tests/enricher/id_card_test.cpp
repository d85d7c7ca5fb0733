// The identity-paper reader: the document type from its keyword rules, the
// number each type reads with its confidence, and the name and dates.

#include "korvex/enricher/id_card.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace korvex::enricher::id_card {
namespace {

// `head`, a line feed, then Chinese characters up to `chars` characters in all.
std::string padded_to(std::string head, std::size_t chars) {
    head += "\n";
    for (std::size_t have = base::utf8_length(head); have < chars; ++have) head += "中";
    return head;
}

struct Reading {
    CardType type;
    std::optional<std::string> number;
    float confidence;
};

void expect_reading(const IdCardFields& fields, const Reading& want, const char* name) {
    EXPECT_EQ(card_type_name(fields.card_type), card_type_name(want.type)) << name;
    EXPECT_EQ(fields.document_number, want.number) << name;
    EXPECT_FLOAT_EQ(fields.confidence, want.confidence) << name;
}

TEST(IdCardType, DecidesTheTypeAndReadsItsNumber) {
    struct Case {
        const char* name;
        std::string text;
        Reading want;
    };
    const std::vector<Case> cases = {
        {"resident card with a right check character",
         "居民身份证\n公民身份号码 11010519491231002X",
         {CardType::chinese_national_id, "11010519491231002X", 0.98f}},
        {"the same number with a wrong last character",
         "身份证 110105194912310021",
         {CardType::chinese_national_id, "110105194912310021", 0.5f}},
        {"a lower-case x is stored upper-cased",
         "身份证号：11010519491231002x",
         {CardType::chinese_national_id, "11010519491231002X", 0.98f}},
        {"a resident number in Arabic-Indic digits is read but fails the check",
         "身份证 ١١٠١٠٥١٩٤٩١٢٣١٠٠٢X",
         {CardType::chinese_national_id, "١١٠١٠٥١٩٤٩١٢٣١٠٠٢X", 0.5f}},
        {"passport word without a number", "PASSPORT\nName: Anna Lee\n", {CardType::passport, std::nullopt, 0}},
        {"passport number", "PASSPORT\np123456789\n", {CardType::passport, "P123456789", 0.9f}},
        {"passport number after its label", "Passport No: e1234567", {CardType::passport, "E1234567", 0.9f}},
        {"machine-readable zone", "P<USASMITH<<ANNA", {CardType::passport, std::nullopt, 0}},
        {"Singapore NRIC on a short identity card",
         "REPUBLIC OF SINGAPORE\nIDENTITY CARD\nS1234567D",
         {CardType::national_id, "S1234567D", 0.85f}},
        {"NRIC with a companion word", "NRIC S1234567D\nRace CHINESE", {CardType::national_id, "S1234567D", 0.85f}},
        {"NRIC without a companion decides nothing", "NRIC S1234567D", {CardType::unknown, std::nullopt, 0}},
        {"Hong Kong number loses the blank before its bracket",
         "HONG KONG IDENTITY CARD\nA123456 (7)",
         {CardType::national_id, "A123456(7)", 0.85f}},
        {"Hong Kong number with two letters",
         "IDENTITY CARD AB987654(A)",
         {CardType::national_id, "AB987654(A)", 0.85f}},
        {"Malaysian MyKad", "MyKad\n900101-14-5678", {CardType::national_id, "900101-14-5678", 0.85f}},
        {"a resident number defers the identity card to the resident-card words",
         "IDENTITY CARD\nS1234567D\n11010519491231002X",
         {CardType::chinese_national_id, "11010519491231002X", 0.98f}},
        {"mixed-case identity card words pass the upper-cased test",
         "Identity Card\nS1234567D",
         {CardType::national_id, "S1234567D", 0.85f}},
        {"but not the resident-card test, which is case as written",
         "Identity Card\nName: Anna Lee",
         {CardType::unknown, std::nullopt, 0}},
        {"upper-case identity card words make a resident card",
         "IDENTITY CARD\nName: Anna Lee",
         {CardType::chinese_national_id, std::nullopt, 0}},
        {"licence number after DL", "DRIVER LICENSE\nDL 12345678", {CardType::drivers_license, "12345678", 0.8f}},
        {"licence number after DLN", "DLN: d1234567", {CardType::drivers_license, "d1234567", 0.8f}},
        {"Chinese licence number", "驾驶证号：A12345678", {CardType::drivers_license, "A12345678", 0.8f}},
        {"licence word without a number", "DRIVER'S LICENSE\nClass C", {CardType::drivers_license, std::nullopt, 0}},
        {"card number passing Luhn", "VISA\n4111 1111 1111 1111", {CardType::credit_card, "4111111111111111", 0.99f}},
        {"card number failing Luhn", "VISA\n4111 1111 1111 1112", {CardType::credit_card, "4111111111111112", 0.4f}},
        {"hyphens go too", "Debit card 4111-1111-1111-1111", {CardType::credit_card, "4111111111111111", 0.99f}},
        {"a tab between groups stays",
         "MASTERCARD 4111\t1111 1111 1111",
         {CardType::credit_card, "4111\t111111111111", 0.99f}},
        {"19 digits passing Luhn",
         "VISA 4111 1111 1111 1111110",
         {CardType::credit_card, "4111111111111111110", 0.99f}},
        {"fullwidth digits leave 13 ASCII digits passing Luhn",
         "VISA １２３1 1111 1111 1112",
         {CardType::credit_card, "１２３1111111111112", 0.99f}},
        {"fullwidth digits leave 12 ASCII digits",
         "VISA ４１１１ 1111 1111 1111",
         {CardType::credit_card, "４１１１111111111111", 0.4f}},
        {"a card number after 卡号",
         "DEBIT 卡号：6222 0212 3456 7890",
         {CardType::credit_card, "6222021234567890", 0.4f}},
        {"a purchase word makes no card", "VISA\n4111 1111 1111 1111\nTOTAL", {CardType::unknown, std::nullopt, 0}},
        {"no type decided, a resident number",
         "holder 440304199001011233",
         {CardType::chinese_national_id, "440304199001011233", 0.98f}},
        {"no type decided, a passport number", "travel document P12345678", {CardType::passport, "P12345678", 0.9f}},
        {"nothing", "hello there", {CardType::unknown, std::nullopt, 0}},
        {"empty", "", {CardType::unknown, std::nullopt, 0}},
    };
    for (const auto& c : cases) expect_reading(extract_id_card(c.text), c.want, c.name);
}

TEST(IdCardType, TypesByNumbersAndCardWordsOnlyShortTexts) {
    struct Case {
        const char* name;
        std::string text;
        Reading want;
    };
    const std::vector<Case> cases = {
        {"identity card of 600 characters",
         padded_to("IDENTITY CARD S1234567D", 600),
         {CardType::national_id, "S1234567D", 0.85f}},
        {"identity card of 601 characters falls to the resident-card words",
         padded_to("IDENTITY CARD S1234567D", 601),
         {CardType::chinese_national_id, std::nullopt, 0}},
        {"payment card of 600 characters",
         padded_to("VISA 4111 1111 1111 1111", 600),
         {CardType::credit_card, "4111111111111111", 0.99f}},
        {"payment card of 601 characters",
         padded_to("VISA 4111 1111 1111 1111", 601),
         {CardType::unknown, std::nullopt, 0}},
        {"a long passport is still a passport",
         padded_to("PASSPORT P12345678", 5000),
         {CardType::passport, "P12345678", 0.9f}},
    };
    for (const auto& c : cases) expect_reading(extract_id_card(c.text), c.want, c.name);
}

TEST(IdCardType, ReadsNameAndDatesWhateverTheNumber) {
    const auto fields = extract_id_card("PASSPORT\nGIVEN NAMES: ANNA MARIA\n12 MAR 1985\nEXP 01/2030");
    EXPECT_EQ(fields.card_type, CardType::passport);
    EXPECT_EQ(fields.document_number, std::nullopt);
    EXPECT_EQ(fields.confidence, 0);
    EXPECT_EQ(fields.full_name, "ANNA MARIA");
    EXPECT_EQ(fields.date_of_birth, "1985-03-12");
    EXPECT_EQ(fields.expiry_date, "2030-01-01");
}

TEST(IdCardType, NamesEveryType) {
    EXPECT_EQ(card_type_name(CardType::passport), "passport");
    EXPECT_EQ(card_type_name(CardType::chinese_national_id), "chinese_national_id");
    EXPECT_EQ(card_type_name(CardType::national_id), "national_id");
    EXPECT_EQ(card_type_name(CardType::drivers_license), "drivers_license");
    EXPECT_EQ(card_type_name(CardType::credit_card), "credit_card");
    EXPECT_EQ(card_type_name(CardType::unknown), "unknown");
}

TEST(IdCardNumber, ChecksTheResidentCheckCharacter) {
    struct Case {
        const char* name;
        std::string_view candidate;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"check character X", "11010519491231002X", true},
        {"lower-case x", "11010519491231002x", true},
        {"check digit", "440304199001011233", true},
        {"another check digit", "320106198503124561", true},
        {"wrong check digit", "110105194912310021", false},
        {"X for a digit", "44030419900101123X", false},
        {"17 characters", "11010519491231002", false},
        {"19 characters", "11010519491231002X1", false},
        {"X inside", "1101051949123100X2", false},
        {"a letter other than X", "11010519491231002Y", false},
        {"Arabic-Indic digits", "١١٠١٠٥١٩٤٩١٢٣١٠٠٢X", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_chinese_id(c.candidate), c.valid) << c.name;
}

TEST(IdCardNumber, ReadsEachNumberFromItsPatterns) {
    using Extract = std::optional<DocumentNumber> (*)(std::string_view);
    struct Case {
        const char* name;
        Extract extract;
        std::string_view text;
        std::optional<std::string> number;
        float confidence;
    };
    const std::vector<Case> cases = {
        {"resident number glued to its label (no word boundary)", extract_chinese_id, "身份证号11010519491231002X",
         "11010519491231002X", 0.98f},
        {"resident number after 公民身份号码", extract_chinese_id, "公民身份号码：440304199001011233",
         "440304199001011233", 0.98f},
        {"resident number inside a longer run", extract_chinese_id, "1101051949123100231", std::nullopt, 0},
        {"passport number of nine digits", extract_passport_number, "no. P123456789.", "P123456789", 0.9f},
        {"passport number glued to letters", extract_passport_number, "XP12345678", std::nullopt, 0},
        {"passport label with a short number", extract_passport_number, "Passport: AB12", std::nullopt, 0},
        {"passport number glued to Chinese", extract_passport_number, "护照P12345678", std::nullopt, 0},
        {"Singapore FIN", extract_national_id, "FIN G7654321K", "G7654321K", 0.85f},
        {"Singapore letters are upper case only", extract_national_id, "s1234567d", std::nullopt, 0},
        {"Hong Kong without a blank", extract_national_id, "Z683365(5)", "Z683365(5)", 0.85f},
        {"MyKad needs its hyphens", extract_national_id, "900101145678", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto found = c.extract(c.text);
        EXPECT_EQ(found ? std::optional<std::string>(found->number) : std::nullopt, c.number) << c.name;
        if (found) {
            EXPECT_FLOAT_EQ(found->confidence, c.confidence) << c.name;
        }
    }
}

TEST(IdCardNumber, GivesACardNumberItsLuhnConfidence) {
    struct Case {
        const char* name;
        std::string_view cleaned;
        float confidence;
    };
    const std::vector<Case> cases = {
        {"12 digits passing Luhn are too few", "411111111117", 0.4f},
        {"13 digits passing Luhn", "4111111111119", 0.99f},
        {"16 digits passing Luhn", "4111111111111111", 0.99f},
        {"16 digits failing Luhn", "4111111111111112", 0.4f},
        {"19 digits passing Luhn", "4111111111111111110", 0.99f},
        {"20 digits passing Luhn are too many", "41111111111111111115", 0.4f},
        {"white space between digits is passed over", "4111\t1111\u00A01111 1111", 0.99f},
        {"fullwidth digits are not counted", "４１１１111111111111", 0.4f},
        {"empty", "", 0.4f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(card_number_confidence(c.cleaned), c.confidence) << c.name;
}

TEST(IdCardName, TakesTheFirstNameLongerThanTwoBytes) {
    struct Case {
        const char* name;
        std::string_view text;
        std::optional<std::string> full_name;
    };
    const std::vector<Case> cases = {
        {"given names", "GIVEN NAMES: ANNA MARIA\n123", "ANNA MARIA"},
        {"one given letter trims to one byte; the next pattern is tried", "GIVEN NAMES: J    12\nFull name: Anna Lee",
         "Anna Lee"},
        {"a labelled name runs over a line feed, as its class holds white space", "Name: JOHN SMITH\nDOB 01/02/1990",
         "JOHN SMITH\nDOB"},
        {"姓名 and a line break", "姓名：张三\n性别：男", "张三"},
        {"姓名 without a line break runs to ten characters", "姓名：张三性别男民族汉出生年月", "张三性别男民族汉出生"},
        {"one Chinese character and a blank trim to three bytes", "姓名：张 ", "张"},
        {"two ASCII letters are too short", "姓名：Li", std::nullopt},
        {"mixed scripts", "Name: Zhang San 张三", "Zhang San"},
        {"no name", "nothing here", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_name(c.text), c.full_name) << c.name;
}

TEST(IdCardDate, ReadsTheFirstValidDateOfBirth) {
    struct Case {
        const char* name;
        std::string_view text;
        std::optional<std::string> date;
    };
    const std::vector<Case> cases = {
        {"labelled figures are month first", "DOB 03/04/1990", "1990-03-04"},
        {"month 13 is refused and the later patterns tried", "DOB 13/04/1990\nDate of birth: 1985-07-09", "1985-07-09"},
        {"month 13 alone", "DOB 13/04/1990", std::nullopt},
        {"day 32", "Birth date 01/32/1990", std::nullopt},
        {"before 1900", "DOB 01/02/1899", std::nullopt},
        {"1900 itself", "DOB 01/02/1900", "1900-01-02"},
        {"day, month word, year", "Born 12 mar 1985", "1985-03-12"},
        {"a long month word", "Date of birth 9 September 1979", "1979-09-09"},
        {"year first after its label", "DOB: 1990-12-31", "1990-12-31"},
        {"Chinese", "出生日期：1990年3月5日", "1990-03-05"},
        {"other-script figures read as 0", "DOB ٠٣/٠٤/١٩٩٠", std::nullopt},
        {"a fullwidth year reads as 0", "Born 12 MAR １９８５", std::nullopt},
        {"mixed scripts", "姓名：张三 DOB 03/04/1990", "1990-03-04"},
        {"none", "no date", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_dob(c.text), c.date) << c.name;
}

TEST(IdCardDate, ReadsTheFirstValidExpiry) {
    struct Case {
        const char* name;
        std::string_view text;
        std::optional<std::string> date;
    };
    const std::vector<Case> cases = {
        {"month and year is the first of the month", "EXP 12/2030", "2030-12-01"},
        {"month, day and year", "Expires: 12/25/2030", "2030-12-25"},
        {"before 2000", "Expiry 01/1999", std::nullopt},
        {"month 0", "VALID THRU 00/2030", std::nullopt},
        {"day 0 of month, day and year", "EXP 12/00/2030", std::nullopt},
        {"day, month word, year", "Date of expiration 15 JUN 2031", "2031-06-15"},
        {"the day of a month-word expiry is not checked", "EXP 00 JAN 2030", "2030-01-00"},
        {"valid until", "Valid until 3/2029", "2029-03-01"},
        {"Chinese", "有效期至2035年8月1日", "2035-08-01"},
        {"Chinese before 2000", "有效期至1999年8月1日", std::nullopt},
        {"fullwidth year reads as 0", "EXP 12/２０３０", std::nullopt},
        {"none", "no date", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_expiry(c.text), c.date) << c.name;
}

TEST(IdCardDate, NumbersAMonthByItsFirstThreeLetters) {
    struct Case {
        std::string_view word;
        int month;
    };
    const std::vector<Case> cases = {
        {"JAN", 1}, {"feb", 2}, {"Sept", 9}, {"DECEMBER", 12}, {"ſep", 9}, {"Ju", 0}, {"", 0}, {"XYZ", 0}, {"一月", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(month_from_abbr(c.word), c.month) << c.word;
}

TEST(IdCardLargeText, FinishesOnAMegabyteOfNearMatches) {
    std::string text = "IDENTITY CARD\n";
    const std::string near_misses =
        "TOTAL TOTAL 身份证号 x P1234567 S123456 A12345 (7) DOB 13/13/1990 EXP 13/1999 GIVEN NAMES: J 1 "
        "12345678901234567890123456789012345678901234567890 \n                                        \n";
    while (text.size() < (1u << 20)) text += near_misses;
    const auto fields = extract_id_card(text);
    EXPECT_EQ(fields.card_type, CardType::chinese_national_id);
    EXPECT_EQ(fields.document_number, std::nullopt);
    EXPECT_EQ(fields.date_of_birth, std::nullopt);
    EXPECT_EQ(fields.expiry_date, std::nullopt);
}

}  // namespace
}  // namespace korvex::enricher::id_card
