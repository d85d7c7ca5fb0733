/*
 * Turns times, sizes and text from messages into strings for the export: days and clock times,
 * short titles, escaped HTML and Markdown, and file endings. The functions keep no state and do
 * not depend on the locale or the machine's time zone; the offset is passed in. Times go through
 * floor division and a saturating sum, so early and extreme values still give a day. The Markdown
 * functions share one filter that drops control characters and puts backslashes before the
 * characters each caller names.
 */
#include "morva/export_/texts.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "velk_text/chars.hpp"

namespace morva::export_::texts {
namespace {

using velk_text::append_char;
using velk_text::next_char;

// Floor division, which C++'s truncating `/` is not for negative numbers.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    // For -1 / 86400 the quotient is 0 with a remainder, and the signs differ, so the result is
    // -1. The divisor must not be 0.
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // A sum can overflow only when both numbers have the same sign, so the sign of b alone tells
    // which end was passed.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Howard Hinnant's days-to-civil, in 64 bits throughout: every day count
// that a saturated second count can give stays in range.
Civil civil_from_days(std::int64_t days) {
    // Moves day 0 from 1970-01-01 to the first of March of year 0, so that a leap day ends its
    // year. Day 0 becomes 719468: era 4, day 135080 of the era, year 369 in it, day 306 of that
    // year.
    days += 719468;
    const std::int64_t era = floor_div(days, 146097);
    const auto doe = static_cast<std::uint64_t>(days - era * 146097);
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    // Month 0 is March, so 10 and 11 are January and February of the following calendar year,
    // hence the extra 1 below. Day 306 gives month index 10, which is January, and 369 + 1600 + 1
    // = 1970.
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

template <class Escaped>
std::string markdown(std::string_view text, bool keep_tab, Escaped escaped) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = next_char(text, at);
        // Line breaks are control characters too, so the result is always a single line.
        if (is_control(c) && !(keep_tab && c == U'\t')) continue;
        // The cast to char is sound only below 0x80; other characters are never escaped.
        if (c < 0x80 && escaped(static_cast<char>(c))) out += '\\';
        append_char(out, c);
    }
    return out;
}

}  // namespace

DayAndTime day_and_time(std::int64_t ms, std::int32_t offset_minutes) {
    const std::int64_t seconds = saturating_add(floor_div(ms, 1000), std::int64_t{offset_minutes} * 60);
    const std::int64_t days = floor_div(seconds, 86400);
    // Never negative, thanks to the floor above: -1 ms at offset 0 is second -1, day -1 and second
    // 86399, which reads 23:59.
    const std::int64_t second_of_day = seconds - days * 86400;
    const Civil date = civil_from_days(days);
    // The sign is written apart because a width of 4 would count it: year -5 reads -0005 and not
    // -005.
    std::string year = date.year < 0 ? fmt::format("-{:04}", -date.year) : fmt::format("{:04}", date.year);
    return {fmt::format("{}-{:02}-{:02}", year, date.month, date.day),
            fmt::format("{:02}:{:02}", second_of_day / 3600, second_of_day % 3600 / 60)};
}

std::string offset_words(std::int32_t minutes) {
    if (minutes == 0) return "UTC";
    // Widened before negating, as the lowest 32-bit value has no positive counterpart. 330 reads
    // UTC+5:30 and -60 reads UTC-1.
    const std::int64_t away = minutes < 0 ? -std::int64_t{minutes} : minutes;
    const char sign = minutes < 0 ? '-' : '+';
    if (away % 60 == 0) return fmt::format("UTC{}{}", sign, away / 60);
    return fmt::format("UTC{}{}:{:02}", sign, away / 60, away % 60);
}

std::string size_words(std::uint64_t bytes) {
    constexpr std::uint64_t kib = 1024, mib = kib * 1024, gib = mib * 1024;
    if (bytes < kib) return fmt::format("{} bytes", bytes);
    // Rounds up to whole units, so 1025 bytes read 2 KB; the larger units show one decimal
    // instead.
    if (bytes < mib) return fmt::format("{} KB", (bytes + kib - 1) / kib);
    if (bytes < gib) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / static_cast<double>(mib));
    return fmt::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(gib));
}

std::string first_line(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Length is counted in characters, not bytes, so the cut cannot split a UTF-8 sequence. A
        // line of 81 characters keeps at most 79 and gains the ellipsis, which makes 80.
        const std::u32string chars = velk_text::to_chars(line);
        const std::u32string_view trimmed = velk_text::trim_space(chars);
        if (trimmed.empty()) continue;
        if (trimmed.size() <= 80) return velk_text::to_utf8(trimmed);
        std::u32string_view cut = trimmed.substr(0, 79);
        while (!cut.empty() && velk_text::is_space(cut.back())) cut.remove_suffix(1);
        return velk_text::to_utf8(cut) + "…";
    }
    return {};
}

// Escapes both kinds of quote, so the result fits in text and in quoted attributes. Going byte by
// byte is fine for UTF-8, whose multi-byte sequences contain no ASCII bytes.
std::string html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string md_line(std::string_view text) {
    return markdown(text, true, [](char c) { return c == '\\' || c == '<' || c == '[' || c == '&'; });
}

// Stricter than md_line: emphasis marks, backticks and closing brackets are escaped too, and tabs
// are dropped. "a_b" becomes "a\_b".
std::string md_name(std::string_view text) {
    return markdown(text, false, [](char c) {
        return c == '*' || c == '_' || c == '[' || c == ']' || c == '`' || c == '\\' || c == '<' || c == '&';
    });
}

std::string quoted(std::string_view text) {
    std::string lines;
    lines.reserve(text.size());
    // Line ends are unified before md_line sees the text, since it would drop them: "a\r\nb" and
    // "a\rb" both give two quoted lines.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            lines += text[i];
        } else {
            lines += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
    }
    if (lines.ends_with('\n')) lines.pop_back();
    // An empty text gives nothing, whereas a lone line break still gives one empty quoted line.
    if (lines.empty() && text.empty()) return {};
    std::string out;
    std::string_view rest = lines;
    while (true) {
        const auto end = rest.find('\n');
        out += "> " + md_line(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        out += '\n';
        rest.remove_prefix(end + 1);
    }
    return out;
}

std::string ending(std::string_view mime, std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> by_mime{{
        {"image/png", "png"},
        {"image/gif", "gif"},
        {"application/pdf", "pdf"},
        {"image/jpeg", "jpg"},
        {"image/webp", "webp"},
        {"image/heic", "heic"},
        {"image/heif", "heic"},
        {"text/plain", "txt"},
    }};
    // A listed type wins over whatever the file name says; the comparison is exact, so a type with
    // parameters falls through to the name.
    for (const auto& [type, end] : by_mime)
        if (mime == type) return std::string(end);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return "bin";
    const std::string extension = base::ascii_lower(name.substr(dot + 1));
    // Pages, scripts and vector pictures would run or render when opened.
    static constexpr std::array<std::string_view, 12> shown_as_text{"js",    "mjs", "htm",   "html", "xht", "xhtml",
                                                                    "shtml", "mht", "mhtml", "xml",  "svg", "svgz"};
    // "page.HTML" gives "txt". The check comes before the length and character tests, after which
    // an ending has one to eight lowercase letters or digits.
    for (const auto risky : shown_as_text)
        if (extension == risky) return "txt";
    if (extension.size() > 8) return "bin";
    for (const char c : extension)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "bin";
    return extension;
}

}  // namespace morva::export_::texts
