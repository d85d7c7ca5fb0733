#pragma once
// What the commands need of the desktop shell (or its served mode), kept
// behind one small interface so that the router and the commands run without
// a display.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velk_terminal::shell {

// Where rebuilding the menu stopped, each with its own text for the page.
enum class MenuStep { parse_translations, build_menu, set_menu };

struct MenuFailure {
    MenuStep step;
    std::string cause;
};

class ShellHost {
public:
    virtual ~ShellHost() = default;

    // Runs `task` on the GUI thread: at once when called there, else queued.
    virtual void run_on_main_thread(std::move_only_function<void()> task) = 0;

    virtual bool has_window(std::string_view label) = 0;
    // Show, then focus; failures are ignored and nothing is waited for.
    virtual void show_and_focus_window(std::string_view label) = 0;
    // The child webview of that label in the webview manager, if there is one.
    virtual void show_and_focus_webview(std::string_view label) = 0;

    // Reads the interface's dictionary (its "menu" section), builds the menu
    // from it and sets it as the application's menu. A failure leaves the
    // menu that was there.
    virtual std::expected<void, MenuFailure> rebuild_menu(std::string_view translations_json) = 0;

    // Starts a fresh instance with this one's arguments and ends this one, so
    // it returns only with the error when the new instance did not start.
    virtual base::Error relaunch() = 0;
};

}  // namespace velk_terminal::shell
