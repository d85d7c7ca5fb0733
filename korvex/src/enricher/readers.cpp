#include "korvex/enricher/readers.hpp"

#include <set>

#include "base/json.hpp"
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
        if (confidence == block.end() || !confidence->is_number() || text == block.end() || !text->is_string()) {
            continue;
        }
        if (static_cast<float>(confidence->get<double>()) < weak_below) weak.insert(text->get<std::string>());
    }
    return weak;
}

}  // namespace

std::string ocr_evidence_filter(std::string_view full_text, const std::optional<std::string>& ocr_blocks) {
    if (!ocr_blocks || ocr_blocks->empty()) return std::string(full_text);
    const auto weak = weak_texts(*ocr_blocks);
    if (weak.empty()) return std::string(full_text);
    std::string evidence;
    bool first = true;
    for (std::size_t start = 0; start < full_text.size();) {
        const std::size_t end = std::min(full_text.find('\n', start), full_text.size());
        std::string_view line = full_text.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (weak.contains(velk_text::trim_space(line))) continue;
        if (!first) evidence += '\n';
        evidence += line;
        first = false;
    }
    return evidence;
}

std::vector<ExtractedField> extract_fields_for(const std::vector<store::SystemTag>&, std::string_view) { return {}; }

}  // namespace korvex::enricher
