/*
 * Joins the team features to the rest of the application: the team file, the mirror of the team's
 * drives, work sign-in, people and the team map. Two functions return threads that keep the team
 * file and the drives fresh until they are asked to stop, and team_area registers the commands on
 * the router. Much is passed as callbacks instead of values, so that the chat link, the drive
 * access or a path is looked up at the time of use. The commands and the refresh thread take the
 * drive mirror as a shared pointer.
 */
#include "velk_terminal/startup/team_wiring.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "korvex/db/database.hpp"
#include "korvex/discover/team_fetch.hpp"
#include "velk_terminal/commands/files/data_sources.hpp"
#include "velk_terminal/commands/team/in_force.hpp"
#include "velk_terminal/commands/team/members.hpp"
#include "velk_terminal/commands/team/team_file.hpp"
#include "velk_terminal/commands/team/team_map.hpp"
#include "velk_terminal/commands/team/work_access.hpp"
#include "velk_terminal/commands/team/work_sign_in.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/startup/command_areas.hpp"
#include "velk_terminal/startup/mail_wiring.hpp"
#include "velk_terminal/startup/process.hpp"
#include "velk_terminal/velk_chat/account_link/hosts.hpp"
#include "velk_terminal/velk_chat/account_link/session.hpp"

namespace velk_terminal::startup {

void log_team_in_force() {
    // Having no team file in force is an ordinary state and logs nothing.
    if (const auto team = commands::team::Team::here().in_force())
        base::log::info(log_target, "{}'s team file is in force", team->name);
}

std::jthread keep_team_file_fresh() {
    // The email is looked up in the session store whenever the callback is called, so a sign-in
    // after the start is noticed; without drive access it is nullopt. Destroying the returned
    // jthread requests a stop and then waits for the loop to end.
    return std::jthread([](std::stop_token stop) {
        commands::team::keep_team_file_fresh(
            commands::team::Team::here(),
            {.fetch = [](std::string_view email) { return korvex::discover::team::fetch(email); },
             .drive_access_email =
                 []() -> std::optional<std::string> {
                     const auto access = commands::team::drive_access(velk_chat::account_link::session::store());
                     return access ? std::optional(access->email) : std::nullopt;
                 }},
            stop);
    });
}

std::shared_ptr<commands::team::DriveMirror> drive_mirror(std::shared_ptr<AppState> state,
                                                          std::shared_ptr<commands::velk_chat::Holder> chat) {
    // The callbacks hold their own shares of state and chat, so these live as long as the
    // callbacks do. store and team are plain pointers, so the objects behind them have to outlive
    // the mirror.
    return std::make_shared<commands::team::DriveMirror>(commands::team::MirrorServices{
        .access = {.store = &velk_chat::account_link::session::store(),
                   .team = &commands::team::Team::here(),
                   .registrations = commands::team::Registrations::of_this_process(),
                   .held = [chat] { return chat->held(); }},
        .korvex_db_path = [] { return korvex::db::get_db_path(); },
        .add_root = [state](const std::filesystem::path& root) {
            return commands::files::add_root(*state, commands::files::scanner_config_path(), root);
        }});
}

std::jthread keep_team_drives_fresh(std::shared_ptr<commands::team::DriveMirror> drives) {
    return std::jthread(
        [drives = std::move(drives)](std::stop_token stop) { drives->keep_team_drives_fresh(base::system_clock(), stop); });
}

base::Result<void> team_area(router::Router& routes, const CommandContext& c) {
    auto& team = commands::team::Team::here();
    // Registration stops at the first failure and returns it; nothing here takes back the commands
    // registered before that.
    if (auto installed = commands::team::register_receipt_commands(routes, team); !installed) return installed;
    if (auto installed = commands::team::register_drive_mirror_commands(routes, c.drives); !installed) return installed;
    // tasks points at the runtime in the command context, so the runtime has to outlive the
    // registered handlers; run declares it before the router, which gives that order.
    if (auto installed = commands::team::register_work_sign_in_commands(
            routes, {.finish = {.holder = c.chat,
                                .team = &team,
                                .fetch = [](std::string_view email) { return korvex::discover::team::fetch(email); },
                                .machine_name = [] { return velk_chat::account_link::hosts::this_machine(); },
                                // Brings the live link up on the session just kept.
                                .after_sign_in = [chat = c.chat] { (void)chat->held(); },
                                .tasks = &c.runtime},
                     .registrations = commands::team::Registrations::of_this_process(),
                     .open_db = [] { return db::open_app_db(); },
                     .add_work_mailbox = [mail = mail_services(c)] { return commands::mail::add_work_mailbox(mail); }});
        !installed)
        return installed;
    // Asks the holder at each use, so commands registered at the start also see a link that comes
    // up after a later sign-in.
    const commands::team::HeldLink held = [chat = c.chat] { return chat->held(); };
    if (auto installed = commands::team::register_people_commands(
            routes, {.held = held, .now_ms = [] { return commands::velk_chat::settings::now_ms(); }});
        !installed)
        return installed;
    if (auto installed = commands::team::register_team_map_commands(
            routes,
            std::make_shared<commands::team::TeamMap>(commands::team::MapServices::of_this_process(held, c.runtime)),
            held);
        !installed)
        return installed;
    return commands::team::register_team_file_commands(routes, team, commands::team::DraftServices::of_this_process());
}

}  // namespace velk_terminal::startup
