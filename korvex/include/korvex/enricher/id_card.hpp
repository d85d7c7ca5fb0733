#pragma once
// The typed facts of an identity paper, read from its plain text: which kind
// of paper it is (passport, Chinese resident identity card with its check
// character, the identity cards of Singapore, Hong Kong and Malaysia, driving
// licence, payment card), its number, the holder's name, the date of birth and
// the expiry date. Whether the text is an identity paper at all is decided
// before (kind:id_card); the reading itself never fails: a fact that is not
// found is absent.
//
// Pure functions of the text; they share only the compiled pattern lists
// below, made once per process on first use, so readings may run on any
// number of threads. Patterns are in the dialect of enricher/patterns.hpp;
// each list is tried in order, and only each pattern's first match counts.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvex::enricher::id_card {

enum class CardType { passport, chinese_national_id, national_id, drivers_license, credit_card, unknown };

// "passport", "chinese_national_id", "national_id", "drivers_license",
// "credit_card", "unknown": the stored card_type.
std::string_view card_type_name(CardType type);

struct IdCardFields {
    std::optional<std::string> document_number;
    std::optional<std::string> full_name;
    std::optional<std::string> date_of_birth;  // "YYYY-MM-DD"
    std::optional<std::string> expiry_date;    // "YYYY-MM-DD"
    float confidence = 0;                      // of the document number; 0 without one
    CardType card_type = CardType::unknown;
};

struct DocumentNumber {
    std::string number;
    float confidence;
};

// A text of at most this many characters (Unicode scalar values) is short:
// only a short text may be typed by the numbers in it or as a payment card.
inline constexpr std::size_t short_text_chars = 600;

inline constexpr std::array<std::string_view, 2> passport_re = {
    R"(\b([Pp]\d{8,9})\b)",
    R"((?i)passport\s*(?:no|number|#)?[\s:]*([A-Z0-9]{6,12}))",
};
inline constexpr std::array<std::string_view, 3> chinese_id_re = {
    R"(\b(\d{17}[\dXx])\b)",
    R"(身份证号?[\s:：]*(\d{17}[\dXx]))",
    R"(公民身份号码[\s:：]*(\d{17}[\dXx]))",
};
// Singapore NRIC and FIN; Hong Kong with its bracketed check digit; Malaysian MyKad.
inline constexpr std::array<std::string_view, 3> national_id_re = {
    R"(\b([STFGM]\d{7}[A-Z])\b)",
    R"(\b([A-Z]{1,2}\d{6})\s?\(([0-9A])\))",
    R"(\b(\d{6}-\d{2}-\d{4})\b)",
};
inline constexpr std::array<std::string_view, 2> drivers_license_re = {
    R"((?i)(?:DL|DLN|LIC|LICENSE)\s*(?:NO|NUMBER|#)?[\s:]*([A-Z0-9]{6,12}))",
    R"(驾驶证号?[\s:：]*([A-Z0-9]{6,18}))",
};
inline constexpr std::array<std::string_view, 2> card_re = {
    R"(\b(\d{4}[\s-]?\d{4}[\s-]?\d{4}[\s-]?\d{4,7})\b)",
    R"(卡号[\s:：]*(\d{4}[\s-]?\d{4}[\s-]?\d{4}[\s-]?\d{4,7}))",
};
inline constexpr std::array<std::string_view, 3> name_re = {
    R"((?i)(?:GIVEN\s*NAMES?)[\s:]*([A-Z][A-Z\s]{2,30}))",
    R"((?i)(?:NAME|FULL\s*NAME)[\s:]*([A-Z][a-zA-Z\s,]{4,40}))",
    R"(姓名[\s:：]*([^\n]{2,10}))",
};
inline constexpr std::array<std::string_view, 4> dob_re = {
    R"((?i)\b(\d{1,2})\s+(JAN|FEB|MAR|APR|MAY|JUNE?|JULY?|AUG|SEP[T]?|OCT|NOV|DEC)[A-Z]*\s+(\d{4})\b)",
    R"((?i)(?:DOB|DATE\s*OF\s*BIRTH|BIRTH\s*DATE)[\s:]*(\d{1,2})[/-](\d{1,2})[/-](\d{4}))",
    R"((?i)(?:DOB|DATE\s*OF\s*BIRTH)[\s:]*(\d{4})[/-](\d{1,2})[/-](\d{1,2}))",
    R"(出生日期?[\s:：]*(\d{4})年(\d{1,2})月(\d{1,2})日)",
};
inline constexpr std::array<std::string_view, 4> expiry_re = {
    R"((?i)(?:EXP|EXPIRY|EXPIRES?|EXPIRATION|VALID\s*(?:THRU|UNTIL)|DATE\s*OF\s*EXPIRATION)[\s:]*(\d{1,2})\s+)"
    R"((JAN|FEB|MAR|APR|MAY|JUNE?|JULY?|AUG|SEP[T]?|OCT|NOV|DEC)[A-Z]*\s+(\d{4}))",
    R"((?i)(?:EXP|EXPIRY|EXPIRES?|EXPIRATION|VALID\s*(?:THRU|UNTIL))[\s:]*(\d{1,2})[/-](\d{4}))",
    R"((?i)(?:EXP|EXPIRY|EXPIRES?|EXPIRATION|VALID\s*(?:THRU|UNTIL))[\s:]*(\d{1,2})[/-](\d{1,2})[/-](\d{4}))",
    R"(有效期至?[\s:：]*(\d{4})年(\d{1,2})月(\d{1,2})日)",
};

// The whole reading. The type comes from keyword tests (upper-cased text for
// the passport, identity-card, NRIC, payment-card and purchase words; the text
// as written for the resident-card and licence words), the first that decides:
// passport; a short identity-card text with a national number and no resident
// number; resident card; licence; a short payment-card text without purchase
// words. The number is then read for that type (none: the type stays, with
// confidence 0). With no type decided, a resident number makes a resident
// card, else a passport number a passport, else "unknown". The name and the
// dates are read in every case.
IdCardFields extract_id_card(std::string_view text);

// The first passport_re match, upper-cased; confidence 0.9.
std::optional<DocumentNumber> extract_passport_number(std::string_view text);
// The first chinese_id_re match, upper-cased; 0.98 when validate_chinese_id
// accepts it, else 0.5.
std::optional<DocumentNumber> extract_chinese_id(std::string_view text);
// The first national_id_re match; the Hong Kong form as "A123456(7)", without
// a space before the bracket; confidence 0.85, no check digit verified.
std::optional<DocumentNumber> extract_national_id(std::string_view text);

// GB 11643 (ISO 7064 MOD 11-2): upper-cased, 18 bytes, 17 ASCII digits and a
// digit or X that is the check character of the weighted sum.
bool validate_chinese_id(std::string_view candidate);

// A payment-card number with blanks and hyphens already removed: 0.99 when it
// has 13 to 19 ASCII digits that pass the Luhn check, else 0.4.
float card_number_confidence(std::string_view cleaned_number);

// The first name_re group longer than 2 bytes once trimmed.
std::optional<std::string> extract_name(std::string_view text);
// The first valid dob_re date, "YYYY-MM-DD": labelled figures are month/day/year
// or year/month/day; the year 1900 or later, the day 1 to 31.
std::optional<std::string> extract_dob(std::string_view text);
// The first valid expiry_re date, "YYYY-MM-DD": the year 2000 or later; a
// month/year is the first of that month; figures are month/day/year.
std::optional<std::string> extract_expiry(std::string_view text);

// 1 to 12 from the first three letters of the upper-cased word ("Sept" 9),
// 0 for anything else or anything shorter.
int month_from_abbr(std::string_view word);

}  // namespace korvex::enricher::id_card
