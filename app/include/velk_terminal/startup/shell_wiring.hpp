#pragma once
// The shell: a desktop window or the served page, the answer to later starts
// on this data folder, a clean stop on SIGINT and SIGTERM, the main window
// and its events, the calls and menus it hands on, and its own commands.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "platform/desktop_shell.hpp"
#include "velk_terminal/core/app_state.hpp"
#include "velk_terminal/startup/instance.hpp"
#include "velk_terminal/startup/platform_shell_host.hpp"
#include "velk_terminal/startup/quit_signals.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/startup/startup.hpp"

namespace velk_terminal::startup {

struct StartedShell {
    std::unique_ptr<platform::shell::Shell> shell;
    bool served = false;
    std::optional<std::uint16_t> port{};  // only when served
    std::optional<std::string> address{};  // only when served, with the run's key
};

// A desktop window, or the served mode when asked or when there is no display.
StartedShell start_shell(const Options& requested);
// Later starts on this data folder are answered by this process.
std::optional<instance::Listener> answer_later_starts(const instance::FolderClaim& folder,
                                                      platform::shell::Shell& shell, shell::PlatformShellHost& host,
                                                      const StartedShell& started);
// SIGINT and SIGTERM end the application as closing its window does (served
// mode: as a quit), so a stop from a terminal or the session is a clean one.
std::optional<quit_signals::QuitSignals> quit_on_signals(platform::shell::Shell& shell,
                                                         shell::PlatformShellHost& host);
// Calls from the application's own pages only, the shell plug-ins' first,
// then the router's.
void answer_calls(platform::shell::Shell& shell, shell::PlatformShellHost& host, router::Router& routes,
                  std::optional<std::uint16_t> served_port);
// The menu's items, the browser ones with the companion browsers' hooks.
void answer_menus(platform::shell::Shell& shell, base::TaskPool& tasks, std::shared_ptr<AppState> state);
// The database's migration as told to the interface, when one ran.
void notify_migration(platform::shell::Shell& shell);

struct Session;
// The menu, then the main window and its webview.
void open_main_window(Session& s);
// The main window's placement kept, its webview sized, its focus told, and
// its first close held until the companion browsers are gone.
void on_window_event(Session& s, platform::shell::WindowEvent& event);

struct CommandContext;
base::Result<void> shell_area(router::Router& routes, const CommandContext& c);

}  // namespace velk_terminal::startup
