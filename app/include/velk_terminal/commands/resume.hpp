#pragma once
// What to pick up again from the last three days: an unfinished video or
// audio, a document worked on, the page read last and the search kept
// last, at most one of each, newest first. Only reads.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::resume {

using base::sqlite::Connection;

inline constexpr std::int64_t window_ms = 259'200'000;
inline constexpr std::int64_t least_position_s = 30;
inline constexpr double unfinished_below = 0.95;

struct Pick {
    std::string kind;  // "video", "document", "page" or "search"
    std::int64_t at_ms = 0;
    std::string title{};
    std::string line{};
    std::string open{};
    std::int64_t position = 0;
    std::int64_t duration = 0;
    bool operator==(const Pick&) const = default;
    nlohmann::ordered_json to_json() const;
};

base::Result<std::optional<Pick>> video(Connection& engine, std::int64_t since_s);
base::Result<std::optional<Pick>> document(Connection& engine, std::int64_t since_s);
base::Result<std::optional<Pick>> page(Connection& engine, std::int64_t since_s);
// The kept-searches table is made first when missing.
base::Result<std::optional<Pick>> search(Connection& app, std::int64_t since_ms);
// The four, stably sorted newest first (ties: video, document, page, search).
base::Result<std::vector<Pick>> picks(Connection& app, Connection& engine, std::int64_t now_ms);

struct Services {
    std::function<base::Result<Connection>()> open_app_db;
    std::function<base::Result<Connection>()> open_korvex_db_ro;
    std::function<std::int64_t()> now_ms;
};

// home_resume.
base::Result<void> register_resume_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::resume
