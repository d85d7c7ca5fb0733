#pragma once
// Tags as the enricher gives them to files: system tags with the extractor
// that gave them, under names in one normal form.

#include <string>
#include <string_view>

namespace korvex::enricher::store {

// One system tag given to a file; for a kind, the name is "kind:" + its key.
struct SystemTag {
    std::string name;
    std::string extractor;
    float confidence = 0;
    bool operator==(const SystemTag&) const = default;
};

// Trimmed, fully lower-cased, each inner run of white space one space:
// "  Tax   STUFF " -> "tax stuff". Never fails.
std::string normalize_tag_name(std::string_view text);

}  // namespace korvex::enricher::store
