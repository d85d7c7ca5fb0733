#pragma once
// The drives view: this computer (the home folder), each of the person's
// volumes and every disk the catalogue still holds files of, with file
// counts; what one drive holds by kind, its fullest top folders and newest
// files. Nearby shares and connecting to one wait for the local network
// module: until it is wired they answer none and "not available in this
// build yet".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/lan/nearby.hpp"
#include "korvex/places.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::drives {

using base::sqlite::Connection;

struct Drive {
    std::string name;
    std::string path;
    std::string kind;  // "mac", "external", "network"
    bool here = false;
    std::int64_t files = 0;
    bool operator==(const Drive&) const = default;
    nlohmann::ordered_json to_json() const;
};

// The volume root a path lies under: a volumes folder joined with the next
// component; none for a path on no volume. Whole components: "<root>/Back"
// is no root of "<root>/Backup/a".
std::optional<std::string> volume_root(std::string_view path, const std::vector<std::filesystem::path>& roots);

// Catalogued files of every device, or of `device` alone, by volume root
// ("" for none); archive members count at their archive.
base::Result<std::map<std::string, std::int64_t>> counts_of(Connection& connection,
                                                            const std::vector<std::filesystem::path>& roots,
                                                            const std::optional<std::string>& device = std::nullopt);

// This computer first, then the mounted volumes and the disks known only
// from the counts, in byte order of their paths.
std::vector<Drive> drives_from(const std::string& home, const std::vector<std::pair<std::string, bool>>& volumes,
                               const std::map<std::string, std::int64_t>& counts);

// {"kinds", "folders", "latest"} of this device's files on one drive; for
// this computer `drive_path` is the home folder.
base::Result<nlohmann::ordered_json> contents_of(Connection& connection, const std::string& drive_path, bool mac,
                                                 const std::vector<std::filesystem::path>& roots);

inline constexpr std::chrono::seconds shares_browse{2};
inline constexpr std::string_view not_a_server = "not a server address";

struct Services {
    std::function<base::Result<Connection>()> open_korvex_db_ro;
    korvex::places::Volumes volumes{};
    std::function<std::string()> home;
    korvex::lan::Opener opener{};  // what mounts a typed share address
};

// Installs drives, drive_contents, shares_nearby (the file servers announced
// nearby, browsed for two seconds) and connect_share (a typed address,
// normalised, handed to the opener; answers the address opened).
base::Result<void> register_drives_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::drives
