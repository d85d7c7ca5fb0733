/*
 * Turns a file's path into a Place: the storage it lies on, the folder that stands for it and the
 * folders between the two. place_of settles photo-library and archive paths first, then lets
 * storage_of choose a storage root and place_folder climb from the file towards that root. Volumes
 * answers which removable or network volume holds a path, and mount_info reads the mount table
 * afresh on each call, so a newly plugged disk is seen. Paths are compared as text, component by
 * component, and canonicalised on disk just for mount lookups.
 */
#include "korvex/places.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include <re2/re2.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "platform/user_dirs.hpp"
#include "velk_text/chars.hpp"

namespace korvex::places {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t max_mountinfo_bytes = 16 * 1024 * 1024;

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
// The pieces are views into `text`, which must outlive them.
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
        // A backslash counts as an escape only with three octal digits after it; otherwise it is
        // copied as it stands.
        const bool octal = field[i] == '\\' && i + 3 < field.size() &&
                           std::all_of(field.begin() + i + 1, field.begin() + i + 4,
                                       [](char c) { return c >= '0' && c <= '7'; });
        if (octal) {
            // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// In "36 35 8:1 / /media/x ro shared:1 - ext4 /dev/sdb1 rw" the dash is field 7, since the number
// of optional fields varies; type and source are found from it, not by a fixed index. The line is
// split before unescaping, because a space inside a mount point is still "\040" then and cannot
// break the fields apart.
std::optional<MountInfo> parse_line(std::string_view line) {
    const auto fields = split(line, ' ');
    const auto dash = std::ranges::find(fields, "-");
    // id, parent, device, root, mount point, options, optional fields..., "-", type, source, super options
    if (dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 3) return std::nullopt;
    // Read-only comes from this mount's own options, not from the super options at the end of the
    // line.
    const auto options = split(fields[5], ',');
    return MountInfo{unescape(fields[4]), unescape(*(dash + 1)), unescape(*(dash + 2)),
                     std::ranges::find(options, "ro") != options.end(), false};
}

// The strings in `entry` point into `buffer`, so the name is copied out before the buffer goes. No
// entry for the effective user, or a failed lookup, gives nothing.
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

// Without a user name there are no roots, and a Volumes built on that empty list finds no volume
// for any path.
std::vector<fs::path> roots_of_this_user() {
    const auto user = user_name();
    if (!user) return {};
    return {fs::path("/media") / *user, fs::path("/run/media") / *user};
}

// The folder is itself the mount point, not a plain folder on the disk below.
bool is_mount_point(const fs::path& folder, const MountInfo& info) {
    // `info` is meant to be what mount_info returned for the folder. For a plain folder that is
    // the mount further up, so the two paths differ; a folder that cannot be resolved counts as no
    // mount point.
    std::error_code error;
    const fs::path real = fs::canonical(folder, error);
    return !error && fs::path(info.mounted_on) == real;
}

// Volumes to offer as the user's own: mounted, visible, writable, and neither a backup disk nor a
// system file system. The caller looks for the backups, so this test reads nothing but the mount
// point from disk.
bool is_personal_volume(const fs::path& entry, const MountInfo& info, bool holds_backups) {
    const std::string name = entry.filename().string();
    return is_mount_point(entry, info) && !name.starts_with('.') && !info.read_only && !holds_backups &&
           !info.dont_browse && info.fs_type != "autofs" && info.fs_type != "devfs";
}

constexpr std::string_view photos_scheme = "photos-library://";

// Written out in full where a verbose pattern would spread it over lines:
// RE2 has no verbose mode, and its \d is ASCII only.
const RE2& filed() {
    // Compiled once, on first use, and shared by later calls. Letters match in either case, so
    // "100APPLE" fits three digits and five letters.
    static const RE2 pattern(
        R"((?:19|20)\p{Nd}\p{Nd}(?:[-_. ]\p{Nd}{1,2}){0,2})"                     // 2019, 2019-05, 2019_05_12
        R"(|(?:19|20)\p{Nd}{6})"                                               // 20190512
        R"(|\p{Nd}{1,2}[-_. ]\p{Nd}{1,2}[-_. ](?:19|20)\p{Nd}\p{Nd})"           // 12-05-2019
        R"(|(?:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\.?(?: \p{Nd}{1,2},?)? (?:19|20)\p{Nd}\p{Nd})"
        R"(|(?:19|20)\p{Nd}\p{Nd}年(?:\p{Nd}{1,2}月(?:\p{Nd}{1,2}日)?)?)"           // 2019年5月12日
        R"(|photos from (?:19|20)\p{Nd}\p{Nd})"                                 // Google Takeout's year folders
        R"(|dcim|\p{Nd}{3}[a-z_]{5})"                                          // camera cards: DCIM/100APPLE
        R"(|camera(?: roll| uploads)?|originals|masters)",
        [] {
            RE2::Options options;
            options.set_case_sensitive(false);
            options.set_log_errors(false);
            return options;
        }());
    return pattern;
}

// Path texts are compared component by component, so "a/b/" and "a//b" are
// the folder "a/b".
fs::path tidy(const fs::path& path) {
    // A trailing separator shows up as an empty last component; dropping it keeps filename() from
    // being empty. "." and ".." are left alone.
    fs::path out;
    for (const auto& component : path) {
        if (!component.empty()) out /= component;
    }
    return out;
}

// File names may hold any bytes, while the JSON made from a Place must be valid UTF-8 to be
// written out.
std::string text_of(const fs::path& path) { return base::to_valid_utf8(path.native()); }

// The components of `path` after those of `folder`; both tidy.
std::vector<fs::path> below(const fs::path& path, const fs::path& folder) {
    // For "/media/u/disk/a" and "/media/u" this gives "disk" and "a". The result is empty both
    // when the path is the folder itself and when it lies elsewhere; child_towards relies on that.
    if (!within(path, folder)) return {};
    auto at = path.begin();
    for (auto it = folder.begin(); it != folder.end(); ++it) ++at;
    return {at, path.end()};
}

// The folder's child on the way to `path`, when `path` lies below it.
std::optional<fs::path> child_towards(const fs::path& path, const fs::path& folder) {
    const auto rest = below(path, folder);
    if (rest.empty()) return std::nullopt;
    return folder / rest.front();
}

// Providers name their folders "<Provider>-<account>"; only Google's
// provider text differs from the name people know.
std::string cloud_name(const fs::path& folder) {
    // Cut at the first dash; a name without one is kept whole.
    const std::string name = text_of(folder.filename());
    const std::string provider = name.substr(0, name.find('-'));
    if (provider == "GoogleDrive") return "Google Drive";
    return provider;
}

// `root` is where place_folder stops climbing and where the trail begins. `name` is filled for
// cloud folders and volumes and stays empty for the other kinds.
struct Storage {
    StorageKind kind;
    fs::path root;
    std::string name;
};

// The first match wins, so the order matters: received files and cloud folders can lie inside the
// home folder and would otherwise be taken for plain local storage. An empty `home` skips the
// home-based tests, since every path is within an empty one.
Storage storage_of(const fs::path& path, const fs::path& home, const Volumes& volumes, const NetworkTest& on_network,
                   const Neighbours& neighbours) {
    if (neighbours.received_root) {
        if (auto root = neighbours.received_root(path.native())) return {StorageKind::wechat, tidy(*root), {}};
    }
    if (!home.empty()) {
        const fs::path mobile = home / "Library" / "Mobile Documents";
        // A path that is "Mobile Documents" itself has no child to name, so that folder becomes
        // the root.
        if (within(path, mobile)) return {StorageKind::icloud_drive, child_towards(path, mobile).value_or(mobile), {}};
        if (auto provider = child_towards(path, home / "Library" / "CloudStorage")) {
            return {StorageKind::cloud, *provider, cloud_name(*provider)};
        }
    }
    if (auto volume = volumes.volume_of(path)) {
        const fs::path root = tidy(*volume);
        // Without a network test, any volume counts as an external disk.
        const bool network = on_network && on_network(root);
        return {network ? StorageKind::network_drive : StorageKind::external_disk, root, text_of(root.filename())};
    }
    return {StorageKind::this_mac, !home.empty() && within(path, home) ? home : fs::path("/"), {}};
}

// Up from the file past the folders that only date or number it.
fs::path place_folder(const fs::path& path, const fs::path& root) {
    // With the root "/home/u", "/home/u/Trip/2019/2019-05/a.jpg" climbs past "2019-05" and "2019"
    // and stops at "Trip". The root ends the climb even if its own name looks like a date, and the
    // within test ends it at once when the file's parent is already outside the root.
    fs::path folder = path.parent_path();
    while (folder != root && within(folder, root) && is_filing_name(folder.filename().native())) {
        folder = folder.parent_path();
    }
    return folder;
}

// The home folder is shown as "~", its folder "Work" as "~/Work", and a folder elsewhere by its
// full path.
std::string shown_of(const fs::path& folder, const fs::path& home) {
    if (home.empty() || !within(folder, home)) return text_of(folder);
    if (folder == home) return "~";
    return "~/" + text_of(folder.lexically_relative(home));
}

}  // namespace

// There is no default case, so a compiler can warn when a new kind lacks a word; the last return
// covers values outside the enumeration.
std::string_view word_of(StorageKind kind) {
    switch (kind) {
        case StorageKind::this_mac: return "this_mac";
        case StorageKind::icloud_drive: return "icloud_drive";
        case StorageKind::cloud: return "cloud";
        case StorageKind::external_disk: return "external_disk";
        case StorageKind::network_drive: return "network_drive";
        case StorageKind::photos_library: return "photos_library";
        case StorageKind::wechat: return "wechat";
    }
    return "this_mac";
}

nlohmann::ordered_json to_json(const Place& place) {
    return {{"storage", std::string(word_of(place.storage))},
            {"storage_name", place.storage_name},
            {"key", place.key},
            {"name", place.name},
            {"trail", place.trail},
            {"location", place.location},
            {"location_name", place.location_name},
            {"shown", place.shown}};
}

// The whole name must match: "2019-05" is a filing name, "2019-05 Rome" is not, and neither is an
// empty name.
bool is_filing_name(std::string_view folder_name) {
    return RE2::FullMatch(velk_text::trim_space(base::to_valid_utf8(folder_name)), filed());
}

Place place_of(std::string_view path_text, const fs::path& home_folder, const Volumes& volumes,
               const NetworkTest& on_network, const Neighbours& neighbours) {
    // All paths with this scheme share one place, keyed by the scheme alone.
    if (path_text.starts_with(photos_scheme)) {
        return {StorageKind::photos_library, {}, std::string(photos_scheme), {}, {}, std::string(photos_scheme), {}, {}};
    }
    if (neighbours.archive_of) {
        // The archive stands as the innermost folder of its members.
        if (auto archive = neighbours.archive_of(path_text)) {
            // The "_" stands in for a file name, so the parent folder taken later is the archive
            // itself. The recursion ends only once archive_of finds no archive in this new path.
            return place_of((fs::path(*archive) / "_").native(), home_folder, volumes, on_network, neighbours);
        }
    }
    // Both paths are tidied here because below and place_folder count on it.
    const fs::path path = tidy(path_text);
    const fs::path home = tidy(home_folder);
    const Storage storage = storage_of(path, home, volumes, on_network, neighbours);
    const fs::path folder = place_folder(path, storage.root);

    // Filled first as for a file lying directly in the storage root; the trail, if there is one,
    // then replaces name and location.
    Place place{storage.kind, storage.name, text_of(folder), storage.name, {}, text_of(storage.root), storage.name, {}};
    const auto trail = below(folder, storage.root);
    for (const auto& component : trail) place.trail.push_back(text_of(component));
    // With root "/home/u" and folder "/home/u/Work/Rome", the trail is "Work", "Rome": the name is
    // "Rome", the location "/home/u/Work" and its name "Work".
    if (!trail.empty()) {
        place.name = place.trail.back();
        place.location = text_of(storage.root / trail.front());
        place.location_name = place.trail.front();
    }
    if (storage.kind != StorageKind::wechat) place.shown = shown_of(folder, home);
    return place;
}

Place place_here(std::string_view path, const Neighbours& neighbours) {
    // This user's volume roots and the process's mount table; neither moves.
    static const Volumes volumes;
    // A root whose mount cannot be looked up counts as not on the network, so its volume is
    // reported as an external disk.
    const auto on_network = [](const fs::path& root) {
        const auto info = volumes.mount_info(root);
        return info && is_network_fs(info->fs_type);
    };
    return place_of(path, platform::user_dirs::home().value_or(fs::path()), volumes, on_network, neighbours);
}

// Names are compared whole and case-sensitively, which is why "nfs4" has its own entry. Keep the
// array's size equal to the number of names: a spare slot would be an empty name and match an
// empty type.
bool is_network_fs(std::string_view fs_type) {
    constexpr std::array<std::string_view, 9> names = {"nfs",   "nfs4",   "cifs",  "smb3", "smbfs",
                                                       "afpfs", "webdav", "davfs", "ftp"};
    return std::ranges::find(names, fs_type) != names.end();
}

// Lines that do not parse are skipped, including the empty piece after the final newline. The
// table's order is kept, as mount_info depends on it.
std::vector<MountInfo> parse_mountinfo(std::string_view text) {
    std::vector<MountInfo> mounts;
    for (auto line : split(text, '\n')) {
        if (auto mount = parse_line(line)) mounts.push_back(std::move(*mount));
    }
    return mounts;
}

// Whole components are compared, so "/media/u2" is not within "/media/u". A path is within itself,
// and an empty `place` holds every path, so callers test for an empty home first.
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

// Finds the deepest mount that holds the path. The path must exist to be resolved; a missing path
// and an unreadable table both give nothing.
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
        // "/" counts 1 component and "/media/u/disk" counts 4, so the disk wins over the root file
        // system for a file on it.
        const auto components = static_cast<std::size_t>(std::distance(point.begin(), point.end()));
        // Later entries are mounted over earlier ones at the same point.
        if (within(real, point) && components >= depth) {
            depth = components;
            holder = std::move(mount);
        }
    }
    return holder;
}

// Works on the path's text without touching the disk, so it still names the volume of a file whose
// disk is unplugged.
std::optional<fs::path> Volumes::volume_of(const fs::path& path) const {
    for (const auto& root : roots_) {
        if (!within(path, root)) continue;
        const fs::path below = path.lexically_relative(root);
        // The root itself comes out as "." and belongs to no volume.
        if (below.empty() || *below.begin() == "." || below.begin()->empty()) continue;
        return root / *below.begin();
    }
    return std::nullopt;
}

// True when the path belongs on a volume that is not mounted now: its folder is gone, or only a
// plain folder of that name is left. Paths outside the roots are never away.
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
        // A root that is missing or cannot be listed sets `error` and yields nothing more, while
        // the other roots are still tried.
        for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
            const fs::path entry = it->path();
            const auto info = mount_info(entry);
            std::error_code ignored;
            if (info && is_personal_volume(entry, *info, fs::exists(entry / "Backups.backupdb", ignored))) {
                found.push_back(entry);
            }
        }
    }
    // Directory order is unspecified; sorting makes the result repeatable.
    std::ranges::sort(found);
    return found;
}

// Unlike volumes(), this keeps hidden, read-only and backup mounts too, and leaves them in
// directory order.
std::vector<std::pair<fs::path, MountInfo>> Volumes::mounted() const {
    std::vector<std::pair<fs::path, MountInfo>> found;
    for (const auto& root : roots_) {
        std::error_code error;
        for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
            auto info = mount_info(it->path());
            if (info && is_mount_point(it->path(), *info)) found.emplace_back(it->path(), std::move(*info));
        }
    }
    return found;
}

}  // namespace korvex::places
