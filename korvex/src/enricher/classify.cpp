/*
 * Derives system tags by plain lookups: an origin tag from a document's path and extension, and
 * kind tags from its format. The path rules are tried before the extension list, so the path
 * outweighs the extension. Tags from both functions are built by one helper, which stamps them
 * with the same extractor name.
 */
#include "korvex/enricher/classify.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "velk_text/chars.hpp"

namespace korvex::enricher::classify {
namespace {

struct Rule {
    std::array<std::string_view, 4> needles;  // any of them; empty ones never match
    std::string_view tag;
    float confidence;
};

// The first rule met wins, so "/downloads/screenshot.png" is origin:screenshot at 0.95 and not
// origin:download. Needles are sought in the lowered path and must be in lower case.
constexpr std::array<Rule, 3> path_rules = {{
    {{"screenshot", "screen shot", "屏幕快照", "cleanshot"}, "origin:screenshot", 0.95f},
    {{"/downloads/", "\\downloads\\"}, "origin:download", 0.8f},
    {{"/scan", "scanner"}, "origin:scan", 0.7f},
}};

constexpr std::array<std::string_view, 7> born_digital = {"md", "txt", "epub", "mobi", "docx", "xlsx", "pptx"};

store::SystemTag tag(std::string_view name, float confidence) {
    return {std::string(name), std::string(extractor_tag), confidence};
}

}  // namespace

std::optional<store::SystemTag> classify_origin(std::string_view path, std::string_view extension) {
    const std::string lowered = velk_text::lower_text(path);
    for (const auto& rule : path_rules) {
        const bool met = std::ranges::any_of(rule.needles, [&](std::string_view needle) {
            return !needle.empty() && lowered.find(needle) != std::string::npos;
        });
        if (met) return tag(rule.tag, rule.confidence);
    }
    if (std::ranges::find(born_digital, extension) != born_digital.end()) return tag("origin:born_digital", 0.9f);
    return std::nullopt;
}

std::vector<store::SystemTag> classify_format(const FormatKinds& by_format, std::string_view format) {
    constexpr std::string_view kind_prefix = "kind:";
    std::vector<store::SystemTag> kinds;
    for (const auto& [name, formats] : by_format) {
        if (std::ranges::find(formats, format) == formats.end()) continue;
        // A configured name may carry the prefix or not: "receipt" and "kind:receipt" both give
        // "kind:receipt".
        kinds.push_back(tag(name.starts_with(kind_prefix) ? name : std::string(kind_prefix) + name, 1.0f));
    }
    return kinds;
}

}  // namespace korvex::enricher::classify
