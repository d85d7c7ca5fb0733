/*
 * Reads a card type, document number, name, birth date and expiry date from plain text. Key words
 * choose the type first, and the type then chooses the list of number patterns to run. Only when
 * no words decide does a resident or passport number found in the text set the type. Name and
 * dates are read whatever the type. Patterns run on the text as written, while the word lists are
 * split between that text and an upper-cased copy.
 */
#include "korvex/enricher/id_card.hpp"

#include <algorithm>
#include <iterator>
#include <span>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "korvex/enricher/patterns.hpp"
#include "velk_text/chars.hpp"

namespace korvex::enricher::id_card {
namespace {

using patterns::compiled;
using patterns::Pattern;

template <std::size_t n>
using Words = std::array<std::string_view, n>;

// Tested on the upper-cased text.
constexpr Words<4> passport_words = {"PASSPORT", "P<", "UNITED STATES OF AMERICA", "护照"};
constexpr Words<3> identity_card_words = {"IDENTITY CARD", "MYKAD", "KAD PENGENALAN"};
constexpr Words<4> nric_companions = {"DATE OF BIRTH", "DATE OF ISSUE", "RACE", "COUNTRY/PLACE OF BIRTH"};
constexpr Words<6> card_words = {"CREDIT", "DEBIT", "VISA", "MASTERCARD", "AMEX", "DISCOVER"};
constexpr Words<13> purchase_words = {"TOTAL",   "AMOUNT", "INVOICE", "RECEIPT", "PAID", "PAYMENT", "TRANSACTION",
                                      "BALANCE", "合计",   "金额",    "发票",    "收据", "交易"};
// Tested on the text as written, so "Identity Card" is no resident card here.
constexpr Words<5> resident_card_words = {"IDENTITY CARD", "NATIONAL ID", "CITIZEN ID", "身份证", "居民身份证"};
constexpr Words<6> licence_words = {"DRIVER LICENSE", "DRIVER'S LICENSE", "DL ", "DLN", "驾驶证", "驾照"};

// The position gives the month number, so the order must stay.
constexpr Words<12> month_abbrs = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Passport, national and licence numbers get a fixed confidence, since only their pattern vouches
// for them. Resident and payment card numbers carry a check digit, and its outcome picks the valid
// or the unchecked value.
constexpr float passport_confidence = 0.9f;
constexpr float resident_valid_confidence = 0.98f;
constexpr float resident_unchecked_confidence = 0.5f;
constexpr float national_confidence = 0.85f;
constexpr float licence_confidence = 0.8f;
constexpr float card_valid_confidence = 0.99f;
constexpr float card_unchecked_confidence = 0.4f;

bool holds(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

template <std::size_t n>
bool holds_any(std::string_view text, const Words<n>& words) {
    return std::ranges::any_of(words, [&](std::string_view word) { return holds(text, word); });
}

std::string group_text(const patterns::Match& match) { return std::string(match.group(1).value_or("")); }

// The order of the tests is the priority: a passport page that mentions VISA is still a passport.
// A short text with "IDENTITY CARD" in capitals but no national number falls through to the
// resident-card words and becomes chinese_national_id.
std::optional<CardType> decided_type(std::string_view text, std::string_view upper) {
    if (holds_any(upper, passport_words)) return CardType::passport;
    const bool short_text = base::utf8_length(text) <= short_text_chars;
    // "NRIC" alone is not enough; one of the companion phrases must appear as well.
    const bool identity_card =
        holds_any(upper, identity_card_words) || (holds(upper, "NRIC") && holds_any(upper, nric_companions));
    // A resident number defers to the resident-card words below.
    if (short_text && identity_card && !extract_chinese_id(text) && extract_national_id(text)) {
        return CardType::national_id;
    }
    if (holds_any(text, resident_card_words)) return CardType::chinese_national_id;
    if (holds_any(text, licence_words)) return CardType::drivers_license;
    // The purchase words keep out receipts paid by card: a short text with both VISA and TOTAL is
    // left undecided.
    if (short_text && holds_any(upper, card_words) && !holds_any(upper, purchase_words)) return CardType::credit_card;
    return std::nullopt;
}

std::optional<DocumentNumber> licence_number(std::string_view text) {
    const auto found = patterns::first_in(compiled<drivers_license_re>(), text);
    if (!found) return std::nullopt;
    return DocumentNumber{group_text(found->match), licence_confidence};
}

std::optional<DocumentNumber> card_number(std::string_view text) {
    const auto found = patterns::first_in(compiled<card_re>(), text);
    if (!found) return std::nullopt;
    // Only blanks and hyphens go; other white space the pattern let through stays.
    std::string cleaned = group_text(found->match);
    std::erase_if(cleaned, [](char c) { return c == ' ' || c == '-'; });
    // Scored before the string is moved into the result, as its content is unspecified after the
    // move.
    const float confidence = card_number_confidence(cleaned);
    return DocumentNumber{std::move(cleaned), confidence};
}

std::optional<DocumentNumber> number_for(CardType type, std::string_view text) {
    switch (type) {
        case CardType::passport: return extract_passport_number(text);
        case CardType::chinese_national_id: return extract_chinese_id(text);
        case CardType::national_id: return extract_national_id(text);
        case CardType::drivers_license: return licence_number(text);
        case CardType::credit_card: return card_number(text);
        case CardType::unknown: break;
    }
    return std::nullopt;
}

enum class DayCheck { none, not_zero, one_to_31 };

// Which groups of one date pattern hold the year, month and day, and what makes them valid.
struct DateRule {
    // Groups count from 1, because group 0 is the whole match; that leaves 0 free to mean "no day"
    // below.
    std::size_t year_group;
    std::size_t month_group;
    std::size_t day_group;  // 0: the pattern has no day, and the first of the month is meant
    bool month_word;
    DayCheck day_check;
    unsigned earliest_year;
};

// Row i serves pattern i of dob_re, so the two lists must keep the same length and order. The
// second row reads groups 03, 04 and 1990 as 1990-03-04.
constexpr std::array<DateRule, 4> dob_rules = {{
    {3, 2, 1, true, DayCheck::one_to_31, 1900},
    {3, 1, 2, false, DayCheck::one_to_31, 1900},  // month first
    {1, 2, 3, false, DayCheck::one_to_31, 1900},
    {1, 2, 3, false, DayCheck::one_to_31, 1900},
}};
// Paired by position with expiry_re in the same way. The second row has no day group, so month 12
// and year 2030 give 2030-12-01.
constexpr std::array<DateRule, 4> expiry_rules = {{
    {3, 2, 1, true, DayCheck::none, 2000},
    {2, 1, 0, false, DayCheck::none, 2000},
    {3, 1, 2, false, DayCheck::not_zero, 2000},  // month first
    {1, 2, 3, false, DayCheck::none, 2000},
}};

bool day_passes(DayCheck check, unsigned day) {
    switch (check) {
        case DayCheck::none: return true;
        case DayCheck::not_zero: return day != 0;
        case DayCheck::one_to_31: return day >= 1 && day <= 31;
    }
    return false;
}

std::optional<std::string> date_by(const DateRule& rule, const patterns::Match& match) {
    // Match::number gives 0 for a group that is absent, overflows or is not all ASCII digits, and
    // month_from_abbr gives 0 for an unknown word. The tests below then turn down a zero year or
    // month.
    const unsigned year = match.number(rule.year_group);
    const unsigned month = rule.month_word
                               ? static_cast<unsigned>(month_from_abbr(match.group(rule.month_group).value_or("")))
                               : match.number(rule.month_group);
    const unsigned day = rule.day_group == 0 ? 1 : match.number(rule.day_group);
    if (month < 1 || month > 12 || !day_passes(rule.day_check, day) || year < rule.earliest_year) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

// Each pattern's first match only: an invalid one moves on to the next pattern.
std::optional<std::string> first_valid_date(std::span<const Pattern> list, std::span<const DateRule> rules,
                                            std::string_view text) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto match = list[i].first_match(text);
        if (!match) continue;
        if (auto date = date_by(rules[i], *match)) return date;
    }
    return std::nullopt;
}

}  // namespace

// add_id_card stores these names as the card_type field, so a changed spelling changes the
// extracted data.
std::string_view card_type_name(CardType type) {
    switch (type) {
        case CardType::passport: return "passport";
        case CardType::chinese_national_id: return "chinese_national_id";
        case CardType::national_id: return "national_id";
        case CardType::drivers_license: return "drivers_license";
        case CardType::credit_card: return "credit_card";
        case CardType::unknown: break;
    }
    return "unknown";
}

IdCardFields extract_id_card(std::string_view text) {
    IdCardFields fields;
    const std::string upper = velk_text::upper_text(text);
    std::optional<DocumentNumber> number;
    // A type decided by words stands even when number_for finds nothing; the two fallbacks are
    // then not tried, and the result has a type but no number.
    if (const auto type = decided_type(text, upper)) {
        fields.card_type = *type;
        number = number_for(*type, text);
    } else if ((number = extract_chinese_id(text))) {
        fields.card_type = CardType::chinese_national_id;
    } else if ((number = extract_passport_number(text))) {
        fields.card_type = CardType::passport;
    }
    // The number's confidence becomes that of the whole reading, and add_id_card attaches it to
    // the name and dates too. Without a number, the confidence keeps the value IdCardFields starts
    // with.
    if (number) {
        fields.document_number = std::move(number->number);
        fields.confidence = number->confidence;
    }
    fields.full_name = extract_name(text);
    fields.date_of_birth = extract_dob(text);
    fields.expiry_date = extract_expiry(text);
    return fields;
}

std::optional<DocumentNumber> extract_passport_number(std::string_view text) {
    const auto found = patterns::first_in(compiled<passport_re>(), text);
    if (!found) return std::nullopt;
    return DocumentNumber{velk_text::upper_text(group_text(found->match)), passport_confidence};
}

std::optional<DocumentNumber> extract_chinese_id(std::string_view text) {
    const auto found = patterns::first_in(compiled<chinese_id_re>(), text);
    if (!found) return std::nullopt;
    // A final "x" is stored as "X", the form the check character table uses.
    std::string number = velk_text::upper_text(group_text(found->match));
    // A failed check lowers the confidence from 0.98 to 0.5 but keeps the number. For decided_type
    // any match counts, valid or not, and rules out national_id.
    const float confidence = validate_chinese_id(number) ? resident_valid_confidence : resident_unchecked_confidence;
    return DocumentNumber{std::move(number), confidence};
}

std::optional<DocumentNumber> extract_national_id(std::string_view text) {
    const auto found = patterns::first_in(compiled<national_id_re>(), text);
    if (!found) return std::nullopt;
    std::string number = group_text(found->match);
    // The Hong Kong form; the optional blank before its bracket is not kept.
    if (const auto check = found->match.group(2)) number.append("(").append(*check).append(")");
    return DocumentNumber{std::move(number), national_confidence};
}

bool validate_chinese_id(std::string_view candidate) {
    // The GB 11643 weights: 2^(18 - i) mod 11 for the i-th character from the left.
    constexpr std::array<int, 17> weights = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
    constexpr std::string_view check_characters = "10X98765432";
    const std::string upper = velk_text::upper_text(candidate);
    // Must come before the loop and the read of upper[17], which index without a bounds test.
    if (upper.size() != 18) return false;
    int sum = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (upper[i] < '0' || upper[i] > '9') return false;
        sum += (upper[i] - '0') * weights[i];
    }
    // The remainder picks the expected last character. A 1 followed by sixteen zeros sums to 7,
    // and index 7 asks for "5"; a remainder of 2 asks for "X", which is why the last place alone
    // may hold a letter.
    return upper[17] == check_characters[static_cast<std::size_t>(sum % 11)];
}

// The Luhn check: counted from the right, every second digit is doubled, and the total must be a
// multiple of 10. The test number 4111111111111111 gives 8 from the plain ones, 14 from the seven
// doubled ones and 8 from the doubled 4, so 30 and valid.
float card_number_confidence(std::string_view cleaned_number) {
    std::string digits;
    // Anything but ASCII digits drops out here, so white space left by card_number does not count
    // towards the length of 13 to 19.
    std::ranges::copy_if(cleaned_number, std::back_inserter(digits), [](char c) { return c >= '0' && c <= '9'; });
    if (digits.size() < 13 || digits.size() > 19) return card_unchecked_confidence;
    int sum = 0;
    bool doubled = false;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        int digit = *it - '0';
        // Taking off 9 equals adding the two digits of the product: 7 doubled is 14, which counts
        // as 5.
        if (doubled) digit = digit * 2 > 9 ? digit * 2 - 9 : digit * 2;
        sum += digit;
        doubled = !doubled;
    }
    return sum % 10 == 0 ? card_valid_confidence : card_unchecked_confidence;
}

std::optional<std::string> extract_name(std::string_view text) {
    for (const Pattern& pattern : compiled<name_re>()) {
        const auto match = pattern.first_match(text);
        if (!match) continue;
        std::string name = velk_text::trim_space(match->group(1).value_or(""));
        // The size is in bytes: "Al" is turned down, while a single Chinese character of three
        // UTF-8 bytes passes. A name turned down here sends the search on to the next pattern.
        if (name.size() > 2) return name;
    }
    return std::nullopt;
}

std::optional<std::string> extract_dob(std::string_view text) {
    return first_valid_date(compiled<dob_re>(), dob_rules, text);
}

// Dates already past are returned too; nothing here compares them with today.
std::optional<std::string> extract_expiry(std::string_view text) {
    return first_valid_date(compiled<expiry_re>(), expiry_rules, text);
}

// Only the first three bytes count, so "Sep", "Sept" and "september" all give 9. A shorter or
// unknown word gives 0, which date_by rejects as a month.
int month_from_abbr(std::string_view word) {
    const std::string upper = velk_text::upper_text(word);
    if (upper.size() < 3) return 0;
    const auto found = std::ranges::find(month_abbrs, std::string_view(upper).substr(0, 3));
    return found == month_abbrs.end() ? 0 : static_cast<int>(found - month_abbrs.begin()) + 1;
}

}  // namespace korvex::enricher::id_card
