#pragma once
// For benchmark programs that time whole commands beside their peers.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "korvex/ocr/helper.hpp"
#include "velk_testing/support.hpp"

namespace velk_testing {

// Runs a tool; one that fails says why on standard error and answers false,
// so the benchmark can stop.
inline bool run_or_say(const std::filesystem::path& program, const std::vector<std::string>& args) {
    const auto ran = run_tool(program, args);
    if (!ran) std::fprintf(stderr, "%s\n", ran.error().message.c_str());
    return ran.has_value();
}

// The recognition helper the engine would run; none says why on standard
// error, so the benchmark can stop.
inline std::optional<std::filesystem::path> recognition_helper_or_say() {
    auto helper = korvex::ocr::macos_vision_binary_path();
    if (!helper) std::fprintf(stderr, "no glyph_scan_bin: build it or name one in KORVEX_GLYPH_SCAN_BINARY\n");
    return helper;
}

// The mean seconds hyperfine measured for each command of `args` (its options
// and commands, in hyperfine's own order), read from its JSON report written
// to `report`; empty when hyperfine failed.
inline std::vector<double> hyperfine_means(std::vector<std::string> args, const std::filesystem::path& report) {
    args.insert(args.begin(), {"--style", "none", "--export-json", report.string()});
    if (!run_or_say("/usr/bin/hyperfine", args)) return {};
    const auto text = base::read_file(report, std::size_t{16} << 20);
    const auto results = text ? base::parse_json(*text) : base::Result<nlohmann::json>(nullptr);
    if (!results || !results->is_object() || !results->contains("results")) return {};
    std::vector<double> means;
    for (const auto& result : (*results)["results"]) means.push_back(result.value("mean", 0.0));
    return means;
}

}  // namespace velk_testing
