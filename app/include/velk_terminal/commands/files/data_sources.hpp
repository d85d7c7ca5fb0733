#pragma once
// The folders the person chooses to have read (the scanner's roots in its
// settings file) and handing a found file to the desktop. A settings file
// that cannot be read or parsed is never replaced by the defaults: the
// command fails and the roots stay as they are.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "korvex/scanner/config.hpp"
#include "velk_terminal/core/app_state.hpp"
#include "velk_terminal/core/file_launcher.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::files {

inline constexpr std::string_view file_does_not_exist = "File does not exist";

struct DataSourceDto {
    std::string path;
    std::string source;  // "auto-discovered", "user-added" or "system"
    bool enabled = true;

    static DataSourceDto from(const korvex::scanner::config::ScanDirectory& directory);
    nlohmann::ordered_json to_json() const;
};

// The same folder: equal components, whatever trailing or repeated separators
// and inner "." components; letter case and ".." count.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The settings file beside the engine database.
std::filesystem::path scanner_config_path();

// Lists `path` as a user-added root unless an equal one is listed, then tells
// the running scanner. Errors: the settings file's read error, "Failed to
// save config: {}", "file service unavailable: {}".
base::Result<void> add_root(const AppState& app, const std::filesystem::path& config_path,
                            const std::filesystem::path& path);

namespace data_sources {

struct Services {
    std::shared_ptr<AppState> app{};
    std::filesystem::path config_path{};
    std::filesystem::path mail_dir{};
    std::filesystem::path opened_dir{};  // where archive members are copied to be opened
    std::shared_ptr<file_launcher::Launcher> launcher{};
    std::function<base::Result<void>(std::string_view event, const nlohmann::ordered_json& payload)> emit{};

    // The process's settings file, data folder and desktop; `emit` is the caller's.
    static Services of_this_process(std::shared_ptr<AppState> app);
};

// Installs get_data_sources, add_data_source, remove_data_source,
// open_file_path and show_in_finder.
base::Result<void> register_data_source_commands(router::Router& router, Services services);

}  // namespace data_sources

}  // namespace velk_terminal::commands::files
