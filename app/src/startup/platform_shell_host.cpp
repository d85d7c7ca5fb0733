#include "velk_terminal/startup/platform_shell_host.hpp"

#include <cstdlib>
#include <memory>

#include "velk_terminal/startup/menu.hpp"
#include "velk_terminal/core/relaunch.hpp"

namespace velk_terminal::shell {

void PlatformShellHost::set_main_window(std::shared_ptr<platform::shell::Window> window) {
    std::scoped_lock held(lock_);
    main_ = std::move(window);
}

std::shared_ptr<platform::shell::Window> PlatformShellHost::main_window() const {
    std::scoped_lock held(lock_);
    return main_;
}

void PlatformShellHost::run_on_main_thread(std::move_only_function<void()> task) {
    // The shell's post takes a copyable function: hold the task behind a pointer.
    auto shared = std::make_shared<std::move_only_function<void()>>(std::move(task));
    shell_.post([shared] { (*shared)(); });
}

bool PlatformShellHost::has_window(std::string_view label) {
    return label == "main" && main_window() != nullptr;
}

void PlatformShellHost::show_and_focus_window(std::string_view label) {
    if (label != "main") return;
    if (const auto window = main_window()) {
        (void)window->show();
        (void)window->set_focus();
    }
}

void PlatformShellHost::show_and_focus_webview(std::string_view label) {
    // The interface's webviews are the window's own; showing the window shows them.
    show_and_focus_window(label);
}

std::expected<void, MenuFailure> PlatformShellHost::rebuild_menu(std::string_view translations_json) {
    auto translations = menu::MenuTranslations::from_json(translations_json);
    if (!translations) return std::unexpected(MenuFailure{MenuStep::parse_translations, translations.error().message});
    if (auto set = shell_.set_menu(menu::build_menu(*translations)); !set) {
        return std::unexpected(MenuFailure{MenuStep::set_menu, set.error().message});
    }
    return {};
}

void PlatformShellHost::set_before_relaunch(std::function<void()> before) {
    std::scoped_lock held(lock_);
    before_relaunch_ = std::move(before);
}

base::Error PlatformShellHost::relaunch() {
    std::function<void()> before;
    {
        std::scoped_lock held(lock_);
        before = before_relaunch_;
    }
    if (before) before();
    auto started = relaunch::start_new_instance();
    if (!started) return std::move(started.error());
    // The new instance runs: this one ends at once, as a quit from the menu does.
    std::exit(0);
}

}  // namespace velk_terminal::shell
