#pragma once
// The one box's lanes: what a typed line means (a search in the person's own
// files, a web search, a question, a note to keep, something to do). Each
// lane has a few example phrases in English and Chinese, compiled in; lanes
// are ordered for a line by how close its vector lies to their examples'.
// Only the order is decided here: every lane stays available.

#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace korvex::lanes {

// Lane name to example phrases, in name order: ask, do, keep, mine, web.
using Examples = std::map<std::string, std::vector<std::string>>;

// The built-in lanes, read on first use and shared read-only after; a
// document that does not parse gives no lanes.
const Examples& examples();

// (lane, vector of one of its examples)
using ExampleVector = std::pair<std::string, std::vector<float>>;
using Scored = std::vector<std::pair<std::string, float>>;

// Every lane with an example, scored by its closest example's cosine with
// `line` (over the shorter length, 0 for a zero vector), highest first and
// equal scores in name order.
Scored by_meaning(std::span<const float> line, std::span<const ExampleVector> examples);

}  // namespace korvex::lanes
