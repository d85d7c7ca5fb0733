#pragma once
// The kind matcher: which kinds of paper each waiting file is, zero-shot.
// A paper's opening (the vector of its first passage) is compared with every
// kind's stored vectors (catalogue examples, papers the person kept, the
// words of the person's kinds) and with the background of ordinary screens,
// under the catalogue's gates; what passes is written as system kind tags,
// with the receipt and identity fields read from the text and a matched mark
// naming the kinds generation. A paper waits again when its text is embedded
// anew or the generation changes.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace korvex::kinds {

// How many of a kind's examples it needs for a least-alike bar, and how many
// closest vectors `score` averages.
inline constexpr std::size_t closest_count = 3;
// Characters of evidence-filtered text a paper without any kind needs to
// take the background kind.
inline constexpr std::size_t background_text_chars = 200;
// Papers per call when a command matches everything again.
inline constexpr std::uint64_t rematch_batch = 512;

// The mean dot product of `v` with its 3 closest vectors (each over the
// shorter length); the lowest finite float when there are none.
float score(std::span<const float> v, std::span<const std::vector<float>> vectors);
// The smallest score of one example against all the others: how close the
// least typical example is to its fellows. None under 3 examples.
std::optional<float> least_alike(std::span<const std::vector<float>> examples);

// Matches at most `limit` waiting papers of this device and answers how many
// it handled; a second call without changes answers 0. Each paper is written
// in its own immediate transaction: an error rolls that paper back (it keeps
// waiting) and is returned, papers written before it stay matched. A model
// without gates in the catalogue handles nothing.
base::Result<std::uint64_t> match_waiting(base::sqlite::Connection& connection, std::string_view model,
                                          std::uint64_t limit);

}  // namespace korvex::kinds
