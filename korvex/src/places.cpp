#include "korvex/places.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "base/fs.hpp"

namespace korvex::places {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t max_mountinfo_bytes = 16 * 1024 * 1024;

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    while (true) {
        const auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

// The kernel writes space, tab, newline and backslash as three octal digits.
std::string unescape(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const bool octal = field[i] == '\\' && i + 3 < field.size() &&
                           std::all_of(field.begin() + i + 1, field.begin() + i + 4,
                                       [](char c) { return c >= '0' && c <= '7'; });
        if (octal) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::optional<MountInfo> parse_line(std::string_view line) {
    const auto fields = split(line, ' ');
    const auto dash = std::ranges::find(fields, "-");
    // id, parent, device, root, mount point, options, optional fields..., "-", type, source, super options
    if (dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 3) return std::nullopt;
    const auto options = split(fields[5], ',');
    return MountInfo{unescape(fields[4]), unescape(*(dash + 1)), unescape(*(dash + 2)),
                     std::ranges::find(options, "ro") != options.end(), false};
}

std::optional<std::string> user_name() {
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        return std::string(found->pw_name);
    }
    return std::nullopt;
}

std::vector<fs::path> roots_of_this_user() {
    const auto user = user_name();
    if (!user) return {};
    return {fs::path("/media") / *user, fs::path("/run/media") / *user};
}

// The folder is itself the mount point, not a plain folder on the disk below.
bool is_mount_point(const fs::path& folder, const MountInfo& info) {
    std::error_code error;
    const fs::path real = fs::canonical(folder, error);
    return !error && fs::path(info.mounted_on) == real;
}

bool is_personal_volume(const fs::path& entry, const MountInfo& info, bool holds_backups) {
    const std::string name = entry.filename().string();
    return is_mount_point(entry, info) && !name.starts_with('.') && !info.read_only && !holds_backups &&
           !info.dont_browse && info.fs_type != "autofs" && info.fs_type != "devfs";
}

}  // namespace

bool is_network_fs(std::string_view fs_type) {
    constexpr std::array<std::string_view, 9> names = {"nfs",   "nfs4",   "cifs",  "smb3", "smbfs",
                                                       "afpfs", "webdav", "davfs", "ftp"};
    return std::ranges::find(names, fs_type) != names.end();
}

std::vector<MountInfo> parse_mountinfo(std::string_view text) {
    std::vector<MountInfo> mounts;
    for (auto line : split(text, '\n')) {
        if (auto mount = parse_line(line)) mounts.push_back(std::move(*mount));
    }
    return mounts;
}

bool within(const fs::path& path, const fs::path& place) {
    auto p = path.begin();
    for (const auto& component : place) {
        if (component.empty()) continue;  // a trailing separator
        if (p == path.end() || *p != component) return false;
        ++p;
    }
    return true;
}

Volumes::Volumes(std::vector<fs::path> roots, fs::path mountinfo)
    : roots_(std::move(roots)), mountinfo_(std::move(mountinfo)) {}

std::vector<fs::path> Volumes::default_roots() {
    // The user of a process does not change; look it up once.
    static const std::vector<fs::path> roots = roots_of_this_user();
    return roots;
}

std::optional<MountInfo> Volumes::mount_info(const fs::path& path) const {
    std::error_code error;
    const fs::path real = fs::canonical(path, error);
    if (error) return std::nullopt;
    auto table = base::read_file(mountinfo_, max_mountinfo_bytes);
    if (!table) return std::nullopt;
    std::optional<MountInfo> holder;
    std::size_t depth = 0;
    for (auto& mount : parse_mountinfo(*table)) {
        const fs::path point(mount.mounted_on);
        const auto components = static_cast<std::size_t>(std::distance(point.begin(), point.end()));
        // Later entries are mounted over earlier ones at the same point.
        if (within(real, point) && components >= depth) {
            depth = components;
            holder = std::move(mount);
        }
    }
    return holder;
}

std::optional<fs::path> Volumes::volume_of(const fs::path& path) const {
    for (const auto& root : roots_) {
        if (!within(path, root)) continue;
        const fs::path below = path.lexically_relative(root);
        if (below.empty() || *below.begin() == "." || below.begin()->empty()) continue;
        return root / *below.begin();
    }
    return std::nullopt;
}

bool Volumes::is_away(const fs::path& path) const {
    const auto volume = volume_of(path);
    if (!volume) return false;
    const auto info = mount_info(*volume);
    return !info || !is_mount_point(*volume, *info);
}

std::vector<fs::path> Volumes::volumes() const {
    std::vector<fs::path> found;
    for (const auto& root : roots_) {
        std::error_code error;
        for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
            const fs::path entry = it->path();
            const auto info = mount_info(entry);
            std::error_code ignored;
            if (info && is_personal_volume(entry, *info, fs::exists(entry / "Backups.backupdb", ignored))) {
                found.push_back(entry);
            }
        }
    }
    std::ranges::sort(found);
    return found;
}

}  // namespace korvex::places
