#pragma once
// The typed facts of a shop receipt or an invoice, read from its plain text:
// the merchant, the total and its currency, the transaction date and the line
// items, each fact with a confidence that says which rule found it. Whether
// the text is a receipt at all is decided before (kind:receipt, kind:invoice);
// the reading itself never fails: a fact that is not found is absent.
//
// Pure functions of the text; they share only the compiled pattern lists
// below, made once per process on first use, so readings may run on any
// number of threads. Patterns are in the dialect of enricher/patterns.hpp and
// search anywhere in their subject unless they anchor themselves.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace korvex::enricher::receipt {

struct LineItem {
    std::string description;       // trimmed
    std::optional<double> amount;  // absent when the figure does not parse
};

struct ReceiptFields {
    std::optional<std::string> merchant;
    float merchant_confidence = 0;
    std::optional<double> total;
    float total_confidence = 0;
    std::optional<std::string> currency;  // "USD", "CNY", "EUR" or "GBP"
    std::optional<std::string> date;      // "YYYY-MM-DD"
    float date_confidence = 0;
    std::vector<LineItem> line_items;  // in text order, at most max_line_items
};

inline constexpr std::size_t max_line_items = 20;

// Service charges and tips are never totals.
inline constexpr std::array<std::string_view, 3> exclude_re = {
    R"(服务费)",
    R"((?i)service\s*charge)",
    R"((?i)\btip\b)",
};
// Confidences 0.95, 0.9, 0.8 and 0.8, in this order.
inline constexpr std::array<std::string_view, 4> total_re = {
    R"((?i)\b(?:total|grand\s*total|amount\s*due|balance\s*due)[^\d\n]{0,30}([\d,]+\.?\d{0,2}))",
    R"((?i)\btotal\s*[$¥€£￥]\s*([\d,]+\.?\d{0,2}))",
    R"((?:合计|总计|应付)[^\d\n]{0,30}([\d,]+\.?\d{0,2}))",
    R"([$¥€£￥]\s*([\d,]+\.?\d{2})\s*(?i:total|合计))",
};
inline constexpr std::array<std::string_view, 2> subtotal_re = {
    R"((?i)\bsubtotal[^\d\n]{0,30}([\d,]+\.?\d{0,2}))",
    R"(小计[^\d\n]{0,30}([\d,]+\.?\d{0,2}))",
};
inline constexpr std::array<std::string_view, 1> total_label_alone_re = {
    R"((?i)^(?:grand\s*total|total|amount\s*due|balance\s*due|合计|总计|应付)\s*[:：]?$)",
};
inline constexpr std::array<std::string_view, 1> amount_alone_re = {
    R"(^[$¥€£￥]?\s*([\d,]+\.\d{2})\s*$)",
};
inline constexpr std::array<std::string_view, 1> currency_mark_re = {
    R"((?i)[$¥€£￥]|元|\b(?:USD|EUR|GBP|CNY|RMB|SGD)\b)",
};
inline constexpr std::array<std::string_view, 7> merchant_noise_re = {
    R"(^\d{1,5}\s+[A-Z])",
    R"(\d{3}[-.\s]\d{3}[-.\s]\d{4})",
    R"((?i)store\s*#?\s*\d+)",
    R"((?i)^(?:mon|tue|wed|thu|fri|sat|sun))",
    R"((?i)^\d{1,2}:\d{2}\s*(?:am|pm)?)",
    R"((?i)^thank\s*you)",
    R"((?i)^receipt)",
};
inline constexpr std::array<std::string_view, 1> merchant_trailing_doc_re = {
    R"((?i)\s*[-–—]\s*(?:invoice|receipt|statement|order)\b.*$)",
};
// Confidences 0.95, 0.8, 0.85, 0.85 and 0.9, in this order.
inline constexpr std::array<std::string_view, 5> date_re = {
    R"(\b(\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)",
    R"(\b(\d{1,2})[-/](\d{1,2})[-/](\d{2,4})\b)",
    R"((?i)\b(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\s+(\d{1,2}),?\s+(\d{4}))",
    R"((?i)\b(\d{1,2})\s+(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\s+(\d{4}))",
    R"((\d{4})年(\d{1,2})月(\d{1,2})日)",
};
inline constexpr std::array<std::string_view, 1> line_item_re = {
    R"(^(.{3,40}?)\s{2,}([\d,]+\.\d{2})\s*$)",
};

// Tested in this order as substrings of each upper-cased line.
inline constexpr std::array<std::string_view, 23> known_merchants = {
    "STARBUCKS",   "COFFEE", "TARGET",  "WALMART",  "COSTCO", "SAFEWAY",     "CVS",        "WALGREENS",
    "7-ELEVEN",    "SHELL",  "CHEVRON", "MCDONALD", "SUBWAY", "WHOLE FOODS", "TRADER JOE", "AMAZON",
    "APPLE STORE", "星巴克", "肯德基",  "麦当劳",   "全家",   "大润发",      "华润万家",
};

// The whole reading. Working lines are the lines (split at line feeds, a
// carriage return before one dropped) trimmed of white space, empty ones
// dropped; the total's first and last passes walk the raw lines instead.
// - merchant: a line holding a known merchant among the first five (0.9);
//   else the first of the first three that is no noise, at least 3 bytes and
//   holds a letter (0.6); else the first line if at least 3 bytes (0.3);
//   always cleaned with clean_merchant_line.
// - total: the largest amount any total_re pattern accepts on a line without
//   a service charge or tip (the first accepted of equal amounts keeps its
//   confidence); else a total label alone on a working line and the amount
//   alone on the next (0.7); else the first subtotal (0.6). An amount is
//   accepted when it ends in a full stop and two digits, or the line holds a
//   currency mark.
// - date: the first date_re pattern whose first match is a valid date (year
//   2000 or later, month 1 to 12, day 1 to 31); figures with the year last are
//   month/day/year, and a year of two digits is 2000 plus it.
// - currency: "$" USD; else "¥", "￥", "CNY" or "RMB" CNY; else "€" or "EUR"
//   EUR; else "£" or "GBP" GBP.
// - line items: the first max_line_items working lines that line_item_re
//   matches.
ReceiptFields extract_receipt(std::string_view text);

// The number with every comma removed, read as a decimal floating-point
// number; anything else, or a value that is not finite, is an invalid_input
// error.
base::Result<double> parse_amount(std::string_view number_text);

// Without the first merchant_trailing_doc_re match (" - Invoice 42" and the
// rest of the line), trimmed of white space; may be empty.
std::string clean_merchant_line(std::string_view line);

}  // namespace korvex::enricher::receipt
