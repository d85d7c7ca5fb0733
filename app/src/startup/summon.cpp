/*
 * Registers Alt+Space as a global shortcut and brings the main window forward when it is pressed.
 * register_shortcut goes through the desktop portal or an X11 grab, and a press is posted to the
 * shell, where summon raises the window and emits an event to it.
 */
#include "velk_terminal/startup/summon.hpp"

#include "base/log.hpp"

namespace velk_terminal::summon {

namespace {

constexpr std::string_view log_target = "velk_terminal::summon";

// One line per registration, whenever its outcome is known.
void report(const base::Result<void>& outcome) {
    if (outcome) {
        base::log::info(log_target, "[summon] \u2325Space brings the box");
    } else {
        base::log::warn(log_target, "[summon] \u2325Space is not Velk's (another app may hold it): {}",
                        outcome.error().message);
    }
}

}  // namespace

void summon(platform::shell::Shell& shell, const MainWindow& main_window) {
    // An empty function and a missing window both give null here; the event below is emitted in
    // either case.
    if (const auto window = main_window ? main_window() : nullptr) {
        (void)window->unminimize();
        (void)window->show();
        (void)window->set_focus();
    }
    if (auto told = shell.emit("velk-summon", nullptr, "main"); !told) {
        base::log::warn(log_target, "[summon] the window was not told: {}", told.error().message);
    }
}

std::optional<platform::GlobalShortcut> register_shortcut(platform::shell::Shell& shell, MainWindow main_window,
                                                          const std::string& display) {
    platform::GlobalShortcut::OnPress press = [&shell, main_window = std::move(main_window)] {
        shell.post([&shell, main_window] { summon(shell, main_window); });
    };
    // A named display forces the X11 grab, while an empty one leaves the choice to the session.
    const auto route = display.empty() ? platform::shortcut_route(platform::this_session())
                                       : platform::ShortcutRoute::x11_grab;
    if (route == platform::ShortcutRoute::desktop_portal) {
        // The outcome comes through report, so a returned shortcut does not by itself mean that
        // the keys are bound.
        return platform::GlobalShortcut::bind_alt_space(std::move(press), report);
    }
    auto grabbed = platform::GlobalShortcut::grab_alt_space(std::move(press), display);
    if (!grabbed) {
        report(base::failed(grabbed));
        return std::nullopt;
    }
    report({});
    return std::move(*grabbed);
}

}  // namespace velk_terminal::summon
