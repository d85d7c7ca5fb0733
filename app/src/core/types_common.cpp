#include "velk_terminal/core/types_common.hpp"

namespace velk_terminal::types::common {

FileScanProgress FileScanProgress::from(const korvex::scanner::service::MetricsSnapshot& report) {
    FileScanProgress progress;
    progress.files_scanned = report.files_discovered;
    progress.files_indexed = report.files_indexed;
    progress.files_validated = report.files_validated;
    progress.percentage = report.files_discovered == 0 ? 0.0f
                                                       : static_cast<float>(report.files_indexed) /
                                                             static_cast<float>(report.files_discovered) * 100.0f;
    progress.scan_rate = report.discover_rate;
    progress.index_rate = report.index_rate;
    progress.errors = report.transient_errors + report.permanent_errors;
    return progress;
}

nlohmann::ordered_json FileScanProgress::to_json() const {
    nlohmann::ordered_json json;
    json["files_scanned"] = files_scanned;
    json["files_indexed"] = files_indexed;
    json["files_validated"] = files_validated;
    json["percentage"] = percentage;
    json["scan_rate"] = scan_rate;
    json["index_rate"] = index_rate;
    json["errors"] = errors;
    json["queue_depth"] = queue_depth;
    return json;
}

nlohmann::ordered_json IndexStageEvent::to_json() const {
    nlohmann::ordered_json json;
    json["stage"] = stage;
    json["kind"] = kind;
    json["selected"] = selected;
    json["processed"] = processed;
    json["errors"] = errors;
    json["message"] = message ? nlohmann::ordered_json(*message) : nlohmann::ordered_json(nullptr);
    return json;
}

}  // namespace velk_terminal::types::common
