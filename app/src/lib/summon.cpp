#include "velk_terminal/summon.hpp"

#include "base/log.hpp"

namespace velk_terminal::summon {

namespace {
constexpr std::string_view log_target = "velk_terminal::summon";
}

void summon(platform::shell::Shell& shell, const MainWindow& main_window) {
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
    auto grabbed = platform::GlobalShortcut::grab_alt_space(
        [&shell, main_window = std::move(main_window)] {
            shell.post([&shell, main_window] { summon(shell, main_window); });
        },
        display);
    if (!grabbed) {
        base::log::warn(log_target, "[summon] \u2325Space is not Velk's (another app may hold it): {}",
                        grabbed.error().message);
        return std::nullopt;
    }
    base::log::info(log_target, "[summon] \u2325Space brings the box");
    return std::move(*grabbed);
}

}  // namespace velk_terminal::summon
