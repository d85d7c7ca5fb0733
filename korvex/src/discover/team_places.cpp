/*
 * Applies a team's file to the places found for a person, and drafts such a file from places
 * already marked as the team's. merged_with_mounts checks that the person's email domain is one of
 * the file's, then drops never-read places, marks those on the team's domains, and last updates or
 * adds the sources the file names. never_read tests one place against the file's list, while
 * never_read_places turns that list into local paths by way of the mounted shares. No state is
 * kept between calls.
 */
#include "korvex/discover/team_places.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "korvex/scanner/never_read.hpp"
#include "velk_text/chars.hpp"

namespace korvex::discover::team {
namespace {

namespace fs = std::filesystem;

// The middle dot takes two bytes in UTF-8, so the separator is 4 bytes long; step past it with
// size(), not a count of characters.
constexpr std::string_view place_separator = " · ";

std::string without_trailing_slashes(std::string text) {
    while (text.ends_with('/')) text.pop_back();
    return text;
}

std::string place_form(std::string_view text) { return velk_text::lower_text(without_trailing_slashes(std::string(text))); }

std::string address_form(std::string_view text) { return scanner::never_read::normalised_address(text); }

// The slash test keeps whole path parts together: "/data/old" lies under "/data", but "/database"
// does not. A place also lies under itself.
bool lies_under(std::string_view at, std::string_view place) {
    return at == place || (at.size() > place.size() && at.starts_with(place) && at[place.size()] == '/');
}

// The host names a place may be known by: its address's host, a dotted name
// standing alone, and the account or host after " · " in its name.
std::vector<std::string> hosts_of(const Source& place) {
    std::vector<std::string> hosts;
    if (const auto scheme = place.at.find("://"); scheme != std::string::npos) {
        std::string_view host = std::string_view(place.at).substr(scheme + 3);
        // Cuts port, path and query, so "git@host:22/x" becomes "git@host"; the account before the
        // "@" goes next and "host" is left.
        host = host.substr(0, host.find_first_of(":/?"));
        if (!host.empty()) {
            if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
            hosts.push_back(velk_text::lower_text(host));
        }
    } else if (!place.at.empty() && !place.at.starts_with('/') && place.at.find('.') != std::string::npos) {
        // A local path such as "/srv/v1.2" does not get here, though it holds a dot.
        hosts.push_back(velk_text::lower_text(place.at));
    }
    // The last separator counts, so a name that holds several gives only its final part.
    if (const auto dot = place.name.rfind(place_separator); dot != std::string::npos)
        hosts.push_back(velk_text::lower_text(velk_text::trim_space(place.name.substr(dot + place_separator.size()))));
    return hosts;
}

bool named_for(const Named& named, std::string_view email) {
    // A source that lists nobody is meant for everybody, the same as one that lists "*".
    if (named.who.empty()) return true;
    const std::string person = velk_text::lower_text(velk_text::trim_space(email));
    return std::ranges::any_of(named.who,
                               [&](const std::string& who) { return who == "*" || velk_text::lower_text(who) == person; });
}

// The first character upper-cased, the rest as it is.
std::string capitalised(std::string_view label) {
    std::size_t at = 0;
    if (label.empty()) return {};
    // Moves at past one whole character, so a first letter of several bytes is not split: "élan"
    // becomes "Élan".
    velk_text::next_char(label, at);
    return velk_text::upper_text(label.substr(0, at)) + std::string(label.substr(at));
}

// An empty result leaves the place out of the draft.
std::optional<std::string> draft_address(const Source& place, const AddressOfMount& address_of) {
    switch (place.kind) {
        case Kind::server:
        case Kind::code:
        case Kind::network:
        case Kind::wiki:
        case Kind::tickets:
        case Kind::database:
            return place.at;
        case Kind::share:
            // A share known by its mount point means something only on this machine, so the draft
            // needs its address instead; if address_of has none, the share is left out.
            return place.at.starts_with('/') ? address_of(place.at) : std::optional<std::string>(place.at);
        default:
            return std::nullopt;
    }
}

}  // namespace

// The rule reaches downwards only: an entry covers itself and what lies below it, not the folder
// that holds it.
bool never_read(const TeamFile& file, std::string_view at) {
    const std::string place = place_form(at);
    return std::ranges::any_of(file.never_read,
                               [&](const std::string& entry) { return lies_under(place, place_form(entry)); });
}

std::vector<fs::path> never_read_places(const TeamFile& file, const std::vector<MountedShare>& mounts) {
    std::vector<fs::path> paths;
    for (const auto& written : file.never_read) {
        const std::string entry = without_trailing_slashes(velk_text::trim_space(written));
        if (entry.starts_with('/')) {
            paths.emplace_back(entry);
            continue;
        }
        // Without a scheme there is no mount address to compare with, so a bare name gives no path
        // here.
        if (entry.find("://") == std::string::npos) continue;
        const std::string wanted = velk_text::lower_text(entry);
        // There is no early exit: a share mounted twice gives a path for both mount points.
        for (const auto& mount : mounts) {
            const std::string mounted = address_form(mount.address);
            if (wanted == mounted || lies_under(mounted, wanted)) {
                paths.emplace_back(mount.mount_point);
            } else if (lies_under(wanted, mounted)) {
                // The rest as written, where lower-casing kept the lengths.
                const std::string& rest_of = wanted.size() == entry.size() ? entry : wanted;
                // For an entry ending "/team/Old" and a mount of "/team" at "/mnt/t" this gives
                // "/mnt/t/Old". The + 1 drops the slash; with it the rest would be an absolute
                // path and would replace the mount point.
                paths.push_back(fs::path(mount.mount_point) / rest_of.substr(mounted.size() + 1));
            }
        }
    }
    // std::unique removes only neighbours that are equal, so the sort has to come first.
    std::ranges::sort(paths);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

std::vector<Source> merged_with_mounts(std::vector<Source> places, const TeamFile& file, std::string_view email,
                                       const std::vector<MountedShare>& mounts) {
    const auto domain = domain_of(email);
    // A person outside the team's domains gets the places back unchanged, with the never-read list
    // not applied either.
    if (!domain || std::ranges::find(file.domains, *domain) == file.domains.end()) return places;
    std::erase_if(places, [&](const Source& place) { return never_read(file, place.at); });
    for (auto& place : places) {
        // The mark is only ever added here: a place already marked stays the team's whatever its
        // hosts are.
        if (place.team) continue;
        place.team = std::ranges::any_of(hosts_of(place), [&](const std::string& host) {
            return std::ranges::any_of(file.domains, [&](const std::string& team) { return is_teams(host, team); });
        });
    }
    const std::string named_by = "named by " + file.name + "'s admin";
    for (const auto& named : file.sources) {
        if (!named_for(named, email) || never_read(file, named.at)) continue;
        const std::string at = address_form(named.at);
        // A mounted share may be listed by its mount point and not its address, so both are looked
        // for below.
        std::optional<std::string> mount_point;
        for (const auto& mount : mounts) {
            if (address_form(mount.address) == at) {
                mount_point = address_form(mount.mount_point);
                break;
            }
        }
        const auto found = std::ranges::find_if(places, [&](const Source& place) {
            const std::string place_at = address_form(place.at);
            return place_at == at || (mount_point && place_at == *mount_point);
        });
        if (found != places.end()) {
            // A place that was already found keeps its own address, kind and sign-in state; only
            // the mark, the name and the note on where it was seen change.
            found->team = true;
            found->name = named.name;
            found->seen += "; " + named_by;
        } else {
            // Later sources search this entry too, so a second one with the same address updates
            // it.
            places.push_back(Source{.name = named.name,
                                    .at = named.at,
                                    .seen = named_by,
                                    .team = true,
                                    .how = named.how.value_or(How::needs_sign_in),
                                    .kind = named.kind});
        }
    }
    return places;
}

std::optional<TeamFile> draft(std::string_view email, const std::vector<Source>& places,
                              const AddressOfMount& address_of) {
    const auto domain = domain_of(email);
    if (!domain) return std::nullopt;
    // The team's name comes from the domain's first label: "acme.co.uk" gives "Acme".
    TeamFile file{.velk_team = known_version,
                  .name = capitalised(std::string_view(*domain).substr(0, domain->find('.'))),
                  .domains = {*domain},
                  .admins = {velk_text::lower_text(velk_text::trim_space(email))}};
    for (const auto& place : places) {
        if (!place.team) continue;
        auto at = draft_address(place, address_of);
        if (!at) continue;
        // Addresses that differ only in ASCII case count as one, and the first place keeps its
        // name and kind.
        const bool known = std::ranges::any_of(
            file.sources, [&](const Named& named) { return base::ascii_lower(named.at) == base::ascii_lower(*at); });
        if (!known) file.sources.push_back(Named{.kind = place.kind, .name = place.name, .at = std::move(*at)});
    }
    file.models.allowed = {"velk"};
    file.models.never_leaves.assign(std::begin(draft_never_leaves), std::end(draft_never_leaves));
    return file;
}

}  // namespace korvex::discover::team
