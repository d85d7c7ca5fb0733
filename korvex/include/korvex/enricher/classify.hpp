#pragma once
// What a file's path and format say of it alone: the origin tag the
// enricher gives every file it enriches, and the kinds a format settles.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Kind name to the formats (lower-cased extensions) that settle it: the kind
// catalogue's `by_format`.
using FormatKinds = std::map<std::string, std::vector<std::string>>;

// The kinds whose formats hold `format` exactly, in kind-name order, each
// "kind:" + the name (a name already so written is not prefixed again) with
// confidence 1. None for an empty or unknown format.
std::vector<store::SystemTag> classify_format(const FormatKinds& by_format, std::string_view format);

}  // namespace korvex::enricher::classify
