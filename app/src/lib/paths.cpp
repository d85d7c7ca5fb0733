#include "velk_terminal/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/log.hpp"

namespace velk_terminal::paths {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "velk_terminal::paths";
// The cache folder name of the embedding library earlier releases used.
constexpr std::string_view old_models_folder = "fastembed_cache";
constexpr std::size_t max_user_dirs_bytes = 64 * 1024;

// An environment folder counts only when set, non-empty and absolute.
std::optional<fs::path> env_folder(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value != '/') return std::nullopt;
    return fs::path(value);
}

std::optional<fs::path> user_data_folder() {
    if (auto xdg = env_folder("XDG_DATA_HOME")) return xdg;
    if (auto h = home()) return *h / ".local" / "share";
    return std::nullopt;
}

std::optional<fs::path> user_config_folder() {
    if (auto xdg = env_folder("XDG_CONFIG_HOME")) return xdg;
    if (auto h = home()) return *h / ".config";
    return std::nullopt;
}

// One entry of user-dirs.dirs, as in XDG_PICTURES_DIR="$HOME/Pictures".
std::optional<fs::path> user_dir(std::string_view key) {
    const auto config = user_config_folder();
    const auto h = home();
    if (!config || !h) return std::nullopt;
    auto text = base::read_file(*config / "user-dirs.dirs", max_user_dirs_bytes);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.starts_with(key) || line.substr(key.size()).substr(0, 2) != "=\"") continue;
        line.remove_prefix(key.size() + 2);
        if (!line.ends_with('"')) return std::nullopt;
        line.remove_suffix(1);
        if (line.starts_with("$HOME/")) return *h / line.substr(6);
        if (line.starts_with('/')) return fs::path(line);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> home() {
    if (auto from_env = env_folder("HOME")) return from_env;
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

fs::path data_root() {
    fs::path root;
    if (auto data = user_data_folder()) {
        root = *data / "Velk";
    } else {
        root = fs::path(fmt::format("/tmp/velk-{}", getuid()));
    }
    if (auto created = base::ensure_private_dir(root); !created) {
        base::log::warn(log_target, "data root {}: {}", root.string(), created.error().message);
    }
    return root;
}

fs::path opened_dir() { return data_root() / "opened"; }
fs::path embedder_cache() { return data_root() / "model-cache"; }
fs::path logs_dir() { return data_root() / "logs"; }
fs::path mail_dir() { return data_root() / "mail"; }

fs::path velk_db() {
    static const fs::path fixed = data_root() / "velk.db";
    return fixed;
}

fs::path vault_db() {
    static const fs::path fixed = data_root() / "vault.db";
    return fixed;
}

std::optional<fs::path> pictures_dir() { return user_dir("XDG_PICTURES_DIR"); }
std::optional<fs::path> documents_dir() { return user_dir("XDG_DOCUMENTS_DIR"); }
std::optional<fs::path> downloads_dir() { return user_dir("XDG_DOWNLOAD_DIR"); }

bool adopt_models_folder(const fs::path& root) {
    const auto old_path = root / old_models_folder;
    const auto new_path = root / "model-cache";
    std::error_code error;
    if (fs::symlink_status(new_path, error).type() != fs::file_type::not_found) return false;
    if (!fs::is_directory(fs::symlink_status(old_path, error))) return false;
    fs::rename(old_path, new_path, error);
    return !error;
}

}  // namespace velk_terminal::paths
