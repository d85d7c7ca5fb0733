#pragma once
// The shell's own commands a page may call ("plugin:<part>|<command>"): which
// ones the application's pages are granted (a fixed table, from the main
// window's webviews only), and the ones this shell carries out. A command
// outside the grant is refused; one granted but not carried out here answers
// that plainly.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/updater/updater.hpp"

namespace velk_terminal::shell_plugins {

inline constexpr std::string_view prefix = "plugin:";

bool is_shell_command(std::string_view command);
// Granted to the webviews of the window "main" ("main" and "layer").
bool granted(std::string_view command, std::string_view webview_label);

struct Context {
    platform::shell::Shell& shell;
    std::function<std::shared_ptr<platform::shell::Window>()> main_window;
    std::string version;
    // Answers "updater|check" and "updater|download_and_install"; none: not available.
    std::shared_ptr<updater::Service> updates{};
};

// Answers shell commands and passes every other call on to `next`; put
// behind the origin guard, so only the app's own pages get here.
router::CallHandler handle_shell_commands(Context context, router::CallHandler next);

}  // namespace velk_terminal::shell_plugins
