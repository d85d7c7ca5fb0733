/*
 * Fetches the team file again at intervals and serves two commands: one shows the file in force,
 * the other drafts a new one. The refresh loop picks an address, fetches by it and hands a found
 * file to Team::set_in_force; a draft is returned as text and is not put in force.
 */
#include "velk_terminal/commands/team/team_file.hpp"

#include "base/log.hpp"
#include "korvex/discover/here.hpp"
#include "korvex/discover/team_places.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::team {

namespace discover = korvex::discover;

// Off the team there is no address, so no fetch. A work address that domain_of refuses counts as
// absent, and the drive's address is used instead.
std::optional<std::string> email_for_refresh(bool off_team, const std::optional<std::string>& work_email,
                                             const std::optional<std::string>& drive_email) {
    if (off_team) return std::nullopt;
    if (work_email && discover::domain_of(*work_email)) return work_email;
    return drive_email;
}

void bring_team_file_into_force(Team& team, const FetchTeamFile& fetch, std::string_view email) {
    auto file = fetch(email);
    // Finding nothing clears nothing: the file already in force stays, as an empty result does not
    // say why.
    if (!file) return;
    base::log::info(log_target, "[team] {}'s team file is in force", file->name);
    team.set_in_force(std::move(file));
}

// sleep_for returning false ends the loop, whether in the first wait or between rounds. The flag
// and the addresses are read anew each round, so leaving the team takes effect at the next one.
void keep_team_file_fresh(Team& team, const RefreshServices& services, std::stop_token stop) {
    if (!services.clock->sleep_for(first_refresh_after, stop)) return;
    do {
        const auto email = email_for_refresh(team.kept_flag(off_key).value_or(false), team.kept_text(work_email_key),
                                             services.drive_access_email());
        if (email) bring_team_file_into_force(team, services.fetch, *email);
    } while (services.clock->sleep_for(refresh_every, stop));
}

// Here sources is a count, not the list, and an empty allowed list is shown as velk.
nlohmann::ordered_json file_state(const TeamFile& file) {
    const auto& allowed = file.models.allowed;
    return nlohmann::ordered_json{
        {"name", file.name},
        {"domains", file.domains},
        {"admins", file.admins},
        {"sources", file.sources.size()},
        {"never_read", file.never_read},
        {"models_allowed", allowed.empty() ? std::vector<std::string>{"velk"} : allowed},
        {"never_leaves", file.models.never_leaves},
        {"unknown_kinds", discover::team::unknown_never_leaves(file)}};
}

DraftServices DraftServices::of_this_process() {
    return DraftServices{.places_here =
                             [](std::string_view email) {
                                 return discover::here({.email = std::string(email), .team_file = {}, .browse = draft_browse});
                             },
                         .mounted_shares = [] { return korvex::scanner::shares::mounted_addresses(); }};
}

base::Result<void> register_team_file_commands(router::Router& router, Team& team, DraftServices services) {
    if (auto installed = router.handle("team_file_state",
                                       [&team](const router::Args&) -> router::Answer {
                                           const auto file = team.in_force();
                                           if (!file) return nullptr;
                                           return file_state(*file);
                                       });
        !installed) {
        return installed;
    }
    return router.handle("team_draft_file", [services = std::move(services)](const router::Args& args) -> router::Answer {
        router::ArgReader read(args);
        const auto given = read.required<std::string>("email");
        if (read.failed()) return read.error();
        const std::string email = velk_text::lower_text(velk_text::trim_space(given));
        const auto places = services.places_here(email);
        const auto mounts = services.mounted_shares();
        // The lookup turns a mount point into its share address by exact match; a point with no
        // such mount gives nullopt.
        const auto file = discover::team::draft(email, places, [&](std::string_view point) -> std::optional<std::string> {
            for (const auto& mount : mounts)
                if (mount.mount_point == point) return mount.address;
            return std::nullopt;
        });
        if (!file) return std::unexpected(std::string("work:no-provider"));
        return discover::team::pretty(*file);
    });
}

}  // namespace velk_terminal::commands::team
