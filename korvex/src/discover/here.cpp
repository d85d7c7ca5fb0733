#include "korvex/discover/here.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "korvex/discover/cloud.hpp"
#include "korvex/discover/mail.hpp"
#include "korvex/discover/servers.hpp"
#include "korvex/discover/shares.hpp"
#include "korvex/discover/team_places.hpp"
#include "korvex/scanner/shares.hpp"
#include "platform/user_dirs.hpp"

namespace korvex::discover {

namespace {

namespace fs = std::filesystem;

void append(std::vector<Source>& to, std::vector<Source> more) {
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

std::size_t depth_of(const fs::path& path) {
    return static_cast<std::size_t>(std::ranges::count_if(path, [](const fs::path& part) { return !part.empty(); }));
}

}  // namespace

Machine Machine::this_one() {
    return Machine{.home = platform::user_dirs::home().value_or(fs::path{}),
                   .volumes = places::Volumes(),
                   .networks = network::Sources::of_this_computer(),
                   .resolver = {},
                   .fetch_team_file = [](std::string_view email) { return team::fetch(email); }};
}

Found here_with_team(const Options& options, const Machine& machine) {
    const std::optional<std::string> domain = options.email ? domain_of(*options.email) : std::nullopt;
    const std::optional<std::string_view> domain_view =
        domain ? std::optional<std::string_view>(*domain) : std::nullopt;

    std::vector<Source> places = cloud::on_this_mac(machine.home, domain_view);
    append(places, shares::on_this_mac(options.browse, domain_view, machine.volumes));
    append(places, servers::on_this_mac(machine.home, domain_view));
    append(places, network::on_this_mac(domain_view, machine.networks));
    if (domain) append(places, mail::mail_from(*domain, mail::mx_of(*domain, machine.resolver)));

    Found found;
    if (options.email) {
        std::optional<team::TeamFile> file = options.team_file;
        if (!file && machine.fetch_team_file) file = machine.fetch_team_file(*options.email);
        if (file && domain && std::ranges::find(file->domains, *domain) != file->domains.end()) {
            places = team::merged_with_mounts(std::move(places), *file, *options.email,
                                              scanner::shares::mounted_addresses(machine.volumes));
            found.team_file = std::move(file);
        }
    }
    found.places = ranked(std::move(places));
    return found;
}

std::vector<Source> here(const Options& options, const Machine& machine) {
    return here_with_team(options, machine).places;
}

PlaceList places_here(const fs::path& home, const fs::path& team_drives, const places::Volumes& volumes) {
    PlaceList list;
    std::error_code error;
    for (const auto& account : fs::directory_iterator(team_drives, error)) {
        std::error_code kind_error;
        if (!account.is_directory(kind_error)) continue;
        std::error_code inner_error;
        for (const auto& copy : fs::directory_iterator(account.path(), inner_error)) {
            const std::string name = base::to_valid_utf8(copy.path().filename().native());
            if (name.starts_with('.') || !copy.is_directory(kind_error)) continue;
            list.emplace_back(copy.path(), name);
        }
    }
    for (const Source& drive : cloud::on_this_mac(home, std::nullopt)) {
        list.emplace_back(fs::path(drive.at), drive.name.substr(0, drive.name.find(" · ")));
    }
    for (const Source& share : shares::on_this_mac(std::nullopt, std::nullopt, volumes)) {
        if (share.at.starts_with('/')) list.emplace_back(fs::path(share.at), share.name);
    }
    return list;
}

std::optional<std::string> team_place(const fs::path& path, const PlaceList& places) {
    const std::pair<fs::path, std::string>* best = nullptr;
    for (const auto& place : places) {
        if (!places::within(path, place.first)) continue;
        if (best == nullptr || depth_of(place.first) >= depth_of(best->first)) best = &place;
    }
    if (best == nullptr) return std::nullopt;
    const std::string rest = base::to_valid_utf8(path.lexically_relative(best->first).native());
    if (rest.empty() || rest == ".") return best->second;
    return best->second + " · " + rest;
}

base::Result<std::optional<std::uint64_t>> read_under(base::sqlite::Connection& engine, std::string_view folder) {
    if (folder.empty() || !folder.starts_with('/')) return std::optional<std::uint64_t>{};
    while (folder.ends_with('/')) folder.remove_suffix(1);
    const std::string place(folder);
    // Per device and without an OR, so both counts are ranges of the
    // (device, uri) key rather than a scan of every row; a row's path is its
    // address, and is checked as well.
    auto row = engine.query_row<std::int64_t>(
        "SELECT COALESCE(SUM("
        "(SELECT COUNT(*) FROM files f WHERE f.device_id = d.id AND f.uri = ?1 AND f.path = ?1) + "
        "(SELECT COUNT(*) FROM files f WHERE f.device_id = d.id AND f.uri >= ?1 || '/' AND f.uri < ?1 || '0' "
        "AND f.path = f.uri)), 0) FROM devices d",
        place);
    if (!row) return base::failed(row);
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(row->value_or(0)));
}

}  // namespace korvex::discover
