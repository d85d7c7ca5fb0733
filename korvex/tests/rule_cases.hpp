#pragma once
// The case tables the shipped ranking document carries for its readers.

#include <string>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace korvex_testing {

inline const nlohmann::json& rule_cases() {
    static const nlohmann::json cases = nlohmann::json::parse(velk_testing::ok(
        base::read_file(VELK_SOURCE_DIR "/korvex/src/search/search-ranking.json", 1 << 20)))["cases"];
    return cases;
}

}  // namespace korvex_testing
