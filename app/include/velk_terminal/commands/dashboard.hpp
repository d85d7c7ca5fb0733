#pragma once
// The index status view's command: the engine's status report with the
// state of text recognition beside it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/engine/engine.hpp"
#include "velk_terminal/commands/files/search.hpp"
#include "velk_terminal/router.hpp"

namespace velk_terminal::commands::dashboard {

// Logs "dashboard: {what} failed: {error}" and answers "Could not load {what}."
std::string internal(std::string_view what, std::string_view error);

struct Services {
    std::function<std::filesystem::path()> korvex_db_path{};
    // The running recognition service's engine; none until it has started.
    std::function<std::optional<files::OcrEngine>()> ocr_engine = [] { return std::optional<files::OcrEngine>(); };
    // The engine's services whose start keeps failing.
    std::function<std::vector<korvex::engine::StartFailure>()> start_failures = [] {
        return std::vector<korvex::engine::StartFailure>();
    };
};

// Installs get_index_status: the report, the recognition engine's state and
// "not_running", the services that could not start with why.
base::Result<void> register_dashboard_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::dashboard
