#pragma once
// The engine's one entry point for file search. A SearchService handle sends
// queries to one service thread that answers them strictly one at a time, in
// the order received, through the hybrid pipeline. At start the service opens
// its own read-only connection, then warms itself in the background: the
// stored vectors are read into memory and a first search of its own runs,
// and, once the first query has come, the translation helper starts with a
// first question of its own in the background; it is put to rest whenever it
// has been idle for ten minutes. Dropping every handle ends it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/oneshot.hpp"
#include "korvex/search/ranking.hpp"
#include "korvex/search/embed.hpp"
#include "korvex/search/records.hpp"
#include "korvex/search/store.hpp"
#include "korvex/search/translate.hpp"

namespace korvex::search::service {

inline constexpr std::uint64_t max_query_limit = 200;
inline constexpr std::size_t command_capacity = 2048;
inline constexpr std::uint64_t default_search_limit = 25;

// Unless KORVEX_TRANSLATE is "off".
bool translation_on();

struct SearchServiceOptions {
    std::optional<std::filesystem::path> db_path{};  // the engine database's own when absent
    ranking::RankingProfile profile = ranking::RankingProfile::default_profile();
    std::shared_ptr<embed::QueryModels> models{};  // none: words-only search
    std::size_t capacity = command_capacity;       // queries that may wait; a sender blocks beyond
    std::uint64_t default_limit = default_search_limit;
    bool fuzzy = true;
    bool translate = translation_on();
    store::Catalogues catalogues{};
    translate::Translator::Locate helper{};  // finds the translation helper; the engine's own when empty
    const base::Clock* clock = &base::system_clock();  // paces the translator's idle rest
    std::function<std::int64_t()> now{};  // Unix seconds for day words; the system's when empty
};

using Answer = base::Result<std::vector<SearchHit>>;

class SearchService {
public:
    struct Started;
    // Returns at once; `ready` answers once the service serves, or with the
    // start's error ("db open failed at ...").
    static Started start(SearchServiceOptions options);

    // Queues the query, waiting while the queue is full; the answer comes on
    // the receiver. The limit is capped at 200.
    base::Result<base::OneshotReceiver<Answer>> submit(std::string_view question, std::optional<std::uint64_t> limit,
                                                       const SearchFilters& filters,
                                                       Snippets snippets = Snippets::made) const;
    Answer query_with_filters(std::string_view question, std::optional<std::uint64_t> limit,
                              const SearchFilters& filters, Snippets snippets = Snippets::made) const;

private:
    struct Shared;
    explicit SearchService(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<Shared> shared_;
};

struct SearchService::Started {
    SearchService service;
    base::OneshotReceiver<base::Result<void>> ready;
};

}  // namespace korvex::search::service
