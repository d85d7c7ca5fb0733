/*
 * Finds files by the kinds and the photo labels that the question's meaning vector asks for. Each
 * arm first has the store name what is asked and how strongly, then reads the files tagged with
 * those names and brings the rows down to one evidence number per file. Both end in the same
 * ordering, cutting and numbering.
 */
#include "korvex/search/signals/kinds_labels.hpp"

#include <algorithm>

#include "korvex/labels/asked.hpp"

namespace korvex::search::signals {

namespace {

// Ranked hits whose evidence is also their score.
std::vector<SignalHit> graded(const std::unordered_map<std::string, double>& evidence, std::uint64_t limit) {
    std::vector<SignalHit> hits;
    hits.reserve(evidence.size());
    for (const auto& [id, value] : evidence)
        hits.push_back({.evidence = value, .span = std::nullopt, .file_id = id, .score = value});
    order_by_evidence(hits);
    cut_and_number(hits, limit);
    return hits;
}

}  // namespace

base::Result<std::vector<SignalHit>> KindIntentSignal::retrieve(const QueryContext& context, SearchStore& store,
                                                                std::uint64_t limit) const {
    auto asked = store.kinds_asked(context.meaning_vector);
    if (!asked) return base::failed(asked);
    std::unordered_map<std::string, double> evidence;
    for (const auto& [name, strength] : *asked) {
        // The limit holds for each kind separately, so several kinds can gather more files than
        // the limit until graded cuts the list.
        auto rows = store.search_kind_tags(std::span(&name, 1), limit);
        if (!rows) return base::failed(rows);
        for (const auto& row : *rows) {
            // A new entry starts at 0, and the best product wins rather than the sum: 0.9 × 0.5 =
            // 0.45 beats 0.6 × 0.7 = 0.42.
            double& best = evidence[row.file_id];
            best = std::max(best, row.weight * static_cast<double>(strength));
        }
    }
    std::erase_if(evidence, [](const auto& entry) { return !(entry.second > 0); });
    return graded(evidence, limit);
}

base::Result<std::vector<SignalHit>> LabelSignal::retrieve(const QueryContext& context, SearchStore& store,
                                                           std::uint64_t limit) const {
    auto asked = store.labels_asked(context.meaning_vector);
    if (!asked) return base::failed(asked);
    if (asked->empty()) return std::vector<SignalHit>{};
    std::vector<std::string> names;
    names.reserve(asked->size());
    for (const auto& entry : *asked) names.push_back(entry.first);
    auto rows = store.search_label_tags(names);
    if (!rows) return base::failed(rows);
    std::unordered_map<std::string, std::unordered_map<std::string, double>> labels_of;
    for (const auto& row : *rows) {
        // The same label may come in several rows for one file; the highest confidence counts.
        double& confidence = labels_of[row.file_id][row.tag];
        confidence = std::max(confidence, row.confidence);
    }
    std::unordered_map<std::string, double> evidence;
    // All labels of a file are judged in one call, which is why the rows are grouped by file
    // first.
    for (const auto& [id, labels] : labels_of) evidence.emplace(id, korvex::labels::photo_evidence(*asked, labels));
    return graded(evidence, limit);
}

}  // namespace korvex::search::signals
