#pragma once
// The daily board as this computer sees it: the service's Board turned into
// the Seen the page draws and velk.db keeps under "board", the titles of the
// stories that gained thoughts since an earlier board, and the strict reader
// that takes a Seen back from JSON (the kept copy, or the board the page
// shows). The writer puts every key, in the records' own order; the reader
// takes an object (keys in any order, unknown ones skipped) or an array of
// exactly the record's values in that order, checks types only, and trims or
// recomputes nothing. Pure functions, no state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morva/v0/board.morva.hpp"

namespace velk_terminal::velk_chat::chats::board {

struct Action {
    std::string text;
    bool done = false;
    bool operator==(const Action&) const = default;
};

struct Day {
    std::string day;  // "YYYY-MM-DD" in the person's own time, as the service gave it
    std::string text;
    bool operator==(const Day&) const = default;
};

struct Story {
    std::string id;
    std::string title;
    std::string status;
    std::vector<Action> actions;  // open ones first
    std::size_t thoughts = 0;     // how many sources
    std::uint64_t newest = 0;     // the largest source, 0 for none
    std::vector<std::uint64_t> sources;
    std::string due;  // empty, or "YYYY-MM-DD"
    bool topic = false;
    std::string next;
    std::vector<Day> days;  // newest day first
    bool done = false;
    bool operator==(const Story&) const = default;
};

struct Seen {
    std::vector<Story> stories;  // not done first
    bool behind = false;
    bool composing = false;  // only while behind
    std::int64_t composed_at_ms = 0;
    bool operator==(const Seen&) const = default;
};

void to_json(nlohmann::ordered_json& out, const Action& action);
void to_json(nlohmann::ordered_json& out, const Day& day);
void to_json(nlohmann::ordered_json& out, const Story& story);
void to_json(nlohmann::ordered_json& out, const Seen& seen);

// The record, or why it is refused: the missing key, the type a key needs,
// or the record's name and how many values its array form holds.
std::expected<Seen, std::string> read(const nlohmann::json& value);

// The service's board as the page shows it; its chat id and seq mark are dropped.
Seen seen(morva::proto::v0::Board board);

// The titles, in the new board's order, of its stories that gained thoughts
// over the story of the same id before (a story not there before: any thought).
std::vector<std::string> landed(const std::vector<Story>& before, const Seen& now);

}  // namespace velk_terminal::velk_chat::chats::board
