#include "korvex/search/folding.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

#include "base/ascii.hpp"
#include "korvex/scanner/never_read.hpp"
#include "velk_text/chars.hpp"

namespace korvex::search::service {

namespace {

std::int64_t created_or_latest(const store::CopyEntry* entry) {
    return entry && entry->created_at ? *entry->created_at : std::numeric_limits<std::int64_t>::max();
}

bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return base::ascii_lower(x) == base::ascii_lower(y); });
}

bool at_least(const std::optional<std::int64_t>& value, const std::optional<std::int64_t>& bound) {
    return !bound || (value && *value >= *bound);
}

bool at_most(const std::optional<std::int64_t>& value, const std::optional<std::int64_t>& bound) {
    return !bound || (value && *value <= *bound);
}

// `path_text`: the filters' path text, lower-cased once for all hits.
bool passes(const SearchHit& hit, const SearchFilters& filters, const std::optional<std::string>& path_text) {
    if (filters.extensions) {
        if (!hit.path) return false;
        const std::string extension = base::extension_of(*hit.path);
        const auto& kinds = *filters.extensions;
        if (std::none_of(kinds.begin(), kinds.end(),
                         [&](const std::string& kind) { return same_ascii_case_insensitive(extension, kind); })) {
            return false;
        }
    }
    if (path_text && (!hit.path || velk_text::lower_text(*hit.path).find(*path_text) == std::string::npos)) return false;
    return at_least(hit.size_bytes, filters.min_size) && at_most(hit.size_bytes, filters.max_size) &&
           at_least(hit.modified_at, filters.min_modified) && at_most(hit.modified_at, filters.max_modified) &&
           at_least(hit.created_at, filters.min_created) && at_most(hit.created_at, filters.max_created);
}

}  // namespace

std::vector<SearchHit> fold_copies(std::vector<SearchHit> hits, const store::ById<store::CopyEntry>& copies) {
    if (copies.empty()) return hits;
    std::vector<SearchHit> kept;
    std::unordered_map<std::string, std::size_t> position_of_hash;
    for (auto& hit : hits) {
        const auto entry = copies.find(hit.file_id);
        if (entry == copies.end()) {
            kept.push_back(std::move(hit));
            continue;
        }
        const auto [slot, first] = position_of_hash.try_emplace(entry->second.content_hash, kept.size());
        if (first) {
            kept.push_back(std::move(hit));
            continue;
        }
        SearchHit& standing = kept[slot->second];
        const auto standing_entry = copies.find(standing.file_id);
        const store::CopyEntry* standing_copy = standing_entry == copies.end() ? nullptr : &standing_entry->second;
        const auto& created = entry->second.created_at;
        if (hit.score == standing.score && created && *created < created_or_latest(standing_copy)) {
            hit.copies = std::move(standing.copies);
            hit.copies.push_back(standing_copy ? standing_copy->path : std::string());
            standing = std::move(hit);
        } else {
            standing.copies.push_back(entry->second.path);
        }
    }
    return kept;
}

std::vector<SearchHit> apply_filters(std::vector<SearchHit> hits, const SearchFilters& filters) {
    const auto path_text = filters.path_contains.transform([](const std::string& text) { return velk_text::lower_text(text); });
    std::erase_if(hits, [&](const SearchHit& hit) { return !passes(hit, filters, path_text); });
    return hits;
}

std::vector<SearchHit> without_never_read(std::vector<SearchHit> hits, std::span<const std::filesystem::path> places) {
    if (places.empty()) return hits;
    const auto held = [&](const std::string& path) { return scanner::never_read::within(path, places); };
    std::erase_if(hits, [&](const SearchHit& hit) { return hit.path && held(*hit.path); });
    for (auto& hit : hits) std::erase_if(hit.copies, held);
    return hits;
}

}  // namespace korvex::search::service
