#pragma once
// The scanner's settings: one small pretty-JSON file, ".file_service_config.json",
// beside korvex.db. The service prepares and saves it at start; the
// application's commands change it through `update`. Every write goes to a
// temporary name and is renamed into place, and every read-change-write runs
// under one lock, so no reader meets half a file and no writer loses
// another's change.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "korvex/places.hpp"

namespace korvex::scanner::config {

inline constexpr std::string_view config_file_name = ".file_service_config.json";

enum class DirectorySource { auto_discovered, user_added, system };

// "AutoDiscovered", ... as written in the file.
std::string_view name_of(DirectorySource source);
// "auto-discovered", "user-added", "system", as log lines show it.
std::string_view label_of(DirectorySource source);

struct ScanDirectory {
    std::filesystem::path path;
    bool enabled = true;
    DirectorySource source = DirectorySource::user_added;
    bool operator==(const ScanDirectory&) const = default;
};

// What preparation consults about this machine; tests bring their own.
struct Surroundings {
    std::optional<std::filesystem::path> home;
    places::Volumes volumes;

    static Surroundings of_this_machine();
};

struct ScannerConfig {
    std::int64_t validation_interval_secs = 21600;
    std::uint32_t rate_limit_files_per_sec = 1000;
    bool enable_watching = true;
    bool enable_auto_discovery = true;
    std::vector<ScanDirectory> scan_directories;
    bool read_volumes = true;
    bool read_home = true;

    bool operator==(const ScannerConfig&) const = default;

    // The defaults when the file is missing (nothing is written); else the
    // file, or "Failed to read config file: ..." / "Failed to parse config: ...".
    static base::Result<ScannerConfig> load(const std::filesystem::path& config_path);

    // What the service starts with: vanished roots dropped (unless their disk
    // is away), and with auto-discovery on, the common folders on a first run,
    // then mounted volumes, then (with full disk access) WeChat's received
    // files. Saved only when something changed.
    static base::Result<ScannerConfig> load_prepared(const std::filesystem::path& config_path);
    static base::Result<ScannerConfig> load_prepared(const std::filesystem::path& config_path,
                                                     const Surroundings& surroundings);

    // Loads the file, applies `change` and saves the result, under the
    // settings lock; answers the record as saved.
    static base::Result<ScannerConfig> update(const std::filesystem::path& config_path,
                                              const std::function<void(ScannerConfig&)>& change);

    // The pretty JSON text; "path contains invalid UTF-8 characters" for a
    // root that cannot be written as text.
    base::Result<std::string> render() const;
    base::Result<void> save(const std::filesystem::path& config_path) const;

    // Appends each path that is not a root yet as an enabled auto-discovered
    // root, logging "{label} is a root: {path}"; true when any was added.
    // A path that is not UTF-8 is passed over: the file could not hold it.
    bool add_roots(std::span<const std::filesystem::path> paths, std::string_view label);

    std::vector<ScanDirectory> enabled_roots() const;
};

// The settings file beside the database (or in "." for a bare file name).
std::filesystem::path config_path_for(const std::filesystem::path& db_path);

// The paths of roots, in order.
std::vector<std::filesystem::path> paths_of(std::span<const ScanDirectory> roots);

// Desktop, Documents, Downloads, Pictures, Videos, Music, Movies (as the
// person's user-dirs file names them, in their language), then the cloud
// drive folders, each when it exists as a folder: enabled, auto-discovered.
std::vector<ScanDirectory> discover_common_directories();
std::vector<ScanDirectory> discover_common_directories(const std::optional<std::filesystem::path>& home);

}  // namespace korvex::scanner::config
