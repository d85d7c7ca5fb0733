/*
 * Connects the platform shell to the application: it starts the desktop or served shell, installs
 * the handlers for calls, menus, signals and later starts, and opens and tends the main window.
 * start_shell has to run first, as the other functions work on the shell it returns. The window
 * handle passes through the host: open_main_window stores it there, and handlers look it up when
 * they need it, since they can be installed before it exists. The first close request is held back
 * so that the companion browsers can be closed on a thread of their own.
 */
#include "velk_terminal/startup/shell_wiring.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "platform/interface_assets.hpp"
#include "platform/served.hpp"
#include "velk_terminal/commands/shell.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/core/ipc.hpp"
#include "velk_terminal/startup/menu.hpp"
#include "velk_terminal/core/origin_guard.hpp"
#include "velk_terminal/core/placement.hpp"
#include "velk_terminal/startup/shell_plugins.hpp"
#include "velk_terminal/startup/command_areas.hpp"
#include "velk_terminal/startup/process.hpp"
#include "velk_terminal/startup/session.hpp"
#include "velk_terminal/updater/updater.hpp"
#include "velk_terminal/web_tab/manager.hpp"

namespace velk_terminal::startup {

namespace {

// The first close waits for the companion browsers to go; the close the path
// then asks for passes.
void close_after_browsers(Session& s, platform::shell::WindowEvent& event,
                          std::shared_ptr<platform::shell::Window> window) {
    // exchange returns the old value: the first close finds false, sets the flag and is held back.
    // The close() at the end of the thread leads here again, finds true and goes through.
    if (s.closing.exchange(true)) return;
    event.prevent_close = true;
    // The browsers are closed on a thread so that the event handler can return at once. The thread
    // has its own handles to the window and the browsers and does not touch the session. If
    // closing them fails, that is logged and the window still closes.
    s.running.close_path = std::jthread([window = std::move(window), browsers = s.core.browsers] {
        base::log::info(log_target, "Window closing, shutting down all browsers...");
        if (auto closed = browsers->close_all(); !closed) {
            base::log::error(log_target, "Error closing browsers on exit: {}", closed.error().text());
        }
        base::log::info(log_target, "Browser cleanup complete, closing window");
        (void)window->close();
    });
}

// Three seconds in, the window and its webview are brought forward once
// more, after the interface had time to paint.
std::jthread show_again_later(shell::PlatformShellHost& host, std::shared_ptr<platform::shell::Webview> webview) {
    return std::jthread([&host, webview = std::move(webview)](std::stop_token stop) {
        std::mutex idle;
        std::condition_variable_any wake;
        std::unique_lock lock(idle);
        // The predicate is never true and nothing notifies, so the wait ends after three seconds
        // or on a stop request, and returns false in both cases. The stop check below tells them
        // apart; without it, destroying the jthread early would still bring the window forward.
        if (wake.wait_for(lock, stop, std::chrono::seconds(3), [] { return false; })) return;
        if (stop.stop_requested()) return;
        host.show_and_focus_window("main");
        (void)webview->show();
        (void)webview->set_focus();
    });
}

}  // namespace

StartedShell start_shell(const Options& requested) {
    // The served shell is used when it is asked for, and also when neither variable gives a
    // display: a plain start on a machine without one is served at requested.port.
    const bool has_display = set_text("DISPLAY") || set_text("WAYLAND_DISPLAY");
    if (!requested.served && has_display) {
        auto started =
            platform::shell::start_desktop_shell(platform::interface_assets(), web_tab::manager::trust_for_tests());
        if (!started) fatal("the application could not be built: " + started.error().message);
        return {.shell = std::move(*started)};
    }
    auto started =
        platform::shell::ServedShell::start({.port = requested.port, .assets = platform::interface_assets()});
    if (!started) fatal("the application could not be built: " + started.error().message);
    // Port and address are read before the return, because its initialisers run from left to right
    // and the first one moves the shell out of started.
    const auto port = (*started)->port();
    // The key appears only in the address the person opens, printed once the
    // application has started, and in the answer to a later start of the
    // same user on this data folder.
    std::string address = (*started)->address();
    return {.shell = std::move(*started), .served = true, .port = port, .address = std::move(address)};
}

std::optional<instance::Listener> answer_later_starts(const instance::FolderClaim& folder,
                                                      platform::shell::Shell& shell, shell::PlatformShellHost& host,
                                                      const StartedShell& started) {
    // The window is asked for through a lambda, since it is not open yet when run calls this. The
    // listener refers to the shell and the host, so it has to be destroyed before them.
    auto listening =
        folder.listen(instance::answer_with(shell, [&host] { return host.main_window(); }, started.address));
    if (listening) return std::move(*listening);
    base::log::error(log_target, "later starts will not find this one: {}", listening.error().message);
    return std::nullopt;
}

std::optional<quit_signals::QuitSignals> quit_on_signals(platform::shell::Shell& shell,
                                                         shell::PlatformShellHost& host) {
    auto installed = quit_signals::QuitSignals::install([&shell, &host](int number) {
        base::log::info(log_target, "signal {}: quitting", number);
        // With a window, the signal takes the same way as a close request, so the browsers are
        // shut down first. Without one, as in the served shell, there is nothing to close and the
        // shell quits directly.
        shell.post([&shell, &host] {
            if (const auto window = host.main_window()) {
                (void)window->close();
            } else {
                shell.quit(0);
            }
        });
    });
    if (installed) return std::move(*installed);
    base::log::warn(log_target, "a stop from the terminal will not be a clean one: {}", installed.error().message);
    return std::nullopt;
}

void answer_calls(platform::shell::Shell& shell, shell::PlatformShellHost& host, router::Router& routes,
                  std::optional<std::uint16_t> served_port) {
    const ipc_guard::OriginGuard guard({.served_port = served_port});
    shell_plugins::Context plugin_context{shell, [&host] { return host.main_window(); }, VELK_TERMINAL_VERSION,
                                          std::make_shared<updater::Service>(updater::settings_for_this_build())};
    // A call passes the layers from the outside in: the origin guard, then the shell commands,
    // then the application's routes. The guard has to stay outermost, or the shell commands would
    // be answered without its check.
    shell.set_call_handler(ipc::route_calls(ipc_guard::only_from_the_app(
        guard, shell_plugins::handle_shell_commands(std::move(plugin_context), routes.as_handler()))));
}

void answer_menus(platform::shell::Shell& shell, base::TaskPool& tasks, std::shared_ptr<AppState> state) {
    shell.set_menu_handler([&shell, hooks = menu::browser_hooks(tasks, std::move(state))](const std::string& item) {
        menu::handle_menu_event(shell, item, hooks);
    });
}

void notify_migration(platform::shell::Shell& shell) {
    const auto report = db::last_migration_report();
    // Nothing is sent only when there is no report, or when no step was applied and the version
    // did not move: from 4 to 5 with an empty applied list is still reported.
    if (!report || (report->applied.empty() && report->from_version == report->to_version)) return;
    nlohmann::ordered_json payload;
    payload["from_version"] = report->from_version;
    payload["to_version"] = report->to_version;
    payload["applied"] = report->applied;
    (void)shell.emit("db-migration", payload);
}

void open_main_window(Session& s) {
    // The menu first, so the window is made with its menu bar in place.
    if (auto menu = s.host.rebuild_menu(menu::builtin_menu_texts); !menu) {
        fatal("the application's setup failed: " + menu.error().cause);
    }
    const auto opening = utils::opening_placement(utils::read_placed(s.placement), s.shell.monitors());
    auto window = s.shell.create_window({.label = "main",
                                         .title = "",
                                         .width = opening.inner.width,
                                         .height = opening.inner.height,
                                         .position = opening.position});
    if (!window) fatal("the application's setup failed: " + window.error().message);
    // From here on the host knows the window; until then on_window_event returns early, and
    // signals and later starts find no window.
    s.host.set_main_window(*window);
    auto webview = s.shell.create_webview(**window, {.label = "main",
                                                     .url = "velk://localhost/",
                                                     .bounds = {0, 0, opening.inner.width, opening.inner.height},
                                                     .application = true});
    if (!webview) fatal("the application's setup failed: " + webview.error().message);
    s.running.main_webview = *webview;
    s.running.late_show = show_again_later(s.host, *webview);
}

void on_window_event(Session& s, platform::shell::WindowEvent& event) {
    if (event.label != "main") return;
    const auto window = s.host.main_window();
    if (!window) return;
    using Kind = platform::shell::WindowEventKind;
    if (event.kind == Kind::moved || event.kind == Kind::resized) s.running.keeper->keep_placed(window, s.placement);
    if (event.kind == Kind::resized && s.running.main_webview) {
        // The size is divided by the scale to get the bounds: 2560 by 1600 at scale 2 gives 1280
        // by 800. An unknown scale counts as 1.
        const double scale = window->scale_factor().value_or(1.0);
        if (const auto size = window->inner_size()) {
            (void)s.running.main_webview->set_bounds({0, 0, size->width / scale, size->height / scale});
        }
    }
    if (event.kind == Kind::focused || event.kind == Kind::unfocused) {
        s.main_focused->store(event.kind == Kind::focused);
        (void)s.shell.emit("window-focus-changed", {{"focused", event.kind == Kind::focused}});
    }
    if (event.kind == Kind::close_requested) close_after_browsers(s, event, window);
}

base::Result<void> shell_area(router::Router& routes, const CommandContext& c) {
    return commands::shell::register_shell_commands(routes, {c.profiles, c.identity, c.host, c.core.state});
}

}  // namespace velk_terminal::startup
