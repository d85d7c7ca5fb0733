#pragma once
// One search, start to end: the day words come out of the question, the
// question is embedded (and, when Chinese, translated and embedded too), the
// evidence arms run together for each language, the two languages merge,
// fusion ranks, copies fold, and the hits left get snippets, file details,
// provenance and unread reasons, with filtered and never-read hits dropped.
// Every database read goes through the search store.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "korvex/search/ranking.hpp"
#include "korvex/search/signals/arms.hpp"
#include "korvex/search/embed.hpp"
#include "korvex/search/signals/fusion.hpp"
#include "korvex/search/records.hpp"
#include "korvex/search/store.hpp"
#include "korvex/search/translate.hpp"

namespace korvex::search::service {

using signals::QueryContext;
using signals::Signal;
using signals::SignalOutput;

// What every query of one service shares. The arms, the embedding requests
// and the translation of a question run on `pool`.
struct SearchContext {
    explicit SearchContext(store::SearchStore search_store) : store(std::move(search_store)) {}

    ranking::RankingProfile profile = ranking::RankingProfile::default_profile();
    store::SearchStore store;
    std::shared_ptr<embed::QueryModels> models{};  // none: words-only search
    std::unique_ptr<translate::Translator> translator{};  // none when translation is off
    std::uint64_t default_limit = 25;
    bool fuzzy = true;  // longer question words also match as word prefixes
    std::function<std::int64_t()> now{};  // Unix seconds for day words; the system's when empty
    base::BlockingPool pool{};
};

using Arms = std::vector<std::unique_ptr<Signal>>;

// name, kind, place, when, label, words, meaning, picture.
Arms main_arms();
// The arms a translated question runs again: name, words, meaning, picture.
Arms other_language_arms();

// How many hits each arm may give: 5000 under a day restriction, otherwise
// ten per wanted hit, within 50..500.
std::uint64_t arm_limit(std::uint64_t limit, bool day_restricted);

// The arms that read the store run together, on `pool` and the calling
// thread; the others on the calling thread. One output per arm in arm order, each
// kept to `allowed` when given. Every arm's time is logged; when arms fail,
// the error is the first failing arm's in arm order.
base::Result<std::vector<SignalOutput>> retrieve(const Arms& arms, const QueryContext& context,
                                                 store::SearchStore& store, std::uint64_t limit,
                                                 const std::unordered_set<std::string>* allowed,
                                                 base::TaskPool& pool);

// The final hits for the question, at most `limit`, in fused order; without
// any snippet when `snippets` is left_out.
base::Result<std::vector<SearchHit>> run_hybrid(SearchContext& context, std::string_view question,
                                                const SearchFilters& filters, std::uint64_t limit,
                                                Snippets snippets = Snippets::made);

// "1.234567s": how long since `start`, for log lines.
std::string elapsed_since(std::chrono::steady_clock::time_point start);

}  // namespace korvex::search::service
