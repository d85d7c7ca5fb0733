#pragma once
// The interface's four commands over the companion browser's page archive:
// search_web_archive, get_web_archive_recent, get_web_archive_page and
// count_web_archive_pages. Each reads on a blocking thread, since a locked
// archive may hold a read for seconds.

#include <filesystem>
#include <functional>
#include <optional>

#include "base/error.hpp"
#include "velk_terminal/browser/archive.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::web_archive {

inline constexpr std::int64_t default_search_limit = 20;
inline constexpr std::int64_t default_recent_limit = 10;

struct Services {
    // Where the archive is, asked again on every call.
    std::function<std::optional<std::filesystem::path>()> archive = velk_terminal::browser::archive::resolve_db_path;
};

base::Result<void> register_web_archive_commands(router::Router& router, Services services = {});

}  // namespace velk_terminal::commands::web_archive
