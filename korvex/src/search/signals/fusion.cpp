/*
 * Merges the hits of all search arms into one ranked list of files. Each hit adds its weighted
 * evidence to its file's score; files not above the floor drop out unless their text holds every
 * term, and the rest are ordered, cut to the limit and marked as maybes against the first hit.
 * Before that, two lists of the same arm, the second from a translated question, can be joined so
 * that each file keeps its stronger hit.
 */
#include "korvex/search/signals/fusion.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>

namespace korvex::search::signals {

namespace {

// clamp lets NaN through, and a single NaN would turn the file's whole score into NaN.
double unit(double value) { return std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0); }

// Turns a distance, where less is better, into a strength. Beyond the gate it is 0, even with
// evidence given. Between gate and `strong` it rises in a straight line: with a gate of 0.8 and
// strong at 0.4, a distance of 0.6 gives 0.5, and 0.4 or less gives 1.
double gated(double distance, std::optional<double> gate, double strong, std::optional<double> given) {
    if (gate && distance > *gate) return 0;
    // Evidence already worked out, such as either_language stores, is taken as it is instead of
    // being derived from the distance again.
    if (given) return std::isnan(*given) ? 0.0 : *given;
    if (!gate) return unit(1.0 - distance);
    // With the gate at or below `strong` there is no slope to divide by, so whatever passed the
    // gate counts in full.
    return *gate > strong ? unit((*gate - distance) / (*gate - strong)) : 1.0;
}

double weight_of(SignalKind kind, const ranking::RankingWeights& weights) {
    switch (kind) {
        case SignalKind::filename_path: return weights.name;
        case SignalKind::kind_intent: return weights.kind;
        case SignalKind::content_fts: return weights.words;
        case SignalKind::content_semantic: return weights.meaning;
        case SignalKind::clip_image: return weights.picture;
        case SignalKind::label: return weights.label;
        case SignalKind::place: return weights.place;
        case SignalKind::when: return weights.when;
    }
    return 0;
}

// Where the arm's raw number is kept on a hit; none for place and when.
std::optional<double>* raw_slot(SignalKind kind, SearchHit& hit) {
    switch (kind) {
        case SignalKind::filename_path: return &hit.name_evidence;
        case SignalKind::kind_intent: return &hit.kind_evidence;
        case SignalKind::content_fts: return &hit.words_evidence;
        case SignalKind::content_semantic: return &hit.meaning_evidence;
        case SignalKind::clip_image: return &hit.picture_evidence;
        case SignalKind::label: return &hit.label_evidence;
        case SignalKind::place:
        case SignalKind::when: return nullptr;
    }
    return nullptr;
}

// Present first; then by `better` on the values.
std::strong_ordering by_raw(const std::optional<double>& a, const std::optional<double>& b, bool higher_first) {
    // A file the arm did not find has no value and comes after those that have one, whichever
    // direction counts as better.
    if (a.has_value() != b.has_value()) return a ? std::strong_ordering::less : std::strong_ordering::greater;
    if (!a) return std::strong_ordering::equal;
    return higher_first ? std::strong_order(*b, *a) : std::strong_order(*a, *b);
}

// Equal scores are settled by the raw numbers: the name's highest first, then words, meaning and
// picture, where lower is better. The file id comes last, so the result does not depend on the
// order of the hash map.
bool ranks_before(const SearchHit& a, const SearchHit& b) {
    for (const auto order : {std::strong_order(b.score, a.score), by_raw(a.name_evidence, b.name_evidence, true),
                             by_raw(a.words_evidence, b.words_evidence, false),
                             by_raw(a.meaning_evidence, b.meaning_evidence, false),
                             by_raw(a.picture_evidence, b.picture_evidence, false)}) {
        if (order != 0) return order < 0;
    }
    return a.file_id < b.file_id;
}

void add_evidence(SearchHit& hit, SignalKind kind, const SignalHit& evidence, const RankingProfile& profile) {
    const double contribution = weight_of(kind, profile.weights) * evidence_of(kind, evidence, profile);
    hit.score += contribution;
    const Why why = why_of(kind);
    // An arm that added nothing is no reason for the hit, and a reason is listed once.
    if (contribution > 0 && std::find(hit.why.begin(), hit.why.end(), why) == hit.why.end()) hit.why.push_back(why);
    // Kept even when the contribution is 0, so the raw number can still settle ties and be shown.
    if (auto* raw = raw_slot(kind, hit)) *raw = evidence.score;
}

// A hit kept below the floor is always a maybe.
void mark_maybes(std::vector<SearchHit>& hits, double ratio, double floor) {
    if (hits.empty()) return;
    // The front hit sets the mark, so the list must be in its final order. With a ratio of 0.5 and
    // a first score of 0.8, hits below 0.4 are maybes.
    const double threshold = ratio > 0 ? ratio * hits.front().score : 0.0;
    for (auto& hit : hits) hit.maybe = hit.score < threshold || (floor > 0 && !(hit.score > floor));
}

}  // namespace

// Only the two vector arms can derive strength from a distance. For the others the evidence itself
// is clamped to 0 to 1, and missing evidence counts as 0.
double evidence_of(SignalKind kind, const SignalHit& hit, const RankingProfile& profile) {
    switch (kind) {
        case SignalKind::content_semantic:
            return gated(hit.score, profile.meaning_gate, profile.meaning_strong, hit.evidence);
        case SignalKind::clip_image:
            return gated(hit.score, profile.picture_gate, profile.picture_strong, hit.evidence);
        default: return unit(hit.evidence.value_or(0.0));
    }
}

std::vector<SearchHit> fuse_signals(const std::vector<SignalOutput>& outputs, const RankingProfile& profile,
                                    std::uint64_t limit, std::size_t question_terms) {
    // Each file's hit beside what it holds, one lookup of its id per arm row.
    struct Fused {
        SearchHit hit;
        bool every_term = false;
        bool every_word = false;  // in its text or in its name
    };
    std::unordered_map<std::string, Fused> by_file;
    std::size_t rows = 0;
    for (const auto& output : outputs) rows += output.hits.size();
    // An upper bound, since a file found by several arms takes one entry; it spares rehashing
    // while the map fills.
    by_file.reserve(rows);
    for (const auto& output : outputs) {
        for (const auto& evidence : output.hits) {
            auto [held, added] = by_file.try_emplace(evidence.file_id);
            Fused& fused = held->second;
            if (added) fused.hit.file_id = evidence.file_id;
            add_evidence(fused.hit, output.kind, evidence, profile);
            if (evidence.every_term && output.kind == SignalKind::content_fts) {
                fused.every_term = true;
                fused.every_word = true;
            }
            // A name that reaches this step of the name ladder lifts the file in the order below,
            // but unlike every_term it does not spare it from the floor.
            if (output.kind == SignalKind::filename_path &&
                evidence_of(output.kind, evidence, profile) >= ranking::RANKING().name.every_word) {
                fused.every_word = true;
            }
        }
    }
    std::vector<SearchHit> kept;
    std::vector<bool> holds_every_word;
    kept.reserve(by_file.size());
    for (auto& [id, fused] : by_file) {
        // A text holding every word of the question answers it, however far
        // apart and late the words stand.
        if (profile.floor > 0 && !(fused.hit.score > profile.floor) && !fused.every_term) continue;
        // Pushed only for files that are kept, so the same index fits both vectors.
        holds_every_word.push_back(fused.every_word);
        kept.push_back(std::move(fused.hit));
    }
    // Scores alone let a file holding two rare words and an early one outrank
    // one holding every word of a longer question: holding them all comes first.
    // Positions are sorted, not hits: a hit is large to move, and each
    // comparison would hash two ids again.
    const bool tiered = question_terms >= 2;
    std::vector<std::size_t> order(kept.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // For two or more terms, a file with every word and a score of 0.4 comes before one
        // scoring 0.9 that lacks a word. The score decides only within each group.
        if (tiered && holds_every_word[a] != holds_every_word[b]) return static_cast<bool>(holds_every_word[a]);
        return ranks_before(kept[a], kept[b]);
    });
    if (order.size() > limit) order.resize(static_cast<std::size_t>(limit));
    std::vector<SearchHit> hits;
    hits.reserve(order.size());
    for (const std::size_t i : order) hits.push_back(std::move(kept[i]));
    mark_maybes(hits, profile.maybe_ratio, profile.floor);
    return hits;
}

SignalOutput either_language(SignalOutput primary, std::vector<SignalHit> other, const RankingProfile& profile,
                             double factor) {
    const SignalKind kind = primary.kind;
    for (auto& hit : other) {
        // Stored as a number so that later calls of evidence_of return the reduced value. Strength
        // 0.8 with a factor of 0.5 becomes 0.4, which still beats a primary hit of 0.3.
        hit.evidence = evidence_of(kind, hit, profile) * factor;
        hit.every_term = false;  // the words of a guessed translation, not of the question
    }
    std::unordered_map<std::string, SignalHit> by_id;
    std::vector<std::string> order;
    // Keeps one hit per file, the stronger. The primary hits go in first and the comparison is
    // strict, so on a tie the question's own hit stays.
    auto take = [&](SignalHit hit) {
        auto held = by_id.find(hit.file_id);
        if (held == by_id.end()) {
            order.push_back(hit.file_id);
            by_id.emplace(hit.file_id, std::move(hit));
        } else if (evidence_of(kind, held->second, profile) < evidence_of(kind, hit, profile)) {
            // The stronger hit may come from the translation, but whether the text holds every
            // term was told by the hit it replaces.
            hit.every_term = held->second.every_term;
            held->second = std::move(hit);
        }
    };
    for (auto& hit : primary.hits) take(std::move(hit));
    for (auto& hit : other) take(std::move(hit));
    // Files stand in the order first seen, not by strength, and keep their old ranks; fuse_signals
    // reads neither.
    return {kind, rebuild_in_order(order, by_id)};
}

}  // namespace korvex::search::signals
