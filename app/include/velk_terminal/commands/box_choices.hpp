#pragma once
// The search box's side in the core: its newest-wins file search, the lanes
// ordered by meaning for what was typed, and the remembered choices (table
// `box_choices` of velk.db) with their scoreboard, history and forgetting.
// The account's activity record reads the same table by `at_s` and row id.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/lanes.hpp"
#include "velk_terminal/core/app_state.hpp"
#include "velk_terminal/commands/files/search.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::box_choices {

inline constexpr std::int64_t own_examples_cap = 300;

struct Choice {
    std::string typed;
    std::string first_lane;
    std::string chosen_lane;
    std::int64_t place = 0;
    std::string how;  // "enter", "click", "ask", "keep" or "web"
    bool on_page = false;
    std::optional<std::string> meaning_first{};
};
// An object with the snake-case keys, or an array of the seven values in order.
void from_json(const nlohmann::json& json, Choice& choice);

struct Remembered {
    std::int64_t id = 0;
    std::int64_t at_s = 0;
    std::string typed;
    std::string chosen_lane;
    std::string how;

    nlohmann::ordered_json to_json() const;
    bool operator==(const Remembered&) const = default;
};

struct Board {
    std::uint64_t taken = 0;
    std::uint64_t by_enter = 0;
    std::uint64_t first_row = 0;
    std::uint64_t judged = 0;
    std::uint64_t rules_right = 0;
    std::uint64_t meaning_right = 0;

    nlohmann::ordered_json to_json() const;
    bool operator==(const Board&) const = default;
};

using base::sqlite::Connection;

// Makes the table, and adds `meaning_first` to one made before it existed.
base::Result<void> table(Connection& connection);
// Newest first (`at_s`, then row id), at most `limit`.
base::Result<std::vector<Remembered>> remembered(Connection& connection, std::int64_t limit);
// (lane, typed) of the newest 300 choices of a catalogue lane with a non-blank text.
base::Result<std::vector<std::pair<std::string, std::string>>> own_examples(Connection& connection);
base::Result<void> note(Connection& connection, const Choice& choice, std::int64_t at_s);
base::Result<Board> board(Connection& connection);
// Each id deleted by its own statement, or every row with `all`; the count deleted.
base::Result<std::uint64_t> forget(Connection& connection, const std::vector<std::int64_t>& ids, bool all);

// The text model that places typed text by meaning.
class MeaningModel {
public:
    virtual ~MeaningModel() = default;
    // False while the query models are still loading.
    virtual bool query_ready() const = 0;
    virtual base::Result<std::vector<float>> embed_text(std::string_view text) = 0;
};

struct Services {
    std::shared_ptr<AppState> app{};
    std::function<base::Result<Connection>()> open_db{};
    files::MailTitles mail = files::MailTitles::of_this_process();
    // None while no embedding service runs.
    std::function<std::shared_ptr<MeaningModel>()> meaning_model = [] { return std::shared_ptr<MeaningModel>(); };
    // The lanes and their example phrases.
    korvex::lanes::Examples catalogue = korvex::lanes::examples();
    // Records the choices (row id, at_s) about to be forgotten as deleted from
    // the account's activity, before they go: a failed record deletes nothing.
    std::function<base::Result<void>(const std::vector<std::pair<std::int64_t, std::int64_t>>&)> forget_activity{};
    // Tells the account what was recorded; its failure is logged, the rows still go.
    std::function<base::Result<void>()> tell_activity{};
    std::function<std::int64_t()> now_s{};  // the system clock when empty
};

// Installs box_meaning, box_search, box_chose, box_scoreboard, box_history and box_forget.
base::Result<void> register_box_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::box_choices
