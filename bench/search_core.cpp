// Name and words search over the shared 100,000-file catalogue: each arm as
// the search service runs it through its store, both together, a plain FTS5
// MATCH of the same expression on the same database, and recoll's own query
// program over the same texts written out as files (when recoll is here).
// Each case reports p50 and p99 latency in microseconds besides the mean.

#include "search_catalogue.hpp"

#include "korvex/search/ranking.hpp"
#include "korvex/search/signals/name.hpp"
#include "korvex/search/store.hpp"
#include "korvex/search/signals/words.hpp"

namespace {

using namespace korvex::search;
using namespace velk_bench;

constexpr std::uint64_t limit = 25;

store::SearchStore& shared_store() {
    static store::SearchStore store = *store::SearchStore::open(catalogue() / "korvex.db");
    return store;
}

void NameArm(benchmark::State& state) {
    const signals::FilenamePathSignal arm;
    timed(state, [&](const std::string& q) { return arm.retrieve({.text = q}, shared_store(), limit).has_value(); });
}

void WordsArm(benchmark::State& state) {
    const signals::ContentFtsSignal arm;
    timed(state, [&](const std::string& q) { return arm.retrieve({.text = q}, shared_store(), limit).has_value(); });
}

void NameAndWords(benchmark::State& state) {
    const signals::FilenamePathSignal name;
    const signals::ContentFtsSignal words;
    timed(state, [&](const std::string& q) {
        return name.retrieve({.text = q}, shared_store(), limit).has_value() &&
               words.retrieve({.text = q}, shared_store(), limit).has_value();
    });
}

// What the words arm reads besides its main MATCH: the row count and one
// count per term, and the nearness MATCH, which it reads only when its pass
// cannot tell nearness (phrases spelt otherwise than the words).
void WordsArmCounts(benchmark::State& state) {
    timed(state, [&](const std::string& q) {
        std::vector<std::string> phrases;
        for (const auto& term : signals::query_terms(q)) phrases.push_back(ranking::phrase_of(term));
        return shared_store().document_frequencies(phrases).has_value();
    });
}

void WordsArmNearness(benchmark::State& state) {
    timed(state, [&](const std::string& q) {
        std::vector<std::string> phrases;
        for (const auto& term : signals::query_terms(q)) phrases.push_back(ranking::phrase_of(term));
        const std::string near = signals::near_query(phrases);
        return near.empty() || shared_store().fts_files(near).has_value();
    });
}

// One bm25-ordered MATCH of the words arm's expression, nothing else.
void PlainFtsMatch(benchmark::State& state) {
    auto db = korvex::db::open_sync_ro(catalogue() / "korvex.db");
    if (!db) return state.SkipWithError("open failed");
    timed(state, [&](const std::string& q) {
        const auto rows = db->query_all<std::int64_t, double>(
            "SELECT rowid, rank FROM file_content_fts WHERE file_content_fts MATCH ?1 ORDER BY rank LIMIT ?2",
            signals::build_fts_query(q, false), static_cast<std::int64_t>(limit));
        return rows.has_value();
    });
}

// recollq as a person runs it: one process per question, any of its words.
void RecollQuery(benchmark::State& state) {
    if (!recoll_here()) return state.SkipWithError("recoll is not installed");
    const std::string conf = (catalogue() / "recoll").string();
    timed(state, [&](const std::string& q) {
        auto out = base::process::run({.program = recollq, .args = {"-c", conf, "-o", "-b", "-n", "25", q},
                                       .time_limit = std::chrono::seconds(30)});
        return out && out->success();
    });
}

BENCHMARK(NameArm)->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(WordsArm)->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(NameAndWords)->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(WordsArmCounts)->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(WordsArmNearness)->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(PlainFtsMatch)->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(RecollQuery)->Unit(benchmark::kMicrosecond)->Iterations(80);

}  // namespace

BENCHMARK_MAIN();
