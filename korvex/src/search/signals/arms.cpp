/*
 * Gives the search arms common steps for ordering hits, cutting them to a limit and numbering
 * them, with a few helpers for limits and stopwords. Order first and cut afterwards, since the cut
 * keeps the front of the list and ranks are positions in it.
 */
#include "korvex/search/signals/arms.hpp"

#include <algorithm>
#include <compare>
#include <limits>

#include "korvex/search/ranking.hpp"

namespace korvex::search::signals {

namespace {

// Orders by key (higher first when `descending`), then by file id.
template <class Key>
void order_by(std::vector<SignalHit>& hits, Key key, bool descending) {
    std::stable_sort(hits.begin(), hits.end(), [&](const SignalHit& a, const SignalHit& b) {
        // strong_order ranks every double, NaN included, so the sort gets the consistent order it
        // requires; a plain < would not give one.
        const std::strong_ordering order = std::strong_order(key(a), key(b));
        if (order != 0) return descending ? order > 0 : order < 0;
        return a.file_id < b.file_id;
    });
}

}  // namespace

void order_by_evidence(std::vector<SignalHit>& hits) {
    order_by(hits, [](const SignalHit& hit) { return hit.evidence.value_or(0.0); }, true);
}

void order_by_distance(std::vector<SignalHit>& hits) {
    order_by(hits, [](const SignalHit& hit) { return hit.score; }, false);
}

void cut_and_number(std::vector<SignalHit>& hits, std::uint64_t limit) {
    if (hits.size() > limit) hits.resize(limit);
    for (std::size_t i = 0; i < hits.size(); ++i) hits[i].rank = i + 1;
}

std::vector<SignalHit> rebuild_in_order(std::span<const std::string> order,
                                        std::unordered_map<std::string, SignalHit>& by_id) {
    std::vector<SignalHit> hits;
    for (const auto& id : order) {
        // extract takes the entry out of the map, so a repeated id yields one hit and an unknown
        // id none.
        if (auto held = by_id.extract(id)) hits.push_back(std::move(held.mapped()));
    }
    return hits;
}

std::uint64_t scaled_limit(std::uint64_t limit, std::uint64_t factor) {
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // Stops at the largest value instead of wrapping round; a zero factor is tested first, as it
    // cannot divide.
    return factor != 0 && limit > most / factor ? most : limit * factor;
}

bool is_stopword(std::string_view lowered) {
    const auto& stopwords = ranking::RANKING().stopwords;
    return std::find(stopwords.begin(), stopwords.end(), lowered) != stopwords.end();
}

}  // namespace korvex::search::signals
