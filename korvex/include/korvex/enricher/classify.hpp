#pragma once
// How a file was acquired, from its path and extension alone: the origin tag
// the enricher gives every file it enriches.

#include <optional>
#include <string_view>

#include "korvex/enricher/store.hpp"

namespace korvex::enricher::classify {

// The extractor tag of every tag classification makes; the status report
// counts files enriched under it.
inline constexpr std::string_view extractor_tag = "classify_v6";

// The first rule the fully lower-cased path meets: "screenshot", "screen
// shot", "屏幕快照" or "cleanshot" anywhere is origin:screenshot (0.95); a
// folder named downloads (POSIX or Windows) origin:download (0.8); "/scan" or
// "scanner" origin:scan (0.7); else a document written on a computer (md,
// txt, epub, mobi, docx, xlsx, pptx; `extension` lower-cased) is
// origin:born_digital (0.9). Anything else has no origin here: a camera's is
// the enricher's to give, from the photo's camera make.
std::optional<store::SystemTag> classify_origin(std::string_view path, std::string_view extension);

}  // namespace korvex::enricher::classify
