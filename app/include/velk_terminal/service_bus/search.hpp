#pragma once
// The file-search route: POST /v1/search/files with {"query", "limit"?} runs
// the interface's own file search and answers the rows in a smaller form.

#include <nlohmann/json.hpp>

#include "velk_terminal/service_bus/bus.hpp"

namespace velk_terminal::service_bus::search {

inline constexpr std::uint64_t default_limit = 50;
inline constexpr std::uint64_t max_limit = 200;

Router routes(const BusState& state);
Response search_files_handler(const BusState& state, const nlohmann::json& body);

}  // namespace velk_terminal::service_bus::search
