/*
 * Adds row counts for web_content and chat_threads to what Overview provides, and hands Overview a
 * function that turns a path into the place to show.
 */
#include "velk_terminal/commands/dashboard_store.hpp"

#include "korvex/places.hpp"
#include "velk_terminal/commands/photos.hpp"

namespace velk_terminal::commands::dashboard_store {

DashboardStore::DashboardStore(Connection& connection)
    : Overview(connection,
               [](std::string_view path) { return korvex::places::place_here(path, photos::place_rules()).shown; }),
      connection_(connection) {}

// A query that yields no row counts as 0; only a failed query is an error.
base::Result<std::uint64_t> DashboardStore::count(std::string_view sql) const {
    auto counted = connection_.query_row<std::uint64_t>(sql);
    if (!counted) return base::failed(counted);
    return counted->value_or(0);
}

base::Result<std::uint64_t> DashboardStore::count_web_pages() const {
    return count("SELECT COUNT(*) FROM web_content");
}

base::Result<std::uint64_t> DashboardStore::count_chat_threads() const {
    return count("SELECT COUNT(*) FROM chat_threads");
}

}  // namespace velk_terminal::commands::dashboard_store
