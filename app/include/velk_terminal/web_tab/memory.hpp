#pragma once
// The reading memory's commands that need no open page, the same on the
// desktop and in served mode: kept pages (list, search, marks, like, note),
// what was read (search, history, copy, read or not, keep, unkeep, forget)
// and a page's passages. Each runs its store work on a blocking worker with
// a connection of its own, opened for the one call.
//
// Forgetting notes the deletion for the account's activity record before any
// row goes and tells the account after all went; this build has no activity
// record, so the stand-ins below record and send nothing (said once in the log).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::web_tab::memory {

inline constexpr std::string_view keep_first = "Keep the page first.";
inline constexpr std::int64_t kept_most = 200;
inline constexpr std::int64_t kept_found_most = 10;
inline constexpr std::int64_t read_found_most = 8;
inline constexpr std::int64_t history_most = 200;

using Connection = base::sqlite::Connection;

struct Services {
    std::function<base::Result<Connection>()> open_rw;
    std::function<base::Result<Connection>()> open_ro;
    std::filesystem::path pages_dir;  // holds korvex.db and the copies' "browsing/"
    std::function<std::int64_t()> now_s;
    // Notes the readings of these addresses as deleted here, before they go.
    std::function<base::Result<void>(Connection& engine, const std::vector<std::string>& urls)> noted_gone;
    // Sends what was noted; its failure is logged, never answered.
    std::function<base::Result<void>()> tell;
};

// The folder that holds the engine database (empty when its path has none).
std::filesystem::path pages_dir();

// The engine database as velk_terminal::db opens it, the real folder and
// clock, the activity record in velk.db, and `tell` for the account.
Services desktop_services(std::function<base::Result<void>()> tell);

// The fourteen commands.
base::Result<void> register_memory_commands(router::Router& router, Services services);

}  // namespace velk_terminal::web_tab::memory
