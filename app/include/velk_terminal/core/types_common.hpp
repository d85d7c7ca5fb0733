#pragma once
// Interface records the engine's events become.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "korvex/scanner/metrics.hpp"

namespace velk_terminal::types::common {

// The payload of "file_scan_progress".
struct FileScanProgress {
    std::uint64_t files_scanned = 0;
    std::uint64_t files_indexed = 0;
    std::uint64_t files_validated = 0;
    float percentage = 0;  // indexed / scanned x 100; 0 before anything was scanned
    double scan_rate = 0;
    double index_rate = 0;
    std::uint64_t errors = 0;
    std::uint64_t queue_depth = 0;

    static FileScanProgress from(const korvex::scanner::service::MetricsSnapshot& report);
    nlohmann::ordered_json to_json() const;
};

// The payload of "index_stage_event".
struct IndexStageEvent {
    std::string stage;  // "extract", "ocr", "enrich", "embed"
    std::string kind;   // "progress", "complete", "error"
    std::uint64_t selected = 0;
    std::uint64_t processed = 0;
    std::uint64_t errors = 0;
    std::optional<std::string> message;

    nlohmann::ordered_json to_json() const;
};

}  // namespace velk_terminal::types::common
