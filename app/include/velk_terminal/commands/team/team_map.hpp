#pragma once
// Where the person's work lives as seen from this computer: discovery's
// places merged with the team file's named sources, each with how it is
// reached and how many catalogued files lie under it (team_map), and the
// maps the team's members told, for the team's admin (team_maps_all).
//
// A map also keeps the work address it was asked for, puts the team file it
// found in force, and tells the account service which of the team's own
// sources this computer reaches (never the person's other places). The file
// in force is taken out of force only on a definitive answer: off the team,
// or the domain publishing none. A failed look-up or a map without an
// address leaves it as it was, so a DNS failure never turns the question
// gate off.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "base/sqlite.hpp"
#include "korvex/discover/here.hpp"
#include "korvex/discover/team_fetch.hpp"
#include "morva/v0/response.morva.hpp"
#include "morva/v0/work.morva.hpp"
#include "velk_terminal/commands/team/in_force.hpp"
#include "velk_terminal/commands/team/work_access.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::team {

inline constexpr std::chrono::milliseconds map_browse{2000};
inline constexpr std::size_t told_sources = 200;
inline constexpr std::string_view not_admin_text = "work:not-admin";

// One row of this computer's map.
struct Mapped {
    korvex::discover::Source source;
    std::optional<std::uint64_t> files;  // none: not a path here, or no count

    // The source's keys in order ("kind", "name", "at", "how", "team",
    // "seen"), then "files" (null when none).
    nlohmann::ordered_json to_json() const;
};

// The address trimmed, kept only when it has a mail domain (letters as
// typed); no team file in hand; nearby shares browsed for two seconds.
korvex::discover::Options options(const std::optional<std::string>& email);

// Sources whose place is a path inside one of the never-read places are
// dropped; addresses always stay.
std::vector<korvex::discover::Source> without_never_read(std::vector<korvex::discover::Source> sources,
                                                         std::span<const std::filesystem::path> never_read);

// Counts the files at or under a place; none when it cannot.
using FileCounter = std::function<std::optional<std::uint64_t>(base::sqlite::Connection&, std::string_view place)>;
// discover::read_under, a failure counted as none.
std::optional<std::uint64_t> files_under(base::sqlite::Connection& engine, std::string_view place);

// One row per source, in order; without a connection every count is none.
std::vector<Mapped> mapped(const std::vector<korvex::discover::Source>& sources, base::sqlite::Connection* engine,
                           const FileCounter& count);

// What the team is told: the first 200 team rows, a row without a count as -1.
std::vector<morva::proto::v0::TeamSource> team_sources(const std::vector<Mapped>& rows);

// Tells the team its sources in the background (one ReportTeamMap, a fresh
// id) and returns at once. No team rows or no link: nothing is sent. A
// failure is logged at debug and not retried.
void tell_team_map(base::TaskPool& runtime, const HeldLink& held, const std::vector<Mapped>& rows);

// The team's sources this computer does not reach yet: team rows not "ready".
std::uint64_t unread_of(const std::vector<Mapped>& rows);
// The count of the last map built in this process; 0 before the first.
std::uint64_t team_unread();

struct MapServices {
    Team* team = nullptr;
    // What discovery reads of this computer.
    std::function<korvex::discover::Machine()> machine;
    // The team file for an address, and whether its domain publishes none.
    std::function<korvex::discover::team::LookedUp(std::string_view email)> look_up;
    std::function<std::optional<DriveAccess>()> drive_access;
    std::function<std::filesystem::path()> korvex_db_path;
    std::function<base::Result<base::sqlite::Connection>()> open_korvex_db_ro;
    std::function<std::vector<std::filesystem::path>()> never_read_places;
    FileCounter count = files_under;
    HeldLink held;
    base::TaskPool* runtime = nullptr;  // where reports run

    // This computer, this process's team, keychain and engine database.
    static MapServices of_this_process(HeldLink held, base::TaskPool& runtime);
};

class TeamMap {
public:
    explicit TeamMap(MapServices services) : services_(std::move(services)) {}

    // The map for an address (or none), built on a blocking pool of its own;
    // its rows are told and counted before they are answered.
    std::expected<std::vector<Mapped>, std::string> map(const std::optional<std::string>& email);

private:
    std::vector<Mapped> build(const korvex::discover::Options& options);
    // The file found goes in force; none only on a definitive answer.
    void decide_in_force(const korvex::discover::Options& options, const korvex::discover::Found& found,
                         bool none_published);

    MapServices services_;
    base::BlockingPool pool_{2};
};

// One {"email", "device", "at_ms", "sources": [{"kind", "name", "how",
// "files"}]} per member map, in the order received; an answer of another
// kind is "work:failed".
std::expected<nlohmann::ordered_json, std::string> member_maps(const morva::proto::v0::Response::Kind& answer);

// The admin's listing through the account link: member_maps, or
// "work:not-signed-in", "work:not-admin" (FORBIDDEN) or "work:failed".
std::expected<nlohmann::ordered_json, std::string> team_maps_all(const HeldLink& held);

// team_map ({"email"} optional) and team_maps_all.
base::Result<void> register_team_map_commands(router::Router& router, std::shared_ptr<TeamMap> map, HeldLink held);

}  // namespace velk_terminal::commands::team
