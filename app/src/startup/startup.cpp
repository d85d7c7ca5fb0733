/*
 * Reads the command line and brings the application up, from the claim on the data folder to the
 * shell's event loop. run builds the long-lived objects as locals, where later ones refer to
 * earlier ones, so their order is also the order of their lifetimes. It installs the handlers
 * before shell.run; the main window, the loops and the services start in on_run_event, once the
 * loop delivers an event. The Session ties the two together: run fills it, and the event handlers
 * work on it by reference.
 */
#include "velk_terminal/startup/startup.hpp"

#include <atomic>
#include <charconv>
#include <memory>
#include <optional>

#include <fmt/core.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "velk_terminal/commands/fleet_sync.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/core/identity.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_terminal/core/placement.hpp"
#include "velk_terminal/core/profile.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/startup/activity_wiring.hpp"
#include "velk_terminal/startup/command_areas.hpp"
#include "velk_terminal/startup/engine_wiring.hpp"
#include "velk_terminal/startup/fleet_wiring.hpp"
#include "velk_terminal/startup/mail_wiring.hpp"
#include "velk_terminal/startup/media_wiring.hpp"
#include "velk_terminal/startup/process.hpp"
#include "velk_terminal/startup/service_bus_wiring.hpp"
#include "velk_terminal/startup/session.hpp"
#include "velk_terminal/startup/shell_wiring.hpp"
#include "velk_terminal/startup/team_wiring.hpp"
#include "velk_terminal/startup/vault_wiring.hpp"
#include "velk_terminal/startup/velk_chat_wiring.hpp"
#include "velk_terminal/startup/summon.hpp"

namespace velk_terminal::startup {

namespace {

// The setup step, on the shell's first event; an exit winds down and ends the process.
void on_run_event(Session& s, platform::shell::RunEvent event) {
    // Any event other than exit goes on to the setup below, so exit_now has to end the process
    // here.
    if (event == platform::shell::RunEvent::exit) {
        wind_down(s.core);
        exit_now(0);
    }
    // The keeper comes before the window, because on_window_event dereferences it when the main
    // window moves or is resized.
    s.running.keeper.emplace();
    if (!s.served)
        s.running.summon = summon::register_shortcut(s.shell, [&host = s.host] { return host.main_window(); });
    notify_migration(s.shell);
    watch_lock_signals(s);
    s.running.bridges = start_bridges(s.shell, s.core);
    if (!s.served) open_main_window(s);
    // The receiver is moved out of the session, so this step can be done only once.
    s.running.nudges = start_nudge_thread(s.shell, s.host, std::move(*s.nudges));
    start_services(s);
    s.running.mail_loop = start_mail_loop(s.mail, s.core.state);
    s.running.drive_loop = keep_team_drives_fresh(s.drives);
    s.running.activity_loop.emplace(activity_services(s.chat), base::system_clock());
    s.running.peer_network = start_peer_network(s.shell, s.core);
    s.running.fleet_resume = commands::fleet_sync::resume_at_start(s.fleet);
    tell_where_to_go(s.address);
}

}  // namespace

std::expected<Options, std::string> parse_arguments(std::span<const std::string_view> arguments) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--serve") {
            options.served = true;
        } else if (argument == "--port" && i + 1 < arguments.size()) {
            // Taking the value with ++i keeps the loop from reading it as an argument. A --port at
            // the very end has no value and is reported as an unknown argument.
            const std::string_view text = arguments[++i];
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), options.port);
            // from_chars stops at the first character that does not fit, so 80a parses as 80 with
            // end at the a; comparing end with the end of the text turns that down. Empty text and
            // numbers too large for the port's type come back as an error.
            if (error != std::errc{} || end != text.data() + text.size()) {
                return std::unexpected(fmt::format("not a port number: {}", text));
            }
            options.served = true;
        } else {
            return std::unexpected(fmt::format("unknown argument: {}", argument));
        }
    }
    return options;
}

int run(const Options& requested) {
    prepare_process();
    refuse_remote_model_server();
    std::optional<instance::FolderClaim> folder = claim_data_folder();
    // Without the claim this start ends before the databases are opened, and with exit code 0.
    if (!folder) return 0;
    open_databases();
    const std::jthread model_adoption = prepare_engine();
    Core core = start_core();
    const StartedShell started = start_shell(requested);
    platform::shell::Shell& shell = *started.shell;
    shell::PlatformShellHost host(shell);
    auto later_starts = answer_later_starts(*folder, shell, host, started);
    // The new instance must find the data folder free, and this one winds
    // down as at a quit.
    host.set_before_relaunch([&] {
        // The order matters: work stops first, then the listener made from the folder claim goes,
        // and the claim is released last. Releasing it earlier would let the new instance in while
        // this one is still winding down.
        wind_down(core);
        later_starts.reset();
        folder.reset();
    });
    const auto stop_signals = quit_on_signals(shell, host);
    base::Runtime runtime;
    router::Router routes(runtime, host);
    platform::SecretStore& secrets = db::keychain();
    profile::keystore::Keychain profile_keys(secrets);
    profile::Profiles profiles(db::get_db_path(), profile_keys);
    identity::SystemIdentity system_identity(db::get_db_path(), secrets, identity::this_machine_name());
    // Shared between on_window_event, which writes it on focus changes, and the landing services
    // made just below.
    const auto main_focused = std::make_shared<std::atomic<bool>>(false);
    auto landing =
        std::make_shared<const velk_chat::devices_chat::landing::Services>(landing_services(shell, core.state, main_focused));
    const auto chat = chat_holder(shell, landing);
    const auto mail_receiving = mail_receiver();
    const auto drives = drive_mirror(core.state, chat);
    const auto fleet = fleet_starter(core, shell, secrets);
    register_commands(routes, {core, shell, host, profiles, system_identity, secrets, runtime, chat, mail_receiving,
                               drives, fleet, started.served, landing});
    install_media_schemes(shell, runtime);
    answer_calls(shell, host, routes, started.port);

    auto [nudge_sender, nudge_receiver] = base::unbounded_channel<service_bus::Nudge>();
    auto nudge_slot =
        std::make_shared<service_bus::NudgeSlot>(std::make_shared<base::Sender<service_bus::Nudge>>(nudge_sender));
    // The handlers below capture the session by reference, so it has to live until shell.run
    // returns.
    Session session{.shell = shell,
                    .host = host,
                    .core = core,
                    .served = started.served,
                    .address = started.address,
                    .placement = utils::placement_file(paths::data_root()),
                    .bus_state = {.app = core.state, .vault = core.vault, .nudges = std::move(nudge_slot)},
                    .nudges = std::move(nudge_receiver),
                    .mail = mail_receiving,
                    .drives = drives,
                    .chat = chat,
                    .fleet = fleet,
                    .main_focused = main_focused};
    shell.set_window_event_handler(
        [&session](platform::shell::WindowEvent& event) { on_window_event(session, event); });
    answer_menus(shell, runtime, core.state);
    return shell.run([&session](platform::shell::RunEvent event) { on_run_event(session, event); });
}

}  // namespace velk_terminal::startup
