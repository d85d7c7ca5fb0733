/*
 * Finds files whose stored vectors lie near the question's, for text by passages and whole files
 * together, for pictures by the image vector. An arm without a question vector returns no hits and
 * no error. Hits carry the distance as their score and leave the evidence empty, so that fusion
 * derives the strength from it.
 */
#include "korvex/search/signals/meaning.hpp"

#include <unordered_map>

namespace korvex::search::signals {

namespace {

namespace vi = vector_index;

// The label each vector read carries into its error text.
constexpr std::string_view meaning_read = "Vector search";
constexpr std::string_view picture_read = "Image vector search";

// Nearest first: each passage row gives its file the distance and span;
// a whole-file row replaces them only when strictly nearer.
std::vector<SignalHit> nearest_per_file(const std::vector<vi::Hit>& passages,
                                        const std::vector<store::NearRow>& whole_files) {
    std::unordered_map<std::string, SignalHit> best;
    for (const auto& row : passages) {
        // try_emplace keeps the first row of each file, so the passages must arrive nearest first
        // for this to be the closest one.
        best.try_emplace(row.file_id,
                         SignalHit{.evidence = std::nullopt,
                                   .span = std::pair<std::uint64_t, std::uint64_t>(row.char_start, row.char_end),
                                   .file_id = row.file_id,
                                   .score = row.distance});
    }
    for (const auto& row : whole_files) {
        const auto [held, fresh] = best.try_emplace(
            row.file_id,
            SignalHit{.evidence = std::nullopt, .span = std::nullopt, .file_id = row.file_id, .score = row.distance});
        // With a passage at 0.30, a whole file at 0.30 changes nothing and the span stays. At 0.25
        // it takes over, and the span goes, since it marks a passage that no longer gives the
        // distance.
        if (!fresh && row.distance < held->second.score) {
            held->second.score = row.distance;
            held->second.span.reset();
        }
    }
    std::vector<SignalHit> hits;
    hits.reserve(best.size());
    // The map yields files in no set order, so the caller has to sort before cutting.
    for (auto& [id, hit] : best) hits.push_back(std::move(hit));
    return hits;
}

}  // namespace

base::Result<std::vector<SignalHit>> ContentSemanticSignal::retrieve(const QueryContext& context, SearchStore& store,
                                                                     std::uint64_t limit) const {
    if (context.meaning_vector.empty()) return std::vector<SignalHit>{};
    auto passages = store.search_passages(context.meaning_vector, limit);
    if (!passages) return base::failed(passages);
    // Both reads use the full limit, so the merged list can be up to twice as long until it is cut
    // below.
    auto whole_files = store.search_vector(context.meaning_vector, vi::text_model, meaning_read, limit);
    if (!whole_files) return base::failed(whole_files);
    auto hits = nearest_per_file(*passages, *whole_files);
    order_by_distance(hits);
    cut_and_number(hits, limit);
    return hits;
}

base::Result<std::vector<SignalHit>> ClipImageSignal::retrieve(const QueryContext& context, SearchStore& store,
                                                               std::uint64_t limit) const {
    if (context.picture_vector.empty()) return std::vector<SignalHit>{};
    auto rows = store.search_vector(context.picture_vector, vi::image_model, picture_read, limit);
    if (!rows) return base::failed(rows);
    std::vector<SignalHit> hits;
    hits.reserve(rows->size());
    for (auto& row : *rows) {
        // Rows keep the store's order and position; nothing is sorted or cut again here.
        hits.push_back({.evidence = std::nullopt,
                        .span = std::nullopt,
                        .file_id = std::move(row.file_id),
                        .score = row.distance,
                        .rank = row.position});
    }
    return hits;
}

}  // namespace korvex::search::signals
