/*
 * Works out where the app keeps its data and where the user's own folders lie. The data files and
 * folders hang off one root, taken from XDG_DATA_HOME, else the home folder, else a per-user
 * folder in /tmp. The two database paths are frozen at first use, while the other data paths are
 * worked out again at each call.
 */
#include "velk_terminal/core/paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "platform/user_dirs.hpp"

namespace velk_terminal::paths {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "velk_terminal::paths";
// The cache folder name of the embedding library earlier releases used.
constexpr std::string_view old_models_folder = "fastembed_cache";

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

std::optional<fs::path> files_folder(platform::user_dirs::UserDir dir) {
    const auto h = home();
    if (!h) return std::nullopt;
    return platform::user_dirs::files_folder(dir, *h);
}

}  // namespace

std::optional<fs::path> home() { return platform::user_dirs::home(); }

// A root that cannot be made private is logged and still returned, so a caller must expect its own
// file work to fail. With XDG_DATA_HOME=/data the result is /data/Velk.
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
    // Fixed at the first call, so a later change of the environment cannot switch the process to
    // another database.
    static const fs::path fixed = data_root() / "velk.db";
    return fixed;
}

fs::path vault_db() {
    static const fs::path fixed = data_root() / "vault.db";
    return fixed;
}

std::optional<fs::path> pictures_dir() { return files_folder(platform::user_dirs::UserDir::pictures); }
std::optional<fs::path> documents_dir() { return files_folder(platform::user_dirs::UserDir::documents); }
std::optional<fs::path> downloads_dir() { return files_folder(platform::user_dirs::UserDir::download); }

// Call this before anything creates model-cache: whatever stands there, even a dangling link,
// stops the move.
bool adopt_models_folder(const fs::path& root) {
    const auto old_path = root / old_models_folder;
    const auto new_path = root / "model-cache";
    std::error_code error;
    // A status that cannot be read is not not_found either, so an error leaves both folders alone.
    if (fs::symlink_status(new_path, error).type() != fs::file_type::not_found) return false;
    if (!fs::is_directory(fs::symlink_status(old_path, error))) return false;
    fs::rename(old_path, new_path, error);
    return !error;
}

}  // namespace velk_terminal::paths
