/*
 * Stands in for the shell in tests: requests are appended as text lines to one list, and tasks for
 * the main thread are queued on a single worker. The test thread and command bodies may call in at
 * the same time, so the list and the scripted answers are guarded by mutex_. Set the answers
 * first, run the command, then read requests.
 */
#pragma once
// A shell without a display: its "GUI thread" is one worker thread, and it
// records what the commands asked of it.

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "velk_terminal/core/shell_host.hpp"

namespace velk_testing {

class FakeShellHost final : public velk_terminal::shell::ShellHost {
public:
    void run_on_main_thread(std::move_only_function<void()> task) override { gui_.spawn(std::move(task)); }

    // The GUI thread's id, asked of the GUI thread itself.
    std::thread::id gui_thread() {
        // Blocks until the worker has run the lambda, so a task already on the GUI thread must not
        // call this: the one thread would wait for itself.
        return gui_.submit([] { return std::this_thread::get_id(); }).wait().value();
    }

    bool has_window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        // Pushed directly instead of through record, which takes mutex_ itself; a std::mutex
        // cannot be locked twice by one thread.
        requests_.push_back("has_window " + std::string(label));
        return has_main_window_;
    }
    void show_and_focus_window(std::string_view label) override { record("show_window " + std::string(label)); }
    void show_and_focus_webview(std::string_view label) override { record("show_webview " + std::string(label)); }

    std::expected<void, velk_terminal::shell::MenuFailure> rebuild_menu(std::string_view translations_json) override {
        std::lock_guard lock(mutex_);
        requests_.push_back("rebuild_menu " + std::string(translations_json));
        if (menu_failure_) return std::unexpected(*menu_failure_);
        return {};
    }

    // Starts nothing: the request is noted and a fixed io error comes back.
    base::Error relaunch() override {
        record("relaunch");
        return base::Error{base::ErrorKind::io, "start /opt/velk: No such file or directory"};
    }

    void set_has_main_window(bool has) {
        std::lock_guard lock(mutex_);
        has_main_window_ = has;
    }
    void fail_menu(velk_terminal::shell::MenuFailure failure) {
        std::lock_guard lock(mutex_);
        menu_failure_ = std::move(failure);
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void record(std::string request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    bool has_main_window_ = true;
    std::optional<velk_terminal::shell::MenuFailure> menu_failure_;
    base::Runtime gui_{1};  // last: its thread ends before the rest goes
};

}  // namespace velk_testing
