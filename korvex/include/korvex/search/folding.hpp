#pragma once
// The reshaping of a fused list: files of one content become one answer, hits
// that fail the query's filters go, and so do hits (and copies) in places
// that must never be read. Each step keeps the order of what it keeps.

#include <filesystem>
#include <span>
#include <vector>

#include "korvex/search/records.hpp"
#include "korvex/search/store.hpp"

namespace korvex::search::service {

// Hits sharing a content hash fold into the best ranked, or among equal
// scores the earliest created, which lists the others' paths as copies.
// Hits without an entry never fold.
std::vector<SearchHit> fold_copies(std::vector<SearchHit> hits, const store::ById<store::CopyEntry>& copies);

// Keeps the hits that pass every filter that is set; a hit lacking the value
// a filter needs fails it.
std::vector<SearchHit> apply_filters(std::vector<SearchHit> hits, const SearchFilters& filters);

// Drops hits whose path lies in one of the places (whole components), and
// removes such paths from the copies of the hits it keeps, so a folded copy
// cannot carry a never-read path out.
std::vector<SearchHit> without_never_read(std::vector<SearchHit> hits, std::span<const std::filesystem::path> places);

}  // namespace korvex::search::service
