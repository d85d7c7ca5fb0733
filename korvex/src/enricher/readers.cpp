#include "korvex/enricher/readers.hpp"

namespace korvex::enricher {

std::string ocr_evidence_filter(std::string_view full_text, const std::optional<std::string>&) {
    return std::string(full_text);
}

std::vector<ExtractedField> extract_fields_for(const std::vector<store::SystemTag>&, std::string_view) { return {}; }

}  // namespace korvex::enricher
