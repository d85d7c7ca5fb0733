#pragma once
// Keeping the team file current: a background loop fetches the file the
// organisation publishes for the person's work domain once an hour and puts
// it in force; a failed fetch changes nothing. The interface reads the file
// in force (team_file_state) and can draft a first one from what this
// machine reaches, for an administrator to publish (team_draft_file).

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "korvex/discover/source.hpp"
#include "velk_terminal/commands/team/in_force.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::team {

inline constexpr std::chrono::seconds first_refresh_after{20};
inline constexpr std::chrono::seconds refresh_every{3600};
inline constexpr std::chrono::milliseconds draft_browse{2000};

// The file published for an address's domain, checked; none on any failure.
using FetchTeamFile = std::function<std::optional<TeamFile>(std::string_view email)>;

struct RefreshServices {
    FetchTeamFile fetch;
    // The address of the work drive access kept in the keychain, if any.
    std::function<std::optional<std::string>()> drive_access_email = [] { return std::nullopt; };
    const base::Clock* clock = &base::system_clock();
};

// None while off the team; else the kept work address when it has a domain;
// else the drive access's address.
std::optional<std::string> email_for_refresh(bool off_team, const std::optional<std::string>& work_email,
                                             const std::optional<std::string>& drive_email);

// One fetch; a file that comes back is put in force, otherwise nothing changes.
void bring_team_file_into_force(Team& team, const FetchTeamFile& fetch, std::string_view email);

// Waits 20 s, then refreshes every hour until stopped.
void keep_team_file_fresh(Team& team, const RefreshServices& services, std::stop_token stop);

// {"name", "domains", "admins", "sources" (a count), "never_read",
// "models_allowed" (["velk"] when the file names none), "never_leaves",
// "unknown_kinds"}.
nlohmann::ordered_json file_state(const TeamFile& file);

struct DraftServices {
    // The places this machine reaches for a person with this address.
    std::function<std::vector<korvex::discover::Source>(std::string_view email)> places_here;
    std::function<std::vector<korvex::scanner::shares::MountedShare>()> mounted_shares;

    // Discovery on this computer, browsing nearby shares for two seconds.
    static DraftServices of_this_process();
};

// team_file_state (the file in force, or null) and team_draft_file
// ({"email"}: the drafted file as indented JSON, or "work:no-provider").
base::Result<void> register_team_file_commands(router::Router& router, Team& team, DraftServices services);

}  // namespace velk_terminal::commands::team
