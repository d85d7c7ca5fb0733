/*
 * Builds one list of Source entries out of the volumes mounted here and the shares announced on
 * the local network. on_this_mac collects both inputs and passes them to shares_from, which puts
 * mounted shares first as ready and announced ones after them as needing a sign-in. The list is
 * neither sorted nor merged here.
 */
#include "korvex/discover/shares.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "korvex/scanner/shares.hpp"

namespace korvex::discover::shares {

std::vector<Source> shares_from(const std::vector<Mount>& mounts, const std::vector<lan::Share>& nearby,
                                std::optional<std::string_view> domain) {
    std::vector<Source> places;
    for (const auto& [point, mount] : mounts) {
        if (!places::is_network_fs(mount.fs_type)) continue;
        // An unreadable host becomes empty, and the name then stays the bare folder name.
        // Otherwise /Volumes/Plans from nas.acme.test is named "Plans · nas.acme.test".
        const std::string host = lan::host_of_mount(mount.mounted_from).value_or("");
        std::string name = base::to_valid_utf8(point.filename().native());
        if (!host.empty()) name = fmt::format("{} · {}", name, host);
        places.push_back(Source{.name = std::move(name),
                                .at = base::to_valid_utf8(point.native()),
                                .seen = "mounted from " + scanner::shares::strip_user(mount.mounted_from),
                                .team = is_teams(host, domain),
                                .how = How::ready,
                                .kind = Kind::share});
    }
    for (const auto& share : nearby) {
        places.push_back(Source{.name = share.name,
                                .at = share.url,
                                .seen = fmt::format("announced on this network ({})", share.kind),
                                .team = is_teams(share.host, domain),
                                .how = How::needs_sign_in,
                                .kind = Kind::share});
    }
    return places;
}

std::vector<Source> on_this_mac(std::optional<std::chrono::milliseconds> browse, std::optional<std::string_view> domain,
                                const places::Volumes& volumes) {
    std::vector<Mount> mounts;
    for (auto& mounted : volumes.mounted()) mounts.push_back(std::move(mounted));
    // Without a browse time the network is not searched at all, so the result holds mounted shares
    // only.
    return shares_from(mounts, browse ? lan::nearby(*browse, volumes) : std::vector<lan::Share>{}, domain);
}

}  // namespace korvex::discover::shares
