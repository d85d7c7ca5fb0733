#include "korvex/scanner/shares.hpp"

#include "base/utf8.hpp"

namespace korvex::scanner::shares {

std::string strip_user(std::string_view source) {
    const auto slashes = source.find("//");
    const auto at = source.find('@');
    // Only a source with "//" followed later by "@" is cut: "//user@host/share" becomes
    // "//host/share", while "host:/export" passes unchanged.
    if (slashes == std::string_view::npos || at == std::string_view::npos || at < slashes) return std::string(source);
    return std::string(source.substr(0, slashes + 2)) + std::string(source.substr(at + 1));
}

std::optional<std::string> address_of_mount(const places::MountInfo& mount) {
    const std::string source = strip_user(mount.mounted_from);
    const std::string_view type = mount.fs_type;
    const auto after_slashes = [&](std::string_view scheme) -> std::optional<std::string> {
        if (!source.starts_with("//")) return std::nullopt;
        return std::string(scheme) + source.substr(2);
    };
    if (type == "nfs" || type == "nfs4") {
        const auto split = source.find(":/");
        if (split == std::string::npos) return std::nullopt;
        return "nfs://" + source.substr(0, split) + "/" + source.substr(split + 2);
    }
    if (type == "cifs" || type == "smb3" || type == "smbfs") return after_slashes("smb://");
    if (type == "afpfs") return after_slashes("afp://");
    // These sources carry their scheme already, so they serve as the address unchanged.
    if ((type == "webdav" || type == "davfs") && (source.starts_with("https://") || source.starts_with("http://"))) {
        return source;
    }
    return std::nullopt;
}

std::vector<MountedShare> mounted_addresses(const places::Volumes& volumes) {
    std::vector<MountedShare> shares;
    for (const auto& [point, mount] : volumes.mounted()) {
        if (!places::is_network_fs(mount.fs_type)) continue;
        if (auto address = address_of_mount(mount)) shares.push_back({base::to_valid_utf8(point.string()), *address});
    }
    return shares;
}

}  // namespace korvex::scanner::shares
