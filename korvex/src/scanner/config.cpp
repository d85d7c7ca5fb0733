#include "korvex/scanner/config.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "korvex/scanner/disk_access.hpp"
#include "korvex/scanner/wechat.hpp"
#include "platform/user_dirs.hpp"

namespace korvex::scanner::config {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view log_target = "korvex::scanner::config";
constexpr std::size_t max_config_bytes = 16 * 1024 * 1024;
constexpr std::array sources = {DirectorySource::auto_discovered, DirectorySource::user_added, DirectorySource::system};

// One read-change-write at a time within the process.
std::mutex& settings_lock() {
    static std::mutex lock;
    return lock;
}

bool metadata_readable(const fs::path& path) {
    std::error_code error;
    const auto status = fs::status(path, error);
    return !error && fs::exists(status);
}

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// Equal whole component by whole component; a trailing slash does not count.
bool same_path(const fs::path& a, const fs::path& b) { return places::within(a, b) && places::within(b, a); }

std::string displayed(const fs::path& path) { return base::to_valid_utf8(path.native()); }

std::unexpected<base::Error> parse_error(std::string_view why) {
    return base::fail(base::ErrorKind::invalid_input, fmt::format("Failed to parse config: {}", why));
}

base::Result<DirectorySource> source_named(const std::string& name) {
    for (auto source : sources) {
        if (name_of(source) == name) return source;
    }
    return base::fail(
        base::ErrorKind::invalid_input,
        fmt::format("unknown variant `{}`, expected one of `AutoDiscovered`, `UserAdded`, `System`", name));
}

base::Result<ScanDirectory> root_from(const json& entry) {
    auto path = base::get_string(entry, "path");
    if (!path) return base::failed(path);
    auto enabled = base::get_bool(entry, "enabled");
    if (!enabled) return base::failed(enabled);
    auto name = base::get_string(entry, "source");
    if (!name) return base::failed(name);
    auto source = source_named(*name);
    if (!source) return base::failed(source);
    return ScanDirectory{*path, *enabled, *source};
}

// A switch that may be missing, true then.
base::Result<bool> optional_switch(const json& object, std::string_view key) {
    if (!object.contains(key)) return true;
    return base::get_bool(object, key);
}

base::Result<ScannerConfig> config_from(const json& object) {
    ScannerConfig config;
    auto interval = base::get_int(object, "validation_interval_secs");
    if (!interval) return base::failed(interval);
    auto rate = base::get_int(object, "rate_limit_files_per_sec");
    if (!rate) return base::failed(rate);
    if (*rate < 0 || *rate > std::numeric_limits<std::uint32_t>::max()) {
        return base::fail(base::ErrorKind::invalid_input,
                          "field \"rate_limit_files_per_sec\" is not an unsigned 32-bit integer");
    }
    auto watching = base::get_bool(object, "enable_watching");
    if (!watching) return base::failed(watching);
    auto discovery = base::get_bool(object, "enable_auto_discovery");
    if (!discovery) return base::failed(discovery);
    if (!object.contains("scan_directories")) {
        return base::fail(base::ErrorKind::invalid_input, "missing field \"scan_directories\"");
    }
    const json& roots = object.at("scan_directories");
    if (!roots.is_array()) {
        return base::fail(base::ErrorKind::invalid_input, "field \"scan_directories\" is not an array");
    }
    for (const json& entry : roots) {
        auto root = root_from(entry);
        if (!root) return base::failed(root);
        config.scan_directories.push_back(std::move(*root));
    }
    auto volumes = optional_switch(object, "read_volumes");
    if (!volumes) return base::failed(volumes);
    auto home = optional_switch(object, "read_home");
    if (!home) return base::failed(home);
    config.validation_interval_secs = *interval;
    config.rate_limit_files_per_sec = static_cast<std::uint32_t>(*rate);
    config.enable_watching = *watching;
    config.enable_auto_discovery = *discovery;
    config.read_volumes = *volumes;
    config.read_home = *home;
    return config;
}

bool drop_vanished_roots(ScannerConfig& config, const places::Volumes& volumes) {
    const auto vanished = [&](const ScanDirectory& root) {
        if (metadata_readable(root.path) || volumes.is_away(root.path)) return false;
        base::log::warn(log_target, "Removing non-existent scan directory: {} (source: {})", displayed(root.path),
                        label_of(root.source));
        return true;
    };
    return std::erase_if(config.scan_directories, vanished) > 0;
}

bool add_discoveries(ScannerConfig& config, const Surroundings& surroundings) {
    bool changed = false;
    if (config.scan_directories.empty()) {
        auto common = discover_common_directories(surroundings.home);
        if (!common.empty()) {
            base::log::info(log_target, "Auto-discovered {} scan directories", common.size());
            std::ranges::move(common, std::back_inserter(config.scan_directories));
            changed = true;
        }
    }
    changed = config.add_roots(surroundings.volumes.volumes(), "A volume") || changed;
    if (surroundings.home && access::full_disk_access(*surroundings.home)) {
        changed =
            config.add_roots(wechat::received_file_folders(*surroundings.home), "WeChat's received files") || changed;
    }
    return changed;
}

// Each common folder once, in order, under the person's own name for it.
std::vector<fs::path> common_folders(const fs::path& home) {
    using platform::user_dirs::UserDir;
    const auto named = [&](UserDir dir, std::string_view english) {
        return platform::user_dirs::user_dir(dir, home).value_or(home / english);
    };
    return {named(UserDir::desktop, "Desktop"),
            named(UserDir::documents, "Documents"),
            named(UserDir::download, "Downloads"),
            named(UserDir::pictures, "Pictures"),
            named(UserDir::videos, "Videos"),
            named(UserDir::music, "Music"),
            home / "Movies",
            home / "Library/Mobile Documents",
            home / "Library/CloudStorage"};
}

}  // namespace

std::string_view name_of(DirectorySource source) {
    switch (source) {
        case DirectorySource::auto_discovered: return "AutoDiscovered";
        case DirectorySource::user_added: return "UserAdded";
        case DirectorySource::system: return "System";
    }
    return "System";
}

std::string_view label_of(DirectorySource source) {
    switch (source) {
        case DirectorySource::auto_discovered: return "auto-discovered";
        case DirectorySource::user_added: return "user-added";
        case DirectorySource::system: return "system";
    }
    return "system";
}

Surroundings Surroundings::of_this_machine() { return {platform::user_dirs::home(), places::Volumes{}}; }

base::Result<ScannerConfig> ScannerConfig::load(const fs::path& config_path) {
    if (!metadata_readable(config_path)) return ScannerConfig{};
    auto text = base::read_file(config_path, max_config_bytes);
    if (!text) {
        return base::fail(text.error().kind, fmt::format("Failed to read config file: {}", text.error().message),
                          text.error().code);
    }
    auto object = base::parse_json(*text);
    if (!object) return parse_error(object.error().message);
    if (!object->is_object()) return parse_error("expected a JSON object");
    auto config = config_from(*object);
    if (!config) return parse_error(config.error().message);
    return config;
}

base::Result<ScannerConfig> ScannerConfig::load_prepared(const fs::path& config_path) {
    return load_prepared(config_path, Surroundings::of_this_machine());
}

base::Result<ScannerConfig> ScannerConfig::load_prepared(const fs::path& config_path,
                                                         const Surroundings& surroundings) {
    std::lock_guard lock(settings_lock());
    auto config = load(config_path);
    if (!config) return config;
    bool changed = drop_vanished_roots(*config, surroundings.volumes);
    if (config->enable_auto_discovery) changed = add_discoveries(*config, surroundings) || changed;
    if (changed) {
        if (auto saved = config->save(config_path); !saved) return base::failed(saved);
    }
    return config;
}

base::Result<ScannerConfig> ScannerConfig::update(const fs::path& config_path,
                                                  const std::function<void(ScannerConfig&)>& change) {
    std::lock_guard lock(settings_lock());
    auto config = load(config_path);
    if (!config) return config;
    change(*config);
    if (auto saved = config->save(config_path); !saved) return base::failed(saved);
    return config;
}

base::Result<std::string> ScannerConfig::render() const {
    ordered_json roots = ordered_json::array();
    for (const auto& root : scan_directories) {
        if (!base::is_valid_utf8(root.path.native())) {
            return base::fail(base::ErrorKind::invalid_input,
                              "Failed to serialize config: path contains invalid UTF-8 characters");
        }
        ordered_json entry;
        entry["path"] = root.path.native();
        entry["enabled"] = root.enabled;
        entry["source"] = name_of(root.source);
        roots.push_back(std::move(entry));
    }
    ordered_json object;
    object["validation_interval_secs"] = validation_interval_secs;
    object["rate_limit_files_per_sec"] = rate_limit_files_per_sec;
    object["enable_watching"] = enable_watching;
    object["enable_auto_discovery"] = enable_auto_discovery;
    object["scan_directories"] = std::move(roots);
    object["read_volumes"] = read_volumes;
    object["read_home"] = read_home;
    return object.dump(2);
}

base::Result<void> ScannerConfig::save(const fs::path& config_path) const {
    auto text = render();
    if (!text) return base::failed(text);
    if (const auto folder = config_path.parent_path(); !folder.empty()) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) {
            return base::fail(base::ErrorKind::io,
                              fmt::format("Failed to create config directory: {}", error.message()), error.value());
        }
    }
    if (auto written = base::write_file_atomic(config_path, *text); !written) {
        return base::fail(written.error().kind, fmt::format("Failed to write config file: {}", written.error().message),
                          written.error().code);
    }
    return {};
}

bool ScannerConfig::add_roots(std::span<const fs::path> paths, std::string_view label) {
    bool added = false;
    for (const auto& path : paths) {
        const bool known = std::ranges::any_of(scan_directories,
                                               [&](const ScanDirectory& root) { return same_path(root.path, path); });
        if (known) continue;
        // The file holds text only; such a root could never be saved.
        if (!base::is_valid_utf8(path.native())) {
            base::log::warn(log_target, "{} is passed over, its path is not UTF-8: {}", label, displayed(path));
            continue;
        }
        base::log::info(log_target, "{} is a root: {}", label, displayed(path));
        scan_directories.push_back({path, true, DirectorySource::auto_discovered});
        added = true;
    }
    return added;
}

std::vector<ScanDirectory> ScannerConfig::enabled_roots() const {
    std::vector<ScanDirectory> enabled;
    std::ranges::copy_if(scan_directories, std::back_inserter(enabled), &ScanDirectory::enabled);
    return enabled;
}

fs::path config_path_for(const fs::path& db_path) {
    const fs::path folder = db_path.parent_path();
    return (folder.empty() ? fs::path(".") : folder) / config_file_name;
}

std::vector<fs::path> paths_of(std::span<const ScanDirectory> roots) {
    std::vector<fs::path> paths;
    for (const auto& root : roots) paths.push_back(root.path);
    return paths;
}

std::vector<ScanDirectory> discover_common_directories() {
    return discover_common_directories(platform::user_dirs::home());
}

std::vector<ScanDirectory> discover_common_directories(const std::optional<fs::path>& home) {
    std::vector<ScanDirectory> found;
    if (!home) return found;
    for (auto& folder : common_folders(*home)) {
        const bool seen = std::ranges::any_of(found, [&](const ScanDirectory& d) { return same_path(d.path, folder); });
        if (!seen && is_folder(folder)) found.push_back({std::move(folder), true, DirectorySource::auto_discovered});
    }
    return found;
}

}  // namespace korvex::scanner::config
