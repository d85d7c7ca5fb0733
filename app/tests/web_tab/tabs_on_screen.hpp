#pragma once
// Real tabs of the GTK shell on a private Xvfb, reaching a loopback server
// under made-up names through a proxy (https by CONNECT, plain http passed
// on), for tests that act on pages as a person would: xdotool's clicks and
// keys are trusted events. A test names its hosts and pages, adds what it
// needs to the tab manager's services and the router, and runs its steps off
// the GUI thread with one tab open.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/runtime.hpp"
#include "command_harness.hpp"
#include "platform/interface_assets.hpp"
#include "platform/shell_gtk.hpp"
#include "velk_terminal/web_tab/manager.hpp"
#include "velk_testing/connect_proxy.hpp"
#include "velk_testing/desktop_servers.hpp"
#include "velk_testing/https_server.hpp"
#include "velk_testing/support.hpp"

namespace velk_terminal::testing {

class TabsOnScreen : public ::testing::Test {
protected:
    using Json = platform::shell::Json;
    static constexpr std::string_view title = "VelkTabsOnScreen";
    static constexpr int area_x = 0;
    static constexpr int area_y = 40;

    TabsOnScreen(std::vector<std::string> hosts, const velk_testing::HttpsServer::Handler& answer)
        : hosts_(std::move(hosts)), server_(identity_, answer), plain_(answer), proxy_(server_.port(), plain_.port()) {}

    void SetUp() override {
        if (!virtual_display() || !std::filesystem::exists(xdotool_program)) SKIP_WITHOUT_SETUP("needs Xvfb and xdotool");
        ::setenv("DISPLAY", virtual_display()->display.c_str(), 1);
        shell_ = velk_testing::ok(platform::shell::GtkShell::start(platform::interface_assets()));
        shell_->trust_for_web_tabs({.proxy = proxy_.url(), .certificate = identity_.certificate, .hosts = hosts_});
    }

    // What a test adds to the tab manager, and to the router beside the tab commands.
    virtual void more_services(web_tab::manager::Services&) {}
    virtual void more_commands(velk_testing::CommandHarness&) {}

    // Runs `steps` once the tab's first page shows, then ends the loop.
    void on_screen(const std::string& first, const std::function<void(velk_testing::CommandHarness&)>& steps) {
        std::jthread worker;
        const int code = shell_->run([&](platform::shell::RunEvent event) {
            if (event != platform::shell::RunEvent::ready) return;
            window_ = velk_testing::ok(
                shell_->create_window({.label = "main", .title = std::string(title), .width = 760, .height = 560}));
            worker = std::jthread([&] {
                web_tab::manager::Services services{
                    .shell = *shell_,
                    .main_window = [this] { return window_; },
                    .data_folder = folder_.path(),
                    .user_agent = {},
                    .open_in_system = [](const std::string&) {},
                    .spawn = [this](std::function<void()> work) { runtime_.spawn(std::move(work)); }};
                more_services(services);
                tabs_ = std::make_shared<web_tab::manager::Manager>(std::move(services));
                velk_testing::CommandHarness harness;
                velk_testing::ok(web_tab::manager::register_desktop_commands(harness.router, tabs_));
                more_commands(harness);
                harness.value("web_new_tab",
                              {{"x", area_x}, {"y", area_y}, {"width", 760}, {"height", 520}, {"url", first}});
                if (showing(first))
                    steps(harness);
                else
                    ADD_FAILURE() << "the page did not load: " << evaluate("location.href").dump();
                tabs_.reset();
                shell_->quit(0);
            });
        });
        EXPECT_EQ(code, 0);
    }

    // The tab list can say a page loaded before its document is there.
    bool showing(const std::string& url) {
        return wait_for([&] { return evaluate("location.href") == url && evaluate("document.readyState") == "complete"; });
    }

    // In the page's own world, or in `world`.
    Json evaluate(std::string script, std::string world = {}) {
        std::promise<base::Result<Json>> result;
        auto answered = result.get_future();
        tabs_->active_view()->evaluate(std::move(script), std::move(world),
                                       [&result](base::Result<Json> value) { result.set_value(std::move(value)); });
        if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "no answer";
        auto value = answered.get();
        return value ? *value : Json(value.error().message);
    }

    bool xdotool(std::vector<std::string> args) const {
        const auto ran = base::process::run({.program = std::filesystem::path(xdotool_program),
                                             .args = std::move(args),
                                             .env = std::vector<std::string>{"DISPLAY=" + virtual_display()->display},
                                             .time_limit = std::chrono::seconds(30)});
        return ran && ran->success();
    }

    // The test window's X id, or empty.
    std::string window_id() const {
        const auto found = base::process::run({.program = std::filesystem::path(xdotool_program),
                                               .args = {"search", "--sync", "--name", std::string(title)},
                                               .env = std::vector<std::string>{"DISPLAY=" + virtual_display()->display},
                                               .time_limit = std::chrono::seconds(30)});
        if (!found || !found->success()) return {};
        return found->stdout_data.substr(0, found->stdout_data.find('\n'));
    }

    // A click at a point of the page, then `text` typed there; Enter after it when asked.
    void type_at(int x, int y, std::string_view text, bool enter = false) {
        const std::string window = window_id();
        ASSERT_FALSE(window.empty());
        // "type" takes every word after it, so Enter is pressed on its own.
        ASSERT_TRUE(xdotool({"mousemove", "--window", window, std::to_string(area_x + x), std::to_string(area_y + y),
                             "click", "1", "type", "--delay", "20", std::string(text)}));
        if (!enter) return;
        ASSERT_TRUE(xdotool({"key", "Return"}));
    }

    // Into the middle of the page's element with that id.
    void type_into(std::string_view id, std::string_view text, bool enter = false) {
        const auto at = evaluate(fmt::format(
            "(() => {{ const r = document.getElementById('{}').getBoundingClientRect(); "
            "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; }})()",
            id));
        ASSERT_TRUE(at.is_array()) << at.dump();
        type_at(at[0].get<int>(), at[1].get<int>(), text, enter);
    }

    void snapshot(const std::string& name) {
        const std::filesystem::path shots = VELK_BINARY_DIR "/ui/screenshots";
        std::error_code ignored;
        std::filesystem::create_directories(shots, ignored);
        (void)shell_->save_window_snapshot("main", shots / name);
    }

    template <class Done>
    static bool wait_for(Done done, std::chrono::seconds most = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + most;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    static constexpr std::string_view xdotool_program = "/usr/bin/xdotool";

    // One display for the whole test program: GTK keeps to the display it opened first.
    static const std::optional<velk_testing::VirtualDisplay>& virtual_display() {
        static const std::optional<velk_testing::VirtualDisplay> display = velk_testing::VirtualDisplay::start();
        return display;
    }

    base::PrivateTempDir folder_ = velk_testing::ok(base::PrivateTempDir::create());
    std::vector<std::string> hosts_;
    velk_testing::CertificateAuthority authority_;
    velk_testing::PemIdentity identity_ = authority_.issue(hosts_);
    velk_testing::HttpsServer server_;
    velk_testing::HttpsServer plain_;
    velk_testing::ConnectProxy proxy_;
    base::Runtime runtime_{2};
    std::unique_ptr<platform::shell::GtkShell> shell_;
    std::shared_ptr<platform::shell::Window> window_;
    std::shared_ptr<web_tab::manager::Manager> tabs_;
};

}  // namespace velk_terminal::testing
