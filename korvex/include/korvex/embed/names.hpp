#pragma once
// The kind and label name step of an embedding pass: the catalogue's kind
// examples and names whose stored texts differ, then the kind matcher until
// no paper waits, then the label names, at most a budget of texts a call
// (checked before each item, so an item is embedded whole). A call that runs
// out answers "more" and the pass comes back to it; nothing is kept between
// calls, so a call resumes from what the database shows.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "korvex/embed/store.hpp"

namespace korvex::embed::names {

enum class Step { done, more };

// The meaning model's vector for one text.
using Embed = std::function<base::Result<std::vector<float>>(const std::string&)>;

// The first failure (a list, an embedding, a write, the matcher) ends the
// call; items written before it stay. Without `embed` (no meaning model) the
// call embeds nothing but still registers the catalogue's kinds and labels
// and runs the matcher: none of that needs the model.
base::Result<Step> kinds_pass(const store::EmbeddingStore& store, const Embed& embed, std::uint64_t match_limit,
                              std::size_t budget);

}  // namespace korvex::embed::names
