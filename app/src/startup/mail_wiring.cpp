/*
 * Builds the mail receiver, starts the loop that runs it in the background and registers the mail
 * commands. The commands take their receiver from the command context, not from mail_receiver.
 */
#include "velk_terminal/startup/mail_wiring.hpp"

#include "base/clock.hpp"
#include "velk_terminal/commands/files/data_sources.hpp"
#include "velk_terminal/commands/team/work_access.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/mail/reading.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_terminal/startup/command_areas.hpp"
#include "velk_terminal/startup/helper_programs.hpp"
#include "velk_terminal/startup/process.hpp"
#include "velk_terminal/velk_chat/account_link/session.hpp"

namespace velk_terminal::startup {

// Database and mail folder go in as functions, so they are looked up when the receiver calls them,
// not here. fatal ends the process, so *reader is reached only with a value.
std::shared_ptr<mail::receive::Receiver> mail_receiver() {
    const auto reader = reader_program();
    if (!reader) fatal("the application could not be built: the file reader program korvex-reader is not installed");
    return std::make_shared<mail::receive::Receiver>(
        mail::receive::Services{.open_db = [] { return db::open_app_db(); },
                                .mail_dir = [] { return paths::mail_dir(); },
                                .store = &velk_chat::account_link::session::store(),
                                .work = commands::team::mail_work_access,
                                .reader = std::make_shared<mail::reading::ReaderProcess>(*reader),
                                .reach = {}});
}

// The callback shares ownership of the state, which therefore lives at least as long as the loop
// needs it. Dropping the returned thread joins it, so the caller has to keep it.
std::jthread start_mail_loop(std::shared_ptr<mail::receive::Receiver> mail, std::shared_ptr<AppState> state) {
    return mail::receive::receive_now_and_then(
        std::move(mail),
        [state = std::move(state)](const std::filesystem::path& mail_dir) {
            return commands::files::add_root(*state, commands::files::scanner_config_path(), mail_dir);
        },
        base::system_clock());
}

// Holds a bare pointer to the task pool, which must outlive the commands registered with these
// services.
commands::mail::Services mail_services(const CommandContext& c) {
    return {.receiver = c.mail, .now_ms = [] { return commands::velk_chat::settings::now_ms(); }, .tasks = &c.runtime};
}

base::Result<void> mail_area(router::Router& routes, const CommandContext& c) {
    return commands::mail::register_mail_commands(routes, mail_services(c));
}

}  // namespace velk_terminal::startup
