#pragma once
// The team file applied on this machine, without the network: whether a
// place is one the team keeps out, its never-read entries as local paths
// (a share the team names is kept out where it is mounted), the places it
// names merged into those found here, and a first team file drafted from
// what this machine reaches, for an administrator to publish. Pure apart
// from the lookup handed to `draft`.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/discover/source.hpp"
#include "korvex/discover/team_file.hpp"
#include "korvex/scanner/shares.hpp"

namespace korvex::discover::team {

using scanner::shares::MountedShare;

// The kinds a drafted file keeps from outside models.
inline constexpr std::string_view draft_never_leaves[] = {"contract", "id_card", "passport", "payslip",
                                                          "bank_statement"};

// `at` (trailing "/" dropped, lower-cased) is a never-read entry or lies
// below one; an entry "/" covers every absolute path.
bool never_read(const TeamFile& file, std::string_view at);

// The entries as local paths: absolute paths as written, and for a share
// address each mount of that share or of a place inside it (the address
// above a mounted share covers the mount; an entry inside a mounted share
// becomes the mount point joined with the rest). Sorted, without repeats.
std::vector<std::filesystem::path> never_read_places(const TeamFile& file, const std::vector<MountedShare>& mounts);

// For a person of one of the file's domains: the places found here without
// the never-read ones, those on a team host marked as the team's, and each
// place the file names for this person either renamed in place (matched by
// address or mount point) or added. Unranked. Anyone else's places come back
// unchanged.
std::vector<Source> merged_with_mounts(std::vector<Source> places, const TeamFile& file, std::string_view email,
                                       const std::vector<MountedShare>& mounts);

// The share address mounted at a mount point, if known.
using AddressOfMount = std::function<std::optional<std::string>(std::string_view mount_point)>;

// A starting team file from the team's places found here: servers, code,
// networks, wikis, tickets and databases as they are; shares by address
// (a mounted one through `address_of`, left out when it has none); one entry
// per address. None when the address has no domain.
std::optional<TeamFile> draft(std::string_view email, const std::vector<Source>& places,
                              const AddressOfMount& address_of);

}  // namespace korvex::discover::team
