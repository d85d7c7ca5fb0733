/*
 * Filters recognised text by the recogniser's confidence, and turns the text of tagged documents
 * into named fields. The filter drops lines that match a weakly read block, while the field
 * extraction picks its readers by kind tag, so a document tagged both as receipt and as identity
 * card gets both sets of fields. The two entry points do not call each other: a caller who wants
 * fields from filtered text must filter it first.
 */
#include "korvex/enricher/readers.hpp"

#include <algorithm>
#include <set>

#include "base/json.hpp"
#include "korvex/enricher/id_card.hpp"
#include "korvex/enricher/receipt.hpp"
#include "velk_text/chars.hpp"

namespace korvex::enricher {
namespace {

// Below this the recogniser was not sure of a block; compared as the 32-bit
// float the confidence was stored from.
constexpr float weak_below = 0.5f;

// The texts of the blocks read with low confidence; none when the blocks are
// not a JSON array.
std::set<std::string, std::less<>> weak_texts(std::string_view blocks) {
    std::set<std::string, std::less<>> weak;
    const auto parsed = base::parse_json(blocks);
    if (!parsed || !parsed->is_array()) return weak;
    for (const auto& block : *parsed) {
        if (!block.is_object()) continue;
        const auto confidence = block.find("confidence");
        const auto text = block.find("text");
        // A block without a numeric confidence and a string text is passed over without giving up
        // the rest, so it never marks a line as weak.
        if (confidence == block.end() || !confidence->is_number() || text == block.end() || !text->is_string()) {
            continue;
        }
        // The comparison is strict, so exactly 0.5 is not weak. Neither is 0.49999999999, which
        // the cast rounds to 0.5f.
        if (static_cast<float>(confidence->get<double>()) < weak_below) weak.insert(text->get<std::string>());
    }
    return weak;
}

using db::field_store::NumberWithConfidence;
using db::field_store::TextWithConfidence;

constexpr std::string_view receipt_extractor = "receipt_v1";
constexpr std::string_view id_card_extractor = "id_card_v1";

bool has_kind(const std::vector<store::SystemTag>& tags, std::string_view name) {
    return std::ranges::find(tags, name, &store::SystemTag::name) != tags.end();
}

// The last four ASCII digits of a payment card's number; none without any.
std::optional<std::string> last_four(std::string_view number) {
    std::string digits;
    for (const char c : number) {
        if (c >= '0' && c <= '9') digits += c;
    }
    if (digits.empty()) return std::nullopt;
    // The min keeps the start from wrapping below zero when there are fewer than four digits: "12"
    // stays "12".
    return digits.substr(digits.size() - std::min<std::size_t>(digits.size(), 4));
}

void add_receipt(std::vector<ExtractedField>& fields, std::string_view text) {
    const auto reading = receipt::extract_receipt(text);
    const auto add = [&](std::string_view key, db::field_store::FieldValue value) {
        fields.push_back({std::string(key), std::move(value), std::string(receipt_extractor)});
    };
    if (reading.merchant) add("merchant", TextWithConfidence{*reading.merchant, reading.merchant_confidence});
    if (reading.total) add("total", NumberWithConfidence{*reading.total, reading.total_confidence});
    if (reading.currency) add("currency", *reading.currency);
    if (reading.date) add("transaction_date", TextWithConfidence{*reading.date, reading.date_confidence});
}

void add_id_card(std::vector<ExtractedField>& fields, std::string_view text) {
    auto reading = id_card::extract_id_card(text);
    // Cut down before any field is built, so the full number of a card typed as credit_card does
    // not reach the fields. Other types keep their whole number, and the confidence is still the
    // one worked out from all digits.
    if (reading.card_type == id_card::CardType::credit_card && reading.document_number)
        reading.document_number = last_four(*reading.document_number);
    const auto add = [&](std::string_view key, const std::optional<std::string>& value) {
        if (!value) return;
        fields.push_back(
            {std::string(key), TextWithConfidence{*value, reading.confidence}, std::string(id_card_extractor)});
    };
    add("document_number", reading.document_number);
    add("full_name", reading.full_name);
    add("date_of_birth", reading.date_of_birth);
    add("expiry_date", reading.expiry_date);
    // Added even when nothing else was read, then as "unknown", so an id_card document yields at
    // least this field.
    fields.push_back(
        {"card_type", std::string(id_card::card_type_name(reading.card_type)), std::string(id_card_extractor)});
}

}  // namespace

std::string ocr_evidence_filter(std::string_view full_text, const std::optional<std::string>& ocr_blocks) {
    if (!ocr_blocks || ocr_blocks->empty()) return std::string(full_text);
    const auto weak = weak_texts(*ocr_blocks);
    // These early returns hand the text back unchanged, carriage returns included; only the
    // filtered path below strips them.
    if (weak.empty()) return std::string(full_text);
    std::string evidence;
    bool first = true;
    for (std::size_t start = 0; start < full_text.size();) {
        // For the last line find() gives npos, which min turns into the end of the text; start
        // then passes the end and the loop stops.
        const std::size_t end = std::min(full_text.find('\n', start), full_text.size());
        std::string_view line = full_text.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Only a whole line goes: the weak text "Total 5" removes "  Total 5 " wherever it occurs,
        // but not "Total 5.00".
        if (weak.contains(velk_text::trim_space(line))) continue;
        // A flag and not evidence.empty(), because the first line kept may itself be empty. Lines
        // A, weak, B become "A\nB", and a line break at the very end of the text is not kept.
        if (!first) evidence += '\n';
        evidence += line;
        first = false;
    }
    return evidence;
}

std::vector<ExtractedField> extract_fields_for(const std::vector<store::SystemTag>& tags, std::string_view text) {
    std::vector<ExtractedField> fields;
    if (has_kind(tags, "kind:receipt") || has_kind(tags, "kind:invoice")) add_receipt(fields, text);
    if (has_kind(tags, "kind:id_card")) add_id_card(fields, text);
    return fields;
}

}  // namespace korvex::enricher
