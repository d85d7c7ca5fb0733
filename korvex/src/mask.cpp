#include "korvex/mask.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>

#include <re2/re2.h>

#include "korvex/secrets.hpp"

namespace korvex::mask {

namespace {

using secrets::Groups;
using secrets::mask_bullets;

constexpr std::string_view bullet = "\u2022";

// The rules' \d is written \p{Nd}: RE2's \d is ASCII only. RE2's \b is the
// ASCII word boundary the rules need.
const RE2& card() {
    static const RE2 pattern(
        R"(\b(?:(?:4\p{Nd}{3}|5[1-5]\p{Nd}{2}|2(?:22[1-9]|2[3-9]\p{Nd}|[3-6]\p{Nd}{2}|7[01]\p{Nd}|720)|6\p{Nd}{3})"
        R"(|35\p{Nd}{2})(?:[ -]?\p{Nd}{4}){3}(?:[ -]?\p{Nd}{1,3})?|3[47]\p{Nd}{2}[ -]?\p{Nd}{6}[ -]?\p{Nd}{5})\b)");
    return pattern;
}
const RE2& cn_id() {
    static const RE2 pattern(R"(\b(\p{Nd}{14})(\p{Nd}{3}[\p{Nd}Xx])\b)");
    return pattern;
}
const RE2& sg_id() {
    static const RE2 pattern(R"(\b([STFGM])(\p{Nd}{4})(\p{Nd}{3}[A-Z])\b)");
    return pattern;
}
const RE2& hk_id() {
    static const RE2 pattern(R"(\b([A-Z]{1,2})(\p{Nd}{4})(\p{Nd}{2}[)" + std::string(secrets::white_space_class) +
                             R"(]?\([0-9A]\)))");
    return pattern;
}
const RE2& my_id() {
    static const RE2 pattern(R"(\b\p{Nd}{6}-\p{Nd}{2}-(\p{Nd}{4})\b)");
    return pattern;
}
const RE2& passport() {
    static const RE2 pattern(R"(\b([A-Z]{1,2})(\p{Nd}{4,5})(\p{Nd}{3})\b)");
    return pattern;
}
const RE2& long_digits() {
    static const RE2 pattern(R"([0-9]{12,})");
    return pattern;
}

std::string bullets(std::size_t count) {
    std::string out;
    out.reserve(count * bullet.size());
    for (std::size_t i = 0; i < count; ++i) out.append(bullet);
    return out;
}

std::size_t scalar_count(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xc0) != 0x80; }));
}

// ISO/IEC 7812-1: from the right, every second digit doubled.
bool luhn_valid(std::span<const std::uint32_t> digits) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        std::uint32_t value = digits[digits.size() - 1 - i];
        if (i % 2 == 1) value = value * 2 > 9 ? value * 2 - 9 : value * 2;
        sum += value;
    }
    return sum % 10 == 0;
}

std::string masked_last_four(std::span<const std::uint32_t> digits) {
    std::string out(mask_bullets);
    out.push_back(' ');
    for (const std::uint32_t digit : digits.last(4)) out.push_back(static_cast<char>('0' + digit));
    return out;
}

std::optional<std::string> mask_card(Groups g) {
    const std::string_view match = g[0];
    const auto digits = ascii_digits(match);
    const bool separated = match.find_first_of(" -") != std::string_view::npos;
    if (!separated && digits.size() == 18) return std::nullopt;  // left for CN_ID
    // Fewer than four ASCII digits only with other scripts' digits: nothing to keep, so leave it.
    if (digits.size() < 4 || !luhn_valid(digits)) return std::nullopt;
    return masked_last_four(digits);
}

std::optional<std::string> mask_long_digits(Groups g) { return masked_last_four(ascii_digits(g[0])); }

// Singapore and Hong Kong numbers keep their first group and their tail.
std::optional<std::string> mask_middle(Groups g) { return std::string(g[1]).append(mask_bullets).append(g[3]); }

struct Rule {
    const RE2& (*pattern)();
    secrets::Replacer replace;
};

const std::array<Rule, 7>& rules() {
    static const std::array<Rule, 7> all = {{
        {card, mask_card},
        {cn_id, [](Groups g) -> std::optional<std::string> { return bullets(14).append(g[2]); }},
        {sg_id, mask_middle},
        {hk_id, mask_middle},
        {my_id,
         [](Groups g) -> std::optional<std::string> {
             return bullets(6) + "-" + bullets(2) + "-" + std::string(g[1]);
         }},
        {passport,
         [](Groups g) -> std::optional<std::string> {
             return std::string(g[1]).append(bullets(scalar_count(g[2]))).append(g[3]);
         }},
        {long_digits, mask_long_digits},
    }};
    return all;
}

}  // namespace

std::vector<std::uint32_t> ascii_digits(std::string_view text) {
    std::vector<std::uint32_t> digits;
    for (const char c : text) {
        if (c >= '0' && c <= '9') digits.push_back(static_cast<std::uint32_t>(c - '0'));
    }
    return digits;
}

std::string mask_identifiers(std::string_view text) {
    // One round can uncover a candidate: a long digit run glued to a card
    // number keeps its last four digits, which then begin the card on their own.
    // So rounds repeat until one changes nothing, which makes masking
    // idempotent. Every change removes at least three ASCII digits, and in
    // practice the second round is the last; the cap bounds the time all the same.
    constexpr int max_rounds = 4;
    std::string t = secrets::mask_secrets(text);
    for (int round = 0; round < max_rounds; ++round) {
        secrets::Rewritten draft(std::move(t));
        for (const Rule& rule : rules()) draft.apply(secrets::replace_each(rule.pattern(), draft.text(), rule.replace));
        const bool changed = draft.changed();
        t = std::move(draft).take();
        if (!changed) break;
    }
    return t;
}

}  // namespace korvex::mask
