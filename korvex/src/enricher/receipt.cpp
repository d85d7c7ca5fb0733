#include "korvex/enricher/receipt.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/utf8.hpp"
#include "korvex/enricher/patterns.hpp"
#include "velk_text/chars.hpp"

namespace korvex::enricher::receipt {
namespace {

using patterns::compiled;
using patterns::Pattern;

constexpr std::array<float, total_re.size()> total_confidences = {0.95f, 0.9f, 0.8f, 0.8f};
constexpr float label_alone_confidence = 0.7f;
constexpr float subtotal_confidence = 0.6f;

constexpr float known_merchant_confidence = 0.9f;
constexpr float named_line_confidence = 0.6f;
constexpr float first_line_confidence = 0.3f;
constexpr std::size_t known_merchant_lines = 5;
constexpr std::size_t named_lines = 3;
constexpr std::size_t shortest_merchant_bytes = 3;

const Pattern& only(std::span<const Pattern> list) { return list.front(); }

// Split at line feeds, a carriage return before one dropped; a final line
// feed ends the last line rather than starting an empty one.
std::vector<std::string_view> raw_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    }
    return lines;
}

std::vector<std::string> working_lines(const std::vector<std::string_view>& raw) {
    std::vector<std::string> lines;
    for (const std::string_view line : raw) {
        std::string trimmed = velk_text::trim_space(line);
        if (!trimmed.empty()) lines.push_back(std::move(trimmed));
    }
    return lines;
}

bool holds_alphabetic(std::string_view line) {
    for (std::size_t at = 0; at < line.size();) {
        if (u_hasBinaryProperty(static_cast<UChar32>(velk_text::next_char(line, at)), UCHAR_ALPHABETIC)) return true;
    }
    return false;
}

bool is_noise(std::string_view line) {
    return std::ranges::any_of(compiled<merchant_noise_re>(), [&](const Pattern& p) { return p.found_in(line); });
}

struct Merchant {
    std::string name;
    float confidence;
};

std::optional<Merchant> merchant_of(const std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < std::min(lines.size(), known_merchant_lines); ++i) {
        const std::string upper = velk_text::upper_text(lines[i]);
        const bool known = std::ranges::any_of(
            known_merchants, [&](std::string_view name) { return upper.find(name) != std::string::npos; });
        if (known) return Merchant{clean_merchant_line(lines[i]), known_merchant_confidence};
    }
    for (std::size_t i = 0; i < std::min(lines.size(), named_lines); ++i) {
        const std::string& line = lines[i];
        if (line.size() >= shortest_merchant_bytes && holds_alphabetic(line) && !is_noise(line)) {
            return Merchant{clean_merchant_line(line), named_line_confidence};
        }
    }
    if (!lines.empty() && lines[0].size() >= shortest_merchant_bytes) {
        return Merchant{clean_merchant_line(lines[0]), first_line_confidence};
    }
    return std::nullopt;
}

struct Total {
    double amount;
    float confidence;
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Two decimals make a figure an amount; without them the line needs a currency mark.
bool accepted(std::string_view amount_text, std::string_view line) {
    const std::size_t stop = amount_text.rfind('.');
    if (stop != std::string_view::npos) {
        const std::string_view cents = amount_text.substr(stop + 1);
        if (cents.size() == 2 && is_ascii_digit(cents[0]) && is_ascii_digit(cents[1])) return true;
    }
    return only(compiled<currency_mark_re>()).found_in(line);
}

// The group's amount when the line accepts it.
std::optional<double> amount_on(const Pattern& pattern, std::string_view line) {
    const auto match = pattern.first_match(line);
    if (!match) return std::nullopt;
    const std::string_view amount_text = match->group(1).value_or("");
    if (!accepted(amount_text, line)) return std::nullopt;
    const auto amount = parse_amount(amount_text);
    return amount ? std::optional<double>(*amount) : std::nullopt;
}

std::optional<Total> largest_total(const std::vector<std::string_view>& raw) {
    std::vector<bool> excluded(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        excluded[i] = std::ranges::any_of(compiled<exclude_re>(), [&](const Pattern& p) { return p.found_in(raw[i]); });
    }
    const auto patterns = compiled<total_re>();
    std::optional<Total> best;
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (excluded[i]) continue;
            const auto amount = amount_on(patterns[p], raw[i]);
            // Strictly greater: of equal amounts the first found keeps its confidence.
            if (amount && (!best || *amount > best->amount)) best = Total{*amount, total_confidences[p]};
        }
    }
    return best;
}

std::optional<Total> label_then_amount(const std::vector<std::string>& lines) {
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (!only(compiled<total_label_alone_re>()).found_in(lines[i])) continue;
        const auto match = only(compiled<amount_alone_re>()).first_match(lines[i + 1]);
        if (!match) continue;
        if (const auto amount = parse_amount(match->group(1).value_or(""))) {
            return Total{*amount, label_alone_confidence};
        }
    }
    return std::nullopt;
}

std::optional<Total> first_subtotal(const std::vector<std::string_view>& raw) {
    for (const Pattern& pattern : compiled<subtotal_re>()) {
        for (const std::string_view line : raw) {
            if (const auto amount = amount_on(pattern, line)) return Total{*amount, subtotal_confidence};
        }
    }
    return std::nullopt;
}

std::optional<Total> total_of(const std::vector<std::string_view>& raw, const std::vector<std::string>& lines) {
    if (auto total = largest_total(raw)) return total;
    if (auto total = label_then_amount(lines)) return total;
    return first_subtotal(raw);
}

// "jan" 1 to "dec" 12 from the first three letters, lower-cased; else 0.
unsigned month_named(std::string_view name) {
    constexpr std::array<std::string_view, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    const std::string lower = velk_text::lower_text(name);
    const auto found = std::ranges::find(months, std::string_view(lower).substr(0, 3));
    return found == months.end() ? 0 : static_cast<unsigned>(found - months.begin()) + 1;
}

enum class Order { year_month_day, month_day_year, month_name_day_year, day_month_name_year };

struct DateRule {
    Order order;
    float confidence;
};

constexpr std::array<DateRule, date_re.size()> date_rules = {{
    {Order::year_month_day, 0.95f},
    {Order::month_day_year, 0.8f},
    {Order::month_name_day_year, 0.85f},
    {Order::day_month_name_year, 0.85f},
    {Order::year_month_day, 0.9f},
}};

struct Date {
    unsigned year = 0;
    unsigned month = 0;
    unsigned day = 0;
};

Date date_in(Order order, const patterns::Match& match) {
    switch (order) {
        case Order::year_month_day: return {match.number(1), match.number(2), match.number(3)};
        case Order::month_day_year: {
            Date date{match.number(3), match.number(1), match.number(2)};
            // Only a year written as two plain digits is short for 20xx.
            const std::string_view year = match.group(3).value_or("");
            if (year.size() == 2 && is_ascii_digit(year[0]) && is_ascii_digit(year[1])) date.year += 2000;
            return date;
        }
        case Order::month_name_day_year:
            return {match.number(3), month_named(match.group(1).value_or("")), match.number(2)};
        case Order::day_month_name_year:
            return {match.number(3), month_named(match.group(2).value_or("")), match.number(1)};
    }
    return {};
}

struct DateFound {
    std::string date;
    float confidence;
};

// Each pattern's first match only: an invalid one moves on to the next pattern.
std::optional<DateFound> date_of(std::string_view text) {
    const auto patterns = compiled<date_re>();
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        const auto match = patterns[i].first_match(text);
        if (!match) continue;
        const Date date = date_in(date_rules[i].order, *match);
        if (date.year < 2000 || date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31) continue;
        return DateFound{fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day), date_rules[i].confidence};
    }
    return std::nullopt;
}

std::optional<std::string> currency_of(std::string_view text) {
    struct Rule {
        std::array<std::string_view, 4> marks;  // empty ones never match
        std::string_view code;
    };
    // The letters USD, 元 and SGD name no currency here: "$" already says USD,
    // and the other two are not among the codes kept.
    constexpr std::array<Rule, 4> rules = {{
        {{"$"}, "USD"},
        {{"¥", "￥", "CNY", "RMB"}, "CNY"},
        {{"€", "EUR"}, "EUR"},
        {{"£", "GBP"}, "GBP"},
    }};
    for (const Rule& rule : rules) {
        const bool marked = std::ranges::any_of(rule.marks, [&](std::string_view mark) {
            return !mark.empty() && text.find(mark) != std::string_view::npos;
        });
        if (marked) return std::string(rule.code);
    }
    return std::nullopt;
}

std::vector<LineItem> line_items_of(const std::vector<std::string>& lines) {
    std::vector<LineItem> items;
    for (const std::string& line : lines) {
        if (items.size() == max_line_items) break;
        const auto match = only(compiled<line_item_re>()).first_match(line);
        if (!match) continue;
        const auto amount = parse_amount(match->group(2).value_or(""));
        items.push_back({velk_text::trim_space(match->group(1).value_or("")),
                         amount ? std::optional<double>(*amount) : std::nullopt});
    }
    return items;
}

}  // namespace

ReceiptFields extract_receipt(std::string_view text) {
    const std::vector<std::string_view> raw = raw_lines(text);
    const std::vector<std::string> lines = working_lines(raw);
    ReceiptFields fields;
    if (auto merchant = merchant_of(lines)) {
        fields.merchant = std::move(merchant->name);
        fields.merchant_confidence = merchant->confidence;
    }
    if (const auto total = total_of(raw, lines)) {
        fields.total = total->amount;
        fields.total_confidence = total->confidence;
    }
    fields.currency = currency_of(text);
    if (auto date = date_of(text)) {
        fields.date = std::move(date->date);
        fields.date_confidence = date->confidence;
    }
    fields.line_items = line_items_of(lines);
    return fields;
}

base::Result<double> parse_amount(std::string_view number_text) {
    std::string digits(number_text);
    std::erase(digits, ',');
    double value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    if (error != std::errc() || stop != end || !std::isfinite(value)) {
        return base::fail(base::ErrorKind::invalid_input,
                          "not an amount: \"" + std::string(base::utf8_prefix(number_text, 40)) + "\"");
    }
    return value;
}

std::string clean_merchant_line(std::string_view line) {
    const auto match = only(compiled<merchant_trailing_doc_re>()).first_match(line);
    if (!match || !match->group(0)) return velk_text::trim_space(line);
    const std::string_view cut = *match->group(0);
    const auto start = static_cast<std::size_t>(cut.data() - line.data());
    std::string kept(line.substr(0, start));
    kept.append(line.substr(start + cut.size()));
    return velk_text::trim_space(kept);
}

}  // namespace korvex::enricher::receipt
