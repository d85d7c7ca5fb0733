#pragma once
// Where a path lives: its mount, and the person's own removable and network
// volumes. Linux keeps those where udisks mounts them, one folder per volume
// under /media/$USER and /run/media/$USER; mounts come from the kernel's
// mount table. A volume folder that is missing or no longer a mount point
// belongs to a disk that is away, whose catalogue rows and roots are kept.
//
// It also tells where a file is kept, for the views that group files by
// place: the kind of storage, and the nearest folder above the file that the
// person named themselves rather than one of the date and camera folders
// that cameras, photo exports and habit file things under.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvex::places {

struct MountInfo {
    std::string mounted_on;    // the mount point
    std::string fs_type;       // "ext4", "nfs4", "cifs", ...
    std::string mounted_from;  // the source: a device, "//server/share", "host:/export"
    bool read_only = false;
    bool dont_browse = false;  // no such flag here: always false
    bool operator==(const MountInfo&) const = default;
};

// Network file systems by their kernel names, Linux's own beside the names
// other systems use: nfs, nfs4, cifs, smb3, smbfs, afpfs, webdav, davfs, ftp.
bool is_network_fs(std::string_view fs_type);

// The entries of a /proc/<pid>/mountinfo text, in its order; lines that do
// not parse are skipped.
std::vector<MountInfo> parse_mountinfo(std::string_view text);

class Volumes {
public:
    // The folders in which volumes are mounted, and the mount table to read;
    // tests point both at fixtures.
    explicit Volumes(std::vector<std::filesystem::path> roots = default_roots(),
                     std::filesystem::path mountinfo = "/proc/self/mountinfo");

    // /media/$USER and /run/media/$USER for the user running this process.
    static std::vector<std::filesystem::path> default_roots();
    const std::vector<std::filesystem::path>& roots() const { return roots_; }

    // The mount holding an existing path (the innermost, latest mount whose
    // point is a leading part of the path's canonical form); none when the
    // path does not exist or the table cannot be read.
    std::optional<MountInfo> mount_info(const std::filesystem::path& path) const;
    // A volume root joined with the path's first component below it.
    std::optional<std::filesystem::path> volume_of(const std::filesystem::path& path) const;
    // The path lies on a volume folder that is not mounted now.
    bool is_away(const std::filesystem::path& path) const;
    // The person's own mounted volumes: mount points of their own, not hidden,
    // writable, holding no "Backups.backupdb", not autofs or devfs; sorted.
    std::vector<std::filesystem::path> volumes() const;
    // Every folder in the volume folders that is a mount point, with its
    // mount, in listing order.
    std::vector<std::pair<std::filesystem::path, MountInfo>> mounted() const;

private:
    std::vector<std::filesystem::path> roots_;
    std::filesystem::path mountinfo_;
};

// Whether `place` is `path` or a leading part of it, whole components compared.
bool within(const std::filesystem::path& path, const std::filesystem::path& place);

enum class StorageKind { this_mac, icloud_drive, cloud, external_disk, network_drive, photos_library, wechat };

// The kind as JSON writes it: "this_mac", "icloud_drive", ... The words are
// the stored form, kept even where the interface says "this computer".
std::string_view word_of(StorageKind kind);

// Where one file is kept. Every text is the path's bytes as UTF-8, invalid
// sequences replaced by U+FFFD.
struct Place {
    StorageKind storage = StorageKind::this_mac;
    std::string storage_name{};        // cloud provider or volume folder name; empty for the other kinds
    std::string key{};                 // the place folder's path; "photos-library://" for the Photos library
    std::string name{};                // last of trail, else storage_name
    std::vector<std::string> trail{};  // folder names from the storage root down to the place folder
    std::string location{};            // the root joined with the first of trail, else the root
    std::string location_name{};       // first of trail, else storage_name
    std::string shown{};               // "~", "~/..." or the full path; empty for wechat and Photos
    bool operator==(const Place&) const = default;
};

// The keys in the order above; the kind as its word.
nlohmann::ordered_json to_json(const Place& place);

// A date, a camera-card folder, "originals" and the like: folders that say
// when or how a file was filed, not what it is about. White space around the
// name is ignored.
bool is_filing_name(std::string_view folder_name);

// Given a volume root (a volumes folder joined with one name), whether it is
// on a network file system.
using NetworkTest = std::function<bool(const std::filesystem::path& volume_root)>;

// Two rules place_of borrows from layers above this module, which callers
// hand in: db::archive_members::parts and scanner::wechat::received_root. An
// empty one never applies.
struct Neighbours {
    // The archive's path when `path` is an archive member's address.
    std::function<std::optional<std::string>(std::string_view path)> archive_of;
    // The chat application's received-files folder holding `path`.
    std::function<std::optional<std::string>(std::string_view path)> received_root;
};

// The place of a file path, an archive member's address or a Photos-library
// address; never fails. `home` may be empty; `volumes` gives the volume
// roots, and `on_network` is asked only about the root of a path on one of
// them. Touches the file system only through `on_network` and `neighbours`.
Place place_of(std::string_view path, const std::filesystem::path& home, const Volumes& volumes,
               const NetworkTest& on_network, const Neighbours& neighbours);

// place_of with the person's home folder (empty when it cannot be found),
// this user's volume roots, and a volume on the network when the mount
// table gives it a network file system.
Place place_here(std::string_view path, const Neighbours& neighbours);

}  // namespace korvex::places
