#pragma once
// The home feed of one window of time: searches the person kept and what
// their re-runs found, pages read and kept, media played, documents worked
// on or arrived, recordings with text, mail, photographed papers, photos by
// hour, and the person's thoughts. Windows are Unix milliseconds, start
// included and end excluded; the core applies no calendar of its own (only
// photos are grouped, by UTC hours). Everything here only reads, except the
// kept copy of the latest thoughts.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/commands/team/in_force.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/velk_chat/chats/messages.hpp"

namespace velk_terminal::commands::today {

using base::sqlite::Connection;

// A document kind's name; equal when both labels are.
struct What {
    std::string label;
    std::optional<std::string> label_zh{};
    bool operator==(const What&) const = default;
    nlohmann::ordered_json to_json() const;  // "label", "label_zh"
};

// One line of the feed; JSON keys in field order, "what" always written.
struct Row {
    std::int64_t at_ms = 0;
    std::string kind{};
    std::string title{};
    std::string line{};
    std::string open{};
    std::int64_t count = 1;
    std::optional<What> what{};
    bool operator==(const Row&) const = default;
    nlohmann::ordered_json to_json() const;
};
nlohmann::ordered_json to_json(const std::vector<Row>& rows);

// Kept searches made, and re-runs that found something, in the window: at
// most 30 of each, newest first, "search" rows before "fresh" ones. The
// kept-searches table is made first when missing.
base::Result<std::vector<Row>> searches(Connection& app, std::int64_t start_ms, std::int64_t end_ms);
// A story's last turn; none when it is not JSON or has no turns.
std::optional<nlohmann::json> last_turn(std::string_view story);
// The first three named facts of the last turn not marked maybe, " · "-joined.
std::string found_line(std::string_view story);
// The last turn's facts (maybe ones too) plus its pages.
std::int64_t found_count(std::string_view story);

// Whole seconds of a time in ms, rounded down (-1 ms is -1 s).
std::int64_t floor_seconds(std::int64_t ms);

// The whole feed: searches, then the engine's facts, stably sorted newest
// first, so equal times keep the order the sources were appended in.
base::Result<std::vector<Row>> day(Connection& app, Connection& engine, std::int64_t start_ms, std::int64_t end_ms);
// The engine's rows of a window in seconds, source by source.
base::Result<std::vector<Row>> facts(Connection& engine, std::int64_t start_s, std::int64_t end_s);
// The file's kind; none on no kind or an error.
std::optional<What> what_of(Connection& engine, std::string_view file_id);
// The parent folder's name (lossy UTF-8); empty under the root or for a bare name.
std::string folder_of(std::string_view path);
// The commonest kind among the photos of one UTC hour in the window; the
// last listed of equal tallies.
std::optional<What> papers_in_hour(Connection& engine, std::int64_t hour, std::int64_t start_s, std::int64_t end_s);

// One line of the account's own chat.
struct Said {
    std::string text;
    std::uint64_t seq = 0;
    std::int64_t at_ms = 0;
    bool notice = false;
};
// The account and the lines of its own chat, oldest first.
struct Channel {
    std::string account;
    std::vector<Said> said;
    bool has_own_chat = true;  // false: the account has none, and no lines
};

// Thoughts in the window, newest first: no notices and no blank lines.
std::vector<Row> thoughts_of(const std::vector<Said>& said, std::int64_t start_ms, std::int64_t end_ms);
// The latest three thoughts.
std::vector<Row> lately(const std::vector<Said>& said);

using OpenDb = std::function<base::Result<Connection>()>;
using ChannelOf = std::function<std::expected<Channel, std::string>()>;
// Stores a value among the account's kept values; failures are only logged.
using Keep = std::function<void(std::string_view account, std::string_view key, const nlohmann::json& value)>;

inline constexpr std::uint32_t own_chat_page = ::velk_terminal::velk_chat::chats::messages::history_page;

// The own chat (the account's chat of kind "self") behind the live link:
// its lines from `back_to` up, read as the chat's history pager reads them.
// Errors are the link's, the chat list's or the history's texts.
std::expected<Channel, std::string> own_channel(const team::HeldLink& held, std::uint64_t back_to);
// The whole own chat, as far as those pages reach.
ChannelOf own_chat(team::HeldLink held);
// Keeps through velk.db's kept values, logging "[velk] {key} not kept: {why}".
Keep keep_in(OpenDb open_app_db, std::function<std::int64_t()> now_ms);

struct Services {
    OpenDb open_app_db;
    OpenDb open_korvex_db_ro;
    ChannelOf channel;
    Keep keep;
};

// home_today {fromMs, toMs}, today_thoughts {fromMs, toMs}, thoughts_lately.
base::Result<void> register_today_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::today
