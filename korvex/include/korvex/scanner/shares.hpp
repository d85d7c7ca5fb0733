#pragma once
// The network address a mounted share comes from, without the user name, in
// the form its file system implies: smb:// for SMB, nfs:// for NFS, afp://
// for AFP, the web address for WebDAV.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/places.hpp"

namespace korvex::scanner::shares {

// "//ann:pw@srv/x" -> "//srv/x": user names and passwords never show.
std::string strip_user(std::string_view source);

// None for a mount that is not a network share, or whose source has another form.
std::optional<std::string> address_of_mount(const places::MountInfo& mount);

struct MountedShare {
    std::string mount_point;
    std::string address;
    bool operator==(const MountedShare&) const = default;
};

// The network shares mounted in the volume folders that have an address,
// in listing order.
std::vector<MountedShare> mounted_addresses(const places::Volumes& volumes = places::Volumes());

}  // namespace korvex::scanner::shares
