#pragma once
// Tags as the enricher gives them to files: system tags with the extractor
// that gave them, under names in one normal form, and the vocabulary
// (`tag_defs`) they are interned into. A file's tags are written as one
// group, so a failure halfway leaves it with the tags it had.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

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

// The id of the tag named `name` (normalised first), making the row when the
// vocabulary lacks it: its family is the text before the first colon (none
// without a colon), `description` is given to a new row only. An existing
// row is never changed. Errors say "looking up tag definition" or "creating
// tag definition".
base::Result<std::int64_t> intern_tag(base::sqlite::Connection& connection, std::string_view name, bool is_system,
                                      std::optional<std::string_view> description = std::nullopt);

// Interns each tag and writes (or replaces) its 'system' row for the file,
// all at `now`, except a kind the person turned away for this file. Runs in
// the caller's transaction; answers the rows written. An error names the tag:
// "assigning system tag <name as given>".
base::Result<std::size_t> assign_system_tags(base::sqlite::Connection& connection, std::string_view file_id,
                                             const std::vector<SystemTag>& tags, std::int64_t now);

// The file's system tags become `tags`: its earlier ones go first ("clearing
// previous system tags"), except image labels (family "label") and the kind
// matcher's (extractor "kinds_...", letters in any case); the person's own
// tags are never touched. Runs in the caller's transaction, which rolls back
// on an error; answers the rows written.
base::Result<std::size_t> replace_system_tags(base::sqlite::Connection& connection, std::string_view file_id,
                                              const std::vector<SystemTag>& tags);

}  // namespace korvex::enricher::store
