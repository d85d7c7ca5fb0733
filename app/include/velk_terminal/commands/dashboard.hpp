#pragma once
// The library dashboard's commands: the whole dashboard in one answer, the
// files behind one group, the knowledge overview, the devices, and the index
// status view's report with the state of text recognition beside it.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "korvex/engine/engine.hpp"
#include "korvex/engine/status_report.hpp"
#include "velk_terminal/commands/files/search.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::dashboard {

// Logs "dashboard: {what} failed: {error}" and answers "Could not load {what}."
std::string internal(std::string_view what, std::string_view error);

struct Services {
    std::function<std::filesystem::path()> korvex_db_path{};
    std::function<base::Result<base::sqlite::Connection>()> open_korvex_db_ro{};
    std::function<base::Result<base::sqlite::Connection>()> open_app_db{};
    std::function<std::int64_t()> now_s{};
    // The running recognition service's engine; none until it has started.
    std::function<std::optional<files::OcrEngine>()> ocr_engine = [] { return std::optional<files::OcrEngine>(); };
    // The embedding models that can run; the status counts the vectors of
    // one that cannot apart from the work to go.
    std::function<korvex::engine::ModelsHere()> models_here = [] { return korvex::engine::ModelsHere{}; };
    // The engine's services whose start keeps failing.
    std::function<std::vector<korvex::engine::StartFailure>()> start_failures = [] {
        return std::vector<korvex::engine::StartFailure>();
    };
};

// Installs get_file_dashboard {deviceId?}, get_group_files {axis, key,
// deviceId?, limit?}, get_knowledge_stats {deviceId?}, get_devices, and
// get_index_status: the report (with the models that are here), the
// recognition engine's state and "not_running", the services that could not
// start with why. Failures read
// "Could not load {step}." (the overview's keep their own prefixes).
base::Result<void> register_dashboard_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::dashboard
