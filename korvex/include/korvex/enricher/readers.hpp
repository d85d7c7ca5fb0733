#pragma once
// What the enricher reads from a paper's text for the kind matcher: the
// lines that text recognition supports, and the typed fields of receipts
// ("receipt_v1": merchant, total, currency, transaction_date) and identity
// papers ("id_card_v1": document_number, full_name, date_of_birth,
// expiry_date, card_type).
//
// The evidence filter and both field readers are not built yet: the filter
// answers the full text and the readers find no fields. Callers already
// replace and remove fields by extractor tag, so the real readers slot in.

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
};

// The lines of `full_text` the recognised blocks support, joined by "\n";
// the full text unchanged without blocks or evidence. Never fails.
std::string ocr_evidence_filter(std::string_view full_text, const std::optional<std::string>& ocr_blocks);

// The receipt fields when a tag is kind:receipt or kind:invoice, the identity
// fields when one is kind:id_card, as far as the text yields them. Never fails.
std::vector<ExtractedField> extract_fields_for(const std::vector<store::SystemTag>& tags, std::string_view text);

}  // namespace korvex::enricher
