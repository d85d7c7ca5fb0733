// The receipt reader: merchant, total, date, currency and line items, each by
// its ordered rules, and the amount reader they share.

#include "korvex/enricher/receipt.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvex::enricher::receipt {
namespace {

TEST(ReceiptTotal, TakesTheLargestAcceptedAmountThenTheFallbacks) {
    struct Case {
        const char* name;
        std::string_view text;
        std::optional<double> total;
        float confidence;
    };
    const std::vector<Case> cases = {
        {"both first-pattern lines count; the larger wins", "TOTAL 12.50\nAmount due $9.99", 12.5, 0.95f},
        {"a larger amount of a weaker pattern wins", "Total 5.00\n$7.00 TOTAL", 7.0, 0.8f},
        {"of equal amounts the first found keeps its confidence", "Total $5.00", 5.0, 0.95f},
        {"a tip line holds an amount but no total", "Tip 20.00", std::nullopt, 0},
        {"a total line with a tip is passed over", "Total incl. tip 20.00\nTotal 15.00", 15.0, 0.95f},
        {"a service charge is passed over", "Service charge total 30.00\n服务费合计 40.00\nTotal 15.00", 15.0, 0.95f},
        {"tip only as a whole word", "Tipperary total 9.00", 9.0, 0.95f},
        {"no decimals and no currency mark", "Total 1,234", std::nullopt, 0},
        {"no decimals but a currency mark; commas go", "Total ¥1,234", 1234.0, 0.95f},
        {"a currency code as a word is a mark", "Total 1,234 RMB", 1234.0, 0.95f},
        {"one decimal and no mark", "TOTAL 12.5", std::nullopt, 0},
        {"grand total with thousands", "Grand Total: 1,234.56", 1234.56, 0.95f},
        {"the word after a currency mark", "¥45.50 合计", 45.5, 0.8f},
        {"a Chinese label", "合计：￥88.00", 88.0, 0.8f},
        {"a glued Chinese label", "应付88.00元", 88.0, 0.8f},
        {"other-script digits with a mark do not parse", "Total $١٢.٥٠", std::nullopt, 0},
        {"lines end in CR LF", "TOTAL 3.00\r\nTax 0.20\r\n", 3.0, 0.95f},
        {"label alone, amount alone on the next line", "TOTAL:\n$8.75", 8.75, 0.7f},
        {"blank lines between them are no lines", "Balance due\n\n   \n 8.75 ", 8.75, 0.7f},
        {"a label alone needs the amount right after it", "TOTAL:\nthanks\n$8.75", std::nullopt, 0},
        {"a subtotal has no word boundary before total", "SUBTOTAL 10.00", 10.0, 0.6f},
        {"a subtotal with a tip is still taken", "Subtotal incl tip 10.00", 10.0, 0.6f},
        {"subtotal patterns go in order, then lines; the first wins", "小计 9.00\nSubtotal 3.00", 3.0, 0.6f},
        {"a total beats a subtotal", "SUBTOTAL 10.00\nTOTAL 10.80", 10.8, 0.95f},
        {"empty", "", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto fields = extract_receipt(c.text);
        EXPECT_EQ(fields.total, c.total) << c.name;
        EXPECT_FLOAT_EQ(fields.total_confidence, c.confidence) << c.name;
    }
}

TEST(ReceiptMerchant, TakesAKnownNameThenANamedLineThenTheFirst) {
    struct Case {
        const char* name;
        std::string_view text;
        std::optional<std::string> merchant;
        float confidence;
    };
    const std::vector<Case> cases = {
        {"a known name on the first line", "Starbucks Coffee #123\nLatte  4.50", "Starbucks Coffee #123", 0.9f},
        {"a known name on the fifth line", "Thank you\n12:30 PM\n555-123-4567\nStore #7\nWalmart Supercenter",
         "Walmart Supercenter", 0.9f},
        {"a known name on the sixth line is not looked for", "123 Main St\n555 123 4567\nMon 12 Jan\nx\ny\nTarget",
         "123 Main St", 0.3f},
        {"a house number and a capital is noise", "123 Main Street\nBlue Bottle Bakery\nTOTAL 4.00",
         "Blue Bottle Bakery", 0.6f},
        {"a house number and a small letter is not", "12 rue de la Paix\nTOTAL 4.00", "12 rue de la Paix", 0.6f},
        {"a document word after a spaced hyphen is cut", "Acme Hardware - Invoice 42\nTOTAL 4.00", "Acme Hardware",
         0.6f},
        {"an em dash too", "Blue Door — Receipt\n", "Blue Door", 0.6f},
        {"the document word must end at a word boundary", "Acme - Orders Ltd", "Acme - Orders Ltd", 0.6f},
        {"a line without letters is only the fallback", "1234\n5678", "1234", 0.3f},
        {"a known Chinese name", "欢迎光临\n星巴克咖啡", "星巴克咖啡", 0.9f},
        {"Chinese letters are alphabetic", "老王面馆\n合计 20.00", "老王面馆", 0.6f},
        {"a weekday line is noise", "Monday lunch menu\nCorner Deli", "Corner Deli", 0.6f},
        {"cleaning may leave nothing", "- Invoice 7\nfoo", "", 0.6f},
        {"two bytes are too short", "AB", std::nullopt, 0},
        {"empty", "", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto fields = extract_receipt(c.text);
        EXPECT_EQ(fields.merchant, c.merchant) << c.name;
        EXPECT_FLOAT_EQ(fields.merchant_confidence, c.confidence) << c.name;
    }
}

TEST(ReceiptMerchant, CleansTheTrailingDocumentWords) {
    struct Case {
        const char* name;
        std::string_view line;
        std::string cleaned;
    };
    const std::vector<Case> cases = {
        {"invoice", "Shop – Invoice No. 5", "Shop"},
        {"statement in any case", "Shop-STATEMENT for May", "Shop"},
        {"white space around it", "  Shop \u3000—\u3000order 9 ", "Shop"},
        {"no document word", "Shop - Main St", "Shop - Main St"},
        {"only the first match goes", "A - receipt - invoice", "A"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_merchant_line(c.line), c.cleaned) << c.name;
}

TEST(ReceiptDate, TakesTheFirstPatternWhoseFirstMatchIsValid) {
    struct Case {
        const char* name;
        std::string_view text;
        std::optional<std::string> date;
        float confidence;
    };
    const std::vector<Case> cases = {
        {"year-month-day", "Date: 2024-03-05", "2024-03-05", 0.95f},
        {"slashes", "2024/3/5 10:22", "2024-03-05", 0.95f},
        {"month 13 moves on to the next pattern", "2023-13-01\n03/04/2024", "2024-03-04", 0.8f},
        {"the same pattern is not searched again", "2023-13-01\n2024-01-02", std::nullopt, 0},
        {"before 2000", "1999-05-01", std::nullopt, 0},
        {"day 32", "2024-01-32", std::nullopt, 0},
        {"a two-digit year is 20xx", "12/25/24", "2024-12-25", 0.8f},
        {"day first is refused", "25/12/2024", std::nullopt, 0},
        {"day, month name, year", "3 March 2024", "2024-03-03", 0.85f},
        {"month name, day, year", "March 3, 2024", "2024-03-03", 0.85f},
        {"a month name of another case", "3 MAR 2024", "2024-03-03", 0.85f},
        {"Chinese", "2024年3月5日", "2024-03-05", 0.9f},
        {"a year in Arabic-Indic digits reads as 0", "٢٠٢٤-03-05", std::nullopt, 0},
        {"a fullwidth year reads as 0", "3 March ２０２４", std::nullopt, 0},
        {"a two-digit year of another script is no 20xx", "12/25/٢٤", std::nullopt, 0},
        {"a date after a Chinese label and its colon", "日期：2024-03-05 收银员", "2024-03-05", 0.95f},
        {"a date glued to Chinese letters has no word boundary", "日期2024-03-05", std::nullopt, 0},
        {"empty", "", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto fields = extract_receipt(c.text);
        EXPECT_EQ(fields.date, c.date) << c.name;
        EXPECT_FLOAT_EQ(fields.date_confidence, c.confidence) << c.name;
    }
}

TEST(ReceiptCurrency, TakesTheFirstMarkInOrder) {
    struct Case {
        const char* name;
        std::string_view text;
        std::optional<std::string> currency;
    };
    const std::vector<Case> cases = {
        {"dollar and yen", "¥5.00 ($0.70)", "USD"},
        {"yen", "¥5.00", "CNY"},
        {"fullwidth yen", "￥5.00", "CNY"},
        {"RMB", "RMB 5", "CNY"},
        {"euro before pound", "£1 €1", "EUR"},
        {"EUR", "5 EUR", "EUR"},
        {"pound", "£3", "GBP"},
        {"GBP", "GBP 3", "GBP"},
        {"the letters USD", "USD 5", std::nullopt},
        {"元", "5元", std::nullopt},
        {"SGD", "SGD 5", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_receipt(c.text).currency, c.currency) << c.name;
}

TEST(ReceiptLineItems, KeepsTheFirstTwentyItemLines) {
    std::string text = "Corner Deli\n";
    for (int i = 1; i <= 30; ++i) text += "Item number " + std::to_string(i) + "   " + std::to_string(i) + ".50\n";
    const auto items = extract_receipt(text).line_items;
    ASSERT_EQ(items.size(), max_line_items);
    EXPECT_EQ(items.front().description, "Item number 1");
    EXPECT_EQ(items.front().amount, 1.5);
    EXPECT_EQ(items.back().description, "Item number 20");
    EXPECT_EQ(items.back().amount, 20.5);
}

TEST(ReceiptLineItems, ReadsOnlyLinesOfTheItemShape) {
    struct Case {
        const char* name;
        std::string_view line;
        std::optional<LineItem> item;
    };
    const std::vector<Case> cases = {
        {"description, blanks, amount", "Flat white   4.50", LineItem{"Flat white", 4.5}},
        {"the description stops at the first wide gap that leads to the amount", "Tea  cup    1,203.00",
         LineItem{"Tea  cup", 1203.0}},
        {"a figure that does not parse keeps the item", "Tea cake  ١.٥٠", LineItem{"Tea cake", std::nullopt}},
        {"one blank is too few", "Flat white 4.50", std::nullopt},
        {"a description of two characters", "Tx  4.50", std::nullopt},
        {"a description over forty characters", "An extraordinarily long description of one item  1.00", std::nullopt},
        {"no cents", "Flat white   4", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto items = extract_receipt(c.line).line_items;
        ASSERT_EQ(items.size(), c.item ? 1u : 0u) << c.name;
        if (!c.item) continue;
        EXPECT_EQ(items[0].description, c.item->description) << c.name;
        EXPECT_EQ(items[0].amount, c.item->amount) << c.name;
    }
}

TEST(ReceiptAmount, ReadsADecimalWithoutItsCommas) {
    struct Case {
        const char* name;
        std::string_view text;
        std::optional<double> amount;
    };
    const std::vector<Case> cases = {
        {"decimals", "12.50", 12.5},
        {"thousands", "1,234.56", 1234.56},
        {"commas anywhere", "1,2,3", 123.0},
        {"a trailing full stop", "12.", 12.0},
        {"a leading full stop", ".5", 0.5},
        {"empty", "", std::nullopt},
        {"only a comma", ",", std::nullopt},
        {"two full stops", "1.2.3", std::nullopt},
        {"other-script digits", "١٢", std::nullopt},
        {"a blank inside", "1 2", std::nullopt},
        {"infinity", "inf", std::nullopt},
        {"out of range", "1e999", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto amount = parse_amount(c.text);
        EXPECT_EQ(amount ? std::optional<double>(*amount) : std::nullopt, c.amount) << c.name;
        if (!amount) {
            EXPECT_EQ(amount.error().kind, base::ErrorKind::invalid_input) << c.name;
        }
    }
}

TEST(ReceiptEmpty, FindsNothingInEmptyOrBlankText) {
    for (const std::string_view text : {std::string_view{}, std::string_view(" \n\r\n\t\u3000\n")}) {
        const auto fields = extract_receipt(text);
        EXPECT_EQ(fields.merchant, std::nullopt);
        EXPECT_EQ(fields.merchant_confidence, 0);
        EXPECT_EQ(fields.total, std::nullopt);
        EXPECT_EQ(fields.total_confidence, 0);
        EXPECT_EQ(fields.currency, std::nullopt);
        EXPECT_EQ(fields.date, std::nullopt);
        EXPECT_EQ(fields.date_confidence, 0);
        EXPECT_TRUE(fields.line_items.empty());
    }
}

TEST(ReceiptLargeText, FinishesOnAMegabyteOfNearMatches) {
    // A first line with a long inner run of blanks, then near misses: the
    // total word over and over, long figures without cents, blank lines.
    std::string text = "Shop" + std::string(200'000, ' ') + "-x\n";
    std::string total_words;
    while (total_words.size() < 200'000) total_words += "TOTAL ";
    text += total_words + "\n";
    while (text.size() < (1u << 20)) {
        text += "Total " + std::string(500, '1') + "\n" + std::string(300, ' ') + "\n2023-13-01 Tip 20.00\n";
    }
    const auto fields = extract_receipt(text);
    EXPECT_EQ(fields.merchant->substr(0, 4), "Shop");
    EXPECT_EQ(fields.total, std::nullopt);
    EXPECT_EQ(fields.date, std::nullopt);
}

}  // namespace
}  // namespace korvex::enricher::receipt
