#include "platform/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.hpp"

namespace platform::user_dirs {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t max_file_bytes = 64 * 1024;

std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value != '/') return std::nullopt;
    return fs::path(value);
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\r";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The quoted value with its backslash escapes undone; none without quotes.
std::optional<std::string> unquoted(std::string_view value) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
    }
    return out;
}

// What one line says of a folder: nothing (another key, or a line outside
// the form, which xdg-user-dirs ignores), the folder, or off (home itself).
enum class Said { nothing, folder, off };
struct Entry {
    Said said = Said::nothing;
    fs::path folder;
};

Entry folder_of(std::string_view value, const fs::path& home) {
    constexpr std::string_view home_var = "$HOME";
    if (value.starts_with(home_var)) {
        std::string_view rest = value.substr(home_var.size());
        if (!rest.empty() && rest.front() != '/') return {};  // $HOMEWORK is no home
        while (rest.starts_with('/')) rest.remove_prefix(1);
        if (rest.empty()) return {.said = Said::off};
        return {.said = Said::folder, .folder = home / rest};
    }
    if (!value.starts_with('/')) return {};
    const fs::path folder(value);
    if (folder.lexically_normal() == home.lexically_normal()) return {.said = Said::off};
    return {.said = Said::folder, .folder = folder};
}

Entry entry_of(std::string_view text, UserDir dir, const fs::path& home) {
    const std::string_view key = key_of(dir);
    Entry found;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.starts_with('#')) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || trimmed(line.substr(0, equals)) != key) continue;
        const auto value = unquoted(trimmed(line.substr(equals + 1)));
        if (!value) continue;
        // As a shell would read it, a later entry wins.
        if (auto entry = folder_of(*value, home); entry.said != Said::nothing) found = std::move(entry);
    }
    return found;
}

// The folder names xdg-user-dirs gives when it has no translation.
std::string_view conventional_name(UserDir dir) {
    switch (dir) {
        case UserDir::desktop: return "Desktop";
        case UserDir::documents: return "Documents";
        case UserDir::download: return "Downloads";
        case UserDir::music: return "Music";
        case UserDir::pictures: return "Pictures";
        case UserDir::public_share: return "Public";
        case UserDir::templates: return "Templates";
        case UserDir::videos: return "Videos";
    }
    return {};
}

}  // namespace

std::string_view key_of(UserDir dir) {
    switch (dir) {
        case UserDir::desktop: return "XDG_DESKTOP_DIR";
        case UserDir::documents: return "XDG_DOCUMENTS_DIR";
        case UserDir::download: return "XDG_DOWNLOAD_DIR";
        case UserDir::music: return "XDG_MUSIC_DIR";
        case UserDir::pictures: return "XDG_PICTURES_DIR";
        case UserDir::public_share: return "XDG_PUBLICSHARE_DIR";
        case UserDir::templates: return "XDG_TEMPLATES_DIR";
        case UserDir::videos: return "XDG_VIDEOS_DIR";
    }
    return {};
}

std::optional<fs::path> home() {
    if (auto from_env = absolute_env("HOME")) return from_env;
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

fs::path config_home(const fs::path& home) { return absolute_env("XDG_CONFIG_HOME").value_or(home / ".config"); }

std::optional<fs::path> parse_user_dir(std::string_view text, UserDir dir, const fs::path& home) {
    auto entry = entry_of(text, dir, home);
    if (entry.said != Said::folder) return std::nullopt;
    return std::move(entry.folder);
}

std::optional<fs::path> user_dir(UserDir dir, const fs::path& home) {
    auto text = base::read_file(config_home(home) / "user-dirs.dirs", max_file_bytes);
    if (!text) return std::nullopt;
    return parse_user_dir(*text, dir, home);
}

std::optional<fs::path> files_folder(UserDir dir, const fs::path& home) {
    if (auto text = base::read_file(config_home(home) / "user-dirs.dirs", max_file_bytes)) {
        auto entry = entry_of(*text, dir, home);
        if (entry.said == Said::folder) return std::move(entry.folder);
        if (entry.said == Said::off) return std::nullopt;
    }
    fs::path conventional = home / conventional_name(dir);
    std::error_code error;
    if (!fs::is_directory(conventional, error)) return std::nullopt;
    return conventional;
}

}  // namespace platform::user_dirs
