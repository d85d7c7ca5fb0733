#pragma once
// Where a path lives: its mount, and the person's own removable and network
// volumes. Linux keeps those where udisks mounts them, one folder per volume
// under /media/$USER and /run/media/$USER; mounts come from the kernel's
// mount table. A volume folder that is missing or no longer a mount point
// belongs to a disk that is away, whose catalogue rows and roots are kept.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

private:
    std::vector<std::filesystem::path> roots_;
    std::filesystem::path mountinfo_;
};

// Whether `place` is `path` or a leading part of it, whole components compared.
bool within(const std::filesystem::path& path, const std::filesystem::path& place);

}  // namespace korvex::places
