/*
 * Finds files by the places in the question's text and by its time windows. Hits stay in the order
 * in which they arrive; a place hit carries the store's weight, while a time hit counts in full.
 */
#include "korvex/search/signals/place_when.hpp"

#include <algorithm>
#include <limits>

namespace korvex::search::signals {

base::Result<std::vector<SignalHit>> PlaceSignal::retrieve(const QueryContext& context, SearchStore& store,
                                                           std::uint64_t limit) const {
    auto rows = store.search_places(context.text, limit);
    if (!rows) return base::failed(rows);
    std::vector<SignalHit> hits;
    hits.reserve(rows->size());
    for (auto& row : *rows) {
        hits.push_back({.evidence = row.weight,
                        .span = std::nullopt,
                        .file_id = std::move(row.file_id),
                        .score = row.weight,
                        .rank = row.position});
    }
    return hits;
}

base::Result<std::vector<SignalHit>> WhenSignal::retrieve(const QueryContext& context, SearchStore& store,
                                                          std::uint64_t limit) const {
    if (context.windows.empty()) return std::vector<SignalHit>{};
    std::vector<std::string> read;
    if (!context.day_files) {
        // The store takes a signed limit, so a larger unsigned one is capped first; converted as
        // it is, it would turn negative.
        const auto most =
            static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
        auto found = store.search_when(context.windows, most);
        if (!found) return base::failed(found);
        read = std::move(*found);
    }
    // Files already given for the days are used in full, without the limit, and the store is asked
    // only when there are none given.
    const auto& ids = context.day_files ? *context.day_files : read;
    std::vector<SignalHit> hits;
    hits.reserve(ids.size());
    for (const auto& id : ids) {
        // The size is read before the push, so ranks start at 1.
        hits.push_back({.evidence = 1.0, .span = std::nullopt, .file_id = id, .score = 1.0, .rank = hits.size() + 1});
    }
    return hits;
}

}  // namespace korvex::search::signals
