#pragma once
// The library dashboard's questions: the engine's overview of its files
// (korvex's library overview, each file's place told as this application
// words it) and velk.db's own counts.

#include <cstdint>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/db/library_overview.hpp"

namespace velk_terminal::commands::dashboard_store {

using base::sqlite::Connection;
using korvex::db::library_overview::CategoryCount;
using korvex::db::library_overview::DuplicateGroup;
using korvex::db::library_overview::ErrorCount;
using korvex::db::library_overview::IndexHealth;
using korvex::db::library_overview::RecentFile;
using korvex::db::library_overview::Totals;

class DashboardStore : public korvex::db::library_overview::Overview {
public:
    explicit DashboardStore(Connection& connection);

    // velk.db's saved pages and model chat threads.
    base::Result<std::uint64_t> count_web_pages() const;
    base::Result<std::uint64_t> count_chat_threads() const;

private:
    base::Result<std::uint64_t> count(std::string_view sql) const;

    Connection& connection_;
};

}  // namespace velk_terminal::commands::dashboard_store
