#pragma once
// What the enricher reads from a paper's text for the kind matcher: the
// lines that text recognition supports, and the typed fields of receipts
// ("receipt_v1": merchant, total, currency, transaction_date) and identity
// papers ("id_card_v1": document_number, full_name, date_of_birth,
// expiry_date, card_type).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/db/field_store.hpp"
#include "korvex/enricher/store.hpp"

namespace korvex::enricher {

struct ExtractedField {
    std::string key;
    db::field_store::FieldValue value;
    std::string extractor;  // "receipt_v1" or "id_card_v1"
    bool operator==(const ExtractedField&) const = default;
};

// `full_text` without the lines text recognition read with a confidence
// below 0.5: a line goes when its trimmed text is a weak block's text
// exactly. Lines are joined by "\n" (a carriage return before one dropped).
// The text is unchanged when the blocks are absent, not a JSON array, or
// none is weak. Never fails.
std::string ocr_evidence_filter(std::string_view full_text, const std::optional<std::string>& ocr_blocks);

// The receipt fields when a tag is kind:receipt or kind:invoice, then the
// identity fields when one is kind:id_card; each reader reads the text once.
// A receipt gives what it yields of merchant (with its confidence), total
// (with its), currency and transaction_date (with its); an identity paper
// its document_number, full_name, date_of_birth and expiry_date as found,
// all with the number's confidence, and always card_type. A payment card's
// number is kept as its last four digits only: the database never holds a
// card number. Never fails.
std::vector<ExtractedField> extract_fields_for(const std::vector<store::SystemTag>& tags, std::string_view text);

}  // namespace korvex::enricher
