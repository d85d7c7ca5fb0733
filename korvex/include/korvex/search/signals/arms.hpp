#pragma once
// What every evidence arm shares: the question as the arms see it, one arm's
// evidence for one file, the arm interface, and the rules by which an arm
// orders, cuts and numbers its list. An arm reads the database only through
// the search store and never weighs its evidence against another arm's.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "korvex/search/records.hpp"
#include "korvex/search/store.hpp"

namespace korvex::search::signals {

using search::SignalKind;
using store::SearchStore;

struct QueryContext {
    std::string text{};  // day words taken out; the translation for the other-language search
    std::vector<store::TimeWindow> windows{};  // the days the question names
    std::vector<float> meaning_vector{};  // bge_m3_int8; empty when embedding failed
    std::vector<float> picture_vector{};  // comparable with clip_vit_b_32; empty when none
    std::shared_ptr<const std::vector<std::string>> day_files{};  // already found for the days, if looked up
    bool fuzzy = false;  // longer terms also match as prefixes
};

struct SignalHit {
    std::optional<double> evidence;  // 0..1; absent for the meaning and picture arms
    std::optional<std::pair<std::uint64_t, std::uint64_t>> span;  // a matching passage's characters
    std::string file_id;
    double score = 0;  // the arm's raw number: a distance, an FTS5 rank, a ladder score ...
    std::uint64_t rank = 0;  // place in the arm's list, from 1
    bool every_term = false;  // the words arm: the file's text holds every term of the question

    bool operator==(const SignalHit&) const = default;
};

// One evidence arm. retrieve blocks while its store reads run; the search
// service runs the arms of one question together on its own threads, sharing
// the context and the store.
class Signal {
public:
    virtual ~Signal() = default;
    virtual SignalKind kind() const = 0;
    // An empty list when the context lacks what the arm needs; a failed store
    // read is that read's error, never an empty list.
    virtual base::Result<std::vector<SignalHit>> retrieve(const QueryContext& context, SearchStore& store,
                                                          std::uint64_t limit) const = 0;
    // Whether retrieve reads the store for this context: one that does not
    // answers at once, with no thread of its own.
    virtual bool reads_store(const QueryContext&) const { return true; }
};

// Evidence descending, ties by file id (byte order); floats by their total order.
void order_by_evidence(std::vector<SignalHit>& hits);
// Distance (score) ascending, ties by file id.
void order_by_distance(std::vector<SignalHit>& hits);
// Keeps the first `limit` and numbers them from 1.
void cut_and_number(std::vector<SignalHit>& hits, std::uint64_t limit);
// The hits held under `order`'s ids, taken out of `by_id` in that order;
// ids without a hit are skipped.
std::vector<SignalHit> rebuild_in_order(std::span<const std::string> order,
                                        std::unordered_map<std::string, SignalHit>& by_id);

// limit × factor, saturating, for reads that ask for more rows than the arm keeps.
std::uint64_t scaled_limit(std::uint64_t limit, std::uint64_t factor);

// Whether the word, lower-cased by the caller, is one of the ranking rule's stopwords.
bool is_stopword(std::string_view lowered);

}  // namespace korvex::search::signals
