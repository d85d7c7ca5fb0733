#include "velk_terminal/commands/dashboard.hpp"

#include <fmt/core.h>

#include "base/log.hpp"
#include "korvex/engine/status_report.hpp"

namespace velk_terminal::commands::dashboard {
namespace {

constexpr std::string_view log_target = "velk_terminal::commands::dashboard";

}  // namespace

std::string internal(std::string_view what, std::string_view error) {
    base::log::error(log_target, "dashboard: {} failed: {}", what, error);
    return fmt::format("Could not load {}.", what);
}

base::Result<void> register_dashboard_commands(router::Router& router, Services services) {
    if (!services.korvex_db_path)
        return base::fail(base::ErrorKind::invalid_input, "the dashboard needs the engine database's path");
    return router.handle("get_index_status", [services = std::move(services)](const router::Args&) -> router::Answer {
        // The engine's state is copied first, so no lock is held across the report.
        const auto engine = services.ocr_engine();
        auto status = korvex::engine::status_report(services.korvex_db_path());
        if (!status) return std::unexpected(internal("index status", status.error().message));
        auto out = status->to_json();
        out["ocr_available"] = engine && engine->available;
        out["ocr_backend"] = engine ? engine->backend : "starting";
        auto& not_running = out["not_running"] = nlohmann::ordered_json::array();
        for (const auto& failure : services.start_failures()) {
            not_running.push_back({{"service", failure.service}, {"message", failure.message}});
        }
        return out;
    });
}

}  // namespace velk_terminal::commands::dashboard
