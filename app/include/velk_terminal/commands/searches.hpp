#pragma once
// Kept searches: a finished question with the conversation built around it
// (its story), kept in velk.db and run again now and then. A re-run sets
// every file it finds that the story does not hold yet aside as a fresh fact;
// `seen` folds the fresh facts into the story's last turn.
//
// The story belongs to the interface. This module reads only its "turns"
// array, each turn's "facts" array and each fact's "path"; everything else is
// kept as it came. An empty fresh list is stored as exactly "[]", which the
// home views rely on; they call `table` before reading.
//
// Ids are trimmed by every command, not only by keep, so an id kept with
// spaces around it is found, seen and forgotten under the id the page holds.
// `seen` and `found_again` each read and write their row inside one
// immediate transaction, so a re-run meeting a `seen` never loses a fact.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/core/app_state.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::searches {

using base::sqlite::Connection;
using nlohmann::json;

inline constexpr std::size_t max_id_bytes = 64;
inline constexpr std::size_t max_story_bytes = 1'048'576;
inline constexpr std::int64_t default_list = 50;
inline constexpr std::int64_t most_listed = 200;

inline constexpr std::int64_t first_wait_s = 180;
inline constexpr std::int64_t tick_s = 600;
inline constexpr std::int64_t round_gap_ms = 3'600'000;
inline constexpr std::int64_t rerun_window_ms = 2'592'000'000;  // 30 days
inline constexpr std::int64_t most_rerun = 50;
inline constexpr std::uint64_t rerun_results = 8;
inline constexpr std::int64_t kept_rounds = 50;

struct Kept {
    std::string id;
    std::int64_t at_ms = 0;
    std::int64_t updated_ms = 0;
    std::string question;
    json story;  // {"turns": []} when the stored text does not parse
    json fresh;  // [] when the stored text does not parse
    std::int64_t checked_ms = 0;
    nlohmann::ordered_json to_json() const;
};

struct Cursor {
    std::int64_t before_ms = 0;
    std::string before_id;
};

struct Due {
    std::string id;
    std::string question;
    std::set<std::string> known;
};

// Makes kept_searches and its index, and adds the late columns (fresh,
// checked_ms) to a table made by an older build.
base::Result<void> table(Connection& app);

// Refusals are invalid_input errors with the page's texts: "a story needs an
// id", "a story needs its question", "a story is a list of turns", "a story
// is at most 1024 KB". Keeping an id again replaces question and story only.
base::Result<void> keep(Connection& app, std::string_view id, std::string_view question, const json& story,
                        std::int64_t now_ms);
base::Result<std::optional<Kept>> get(Connection& app, std::string_view id);
// By at_ms, then id, both descending; with a cursor only the rows after it.
base::Result<std::vector<Kept>> list(Connection& app, std::int64_t limit, const std::optional<Cursor>& cursor);
base::Result<void> seen(Connection& app, std::string_view id);
base::Result<std::int64_t> forget(Connection& app, const std::vector<std::string>& ids, bool all);
// Kept or kept again since `since_ms`, newest keep first.
base::Result<std::vector<Due>> due(Connection& app, std::int64_t since_ms, std::int64_t limit);
// Appends `found` to the row's fresh list and sets checked_ms; a row gone by
// now is left gone.
base::Result<void> found_again(Connection& app, std::string_view id, const std::vector<json>& found,
                               std::int64_t now_ms);
// Logs a round, keeping the 50 newest (and rows tied with the 50th).
base::Result<void> note_run(Connection& app, std::int64_t at_ms, std::int64_t ran, std::int64_t grown,
                            std::string_view failed);

// Every non-empty "path" of the story's turns' facts and of the fresh list.
std::set<std::string> known_paths(const json& story, const json& fresh);
// The facts, in order, that are not "maybe" and whose path is new.
std::vector<json> new_facts(const std::vector<json>& hits, const std::set<std::string>& known);

// What a round of re-runs reads and searches with.
struct Round {
    std::function<base::Result<Connection>()> open_app_db;
    std::function<base::Result<Connection>()> open_korvex_db_ro;
    // The facts of a file search for the question, as JSON; an error text
    // when the search service is not there or fails.
    std::function<std::expected<std::vector<json>, std::string>(std::string_view question, std::uint64_t limit)>
        search;
    std::function<std::int64_t()> now_ms;
};

// When the last counted round started and the engine's latest index time
// then read; only rounds touch them.
struct Marks {
    std::int64_t last_run_ms = 0;
    std::int64_t last_read_s = 0;
};

// One round: at most an hour apart and only when the engine indexed
// something since the last counted one. The number of searches that grew,
// or an error text.
std::expected<std::int64_t, std::string> run_again(const Round& round, Marks& marks);

// Runs a round 180 s after it starts and then every 600 s, logging what
// grew or failed, until it is dropped.
class ReRuns {
public:
    explicit ReRuns(Round round);

private:
    std::jthread thread_;
};

// A round over the application's databases and its search service: the
// question searched for 8 hits, made into facts as questions make them.
Round round_of_this_process(std::shared_ptr<AppState> state);

struct Services {
    std::function<base::Result<Connection>()> open_app_db;
    std::function<std::int64_t()> now_ms;
    std::optional<Round> rounds;  // when given, re-run for as long as the commands are installed
};

// search_keep, searches_list, search_get, searches_forget, search_seen.
base::Result<void> register_search_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::searches
