#pragma once
// Where a person's work lives, found on this computer: every probe in a
// fixed order (cloud-drive folders, shares, SSH and code servers, DNS
// networks, the mail provider), the organisation's team file merged in when
// it names the person's domain, ranked. Discovery never fails as a whole: a
// probe's trouble only makes its part shorter. Blocking (programs, DNS, the
// share browse); callers use the blocking pool.
//
// Beside it, the folders that are workplaces (team-drive copies, cloud-drive
// folders, mounted shares) and the workplace a path lies in, for showing
// paths, and how many catalogued files lie in a place.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/discover/network.hpp"
#include "korvex/discover/source.hpp"
#include "korvex/discover/team_fetch.hpp"
#include "korvex/discover/team_file.hpp"
#include "korvex/places.hpp"

namespace korvex::discover {

struct Options {
    std::optional<std::string> email;          // the person's work address
    std::optional<team::TeamFile> team_file;   // one already in hand; else fetched for the email
    std::optional<std::chrono::milliseconds> browse;  // browse nearby shares this long; none: no browsing
};

// What discovery reads of this computer; tests point it at fixtures.
struct Machine {
    std::filesystem::path home;  // empty: the folder probes find nothing
    places::Volumes volumes;
    network::Sources networks;
    team::ResolverOptions resolver;  // for the mail exchangers
    std::function<std::optional<team::TeamFile>(std::string_view email)> fetch_team_file;
    static Machine this_one();
};

struct Found {
    std::vector<Source> places;
    std::optional<team::TeamFile> team_file;  // the one merged in
};

Found here_with_team(const Options& options, const Machine& machine = Machine::this_one());
std::vector<Source> here(const Options& options, const Machine& machine = Machine::this_one());

// (folder, place name) pairs in order: each team-drive copy (a folder inside
// an account folder of `team_drives`, not hidden), the cloud-drive folders
// (their name before " · "), the mounted shares.
using PlaceList = std::vector<std::pair<std::filesystem::path, std::string>>;
PlaceList places_here(const std::filesystem::path& home, const std::filesystem::path& team_drives,
                      const places::Volumes& volumes = places::Volumes());

// The deepest place holding `path` (the later on a tie), then " · " and the
// rest of the path when there is one.
std::optional<std::string> team_place(const std::filesystem::path& path, const PlaceList& places);

// Rows of the engine database's files table at or below an absolute
// folder (trailing "/" ignored), of every device the devices table holds and
// every status; none for an empty or relative folder. Ranges of the
// (device, uri) key, each row's path checked to be its address: no scan of
// the table.
base::Result<std::optional<std::uint64_t>> read_under(base::sqlite::Connection& engine, std::string_view folder);

}  // namespace korvex::discover
