/*
 * Ranks lanes by how close a line's vector lies to example vectors, and reads the example phrases
 * from built-in JSON.
 */
#include "korvex/lanes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json.hpp"

namespace korvex::lanes {

extern const std::string_view lanes_json;  // lanes.json, compiled in

namespace {

// All or nothing: one phrase that is not a string makes the whole result empty, not partly filled.
Examples parse(std::string_view text) {
    auto parsed = base::parse_json(text);
    if (!parsed || !parsed->is_object()) return {};
    const auto found = parsed->find("lanes");
    if (found == parsed->end() || !found->is_object()) return {};
    Examples lanes;
    for (const auto& [lane, phrases] : found->items()) {
        if (!phrases.is_array()) return {};
        auto& held = lanes[lane];
        for (const auto& phrase : phrases) {
            if (!phrase.is_string()) return {};
            held.push_back(phrase.get<std::string>());
        }
    }
    return lanes;
}

// Vectors of unequal length share a dot product over the common part but keep their full lengths.
// A zero vector scores 0 instead of dividing by zero.
float cosine(std::span<const float> a, std::span<const float> b) {
    const std::size_t n = std::min(a.size(), b.size());
    float dot = 0;
    for (std::size_t i = 0; i < n; ++i) dot += a[i] * b[i];
    float aa = 0;
    for (const float x : a) aa += x * x;
    float bb = 0;
    for (const float x : b) bb += x * x;
    const float lengths = std::sqrt(aa) * std::sqrt(bb);
    return lengths == 0 ? 0.0f : dot / lengths;
}

}  // namespace

const Examples& examples() {
    static const Examples lanes = parse(lanes_json);
    return lanes;
}

Scored by_meaning(std::span<const float> line, std::span<const ExampleVector> examples) {
    std::map<std::string, float> best;
    for (const auto& [lane, vector] : examples) {
        // Starting from the lowest float lets a negative score such as -0.2 still count as a
        // lane's best.
        auto [entry, added] = best.try_emplace(lane, std::numeric_limits<float>::lowest());
        entry->second = std::max(entry->second, cosine(line, vector));
    }
    Scored scored(best.begin(), best.end());
    // The map yields lanes by name, and the stable sort keeps that order among equal scores.
    std::ranges::stable_sort(scored, [](const auto& a, const auto& b) { return a.second > b.second; });
    return scored;
}

}  // namespace korvex::lanes
