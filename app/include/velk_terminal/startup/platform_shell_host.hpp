#pragma once
// What the commands need of the shell, answered by the running platform shell.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/shell.hpp"
#include "velk_terminal/core/shell_host.hpp"

namespace velk_terminal::shell {

class PlatformShellHost final : public ShellHost {
public:
    explicit PlatformShellHost(platform::shell::Shell& shell) : shell_(shell) {}

    // The window "main", once the setup step made it.
    void set_main_window(std::shared_ptr<platform::shell::Window> window);
    std::shared_ptr<platform::shell::Window> main_window() const;

    // Runs just before a relaunch starts the new instance: whatever the new
    // one must find free (the data folder's claim) is let go there.
    void set_before_relaunch(std::function<void()> before);

    void run_on_main_thread(std::move_only_function<void()> task) override;
    bool has_window(std::string_view label) override;
    void show_and_focus_window(std::string_view label) override;
    void show_and_focus_webview(std::string_view label) override;
    std::expected<void, MenuFailure> rebuild_menu(std::string_view translations_json) override;
    base::Error relaunch() override;

private:
    platform::shell::Shell& shell_;
    mutable std::mutex lock_;
    std::shared_ptr<platform::shell::Window> main_;
    std::function<void()> before_relaunch_;
};

}  // namespace velk_terminal::shell
