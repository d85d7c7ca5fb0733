/*
 * Checks summoning from three sides: direct calls against a fake shell and window, a real key
 * press on a virtual X display, and a desktop portal on its own session bus. The results are read
 * from the events FakeShell has gathered, from the fake window's counters, or from the captured
 * log. The last two tests skip when the programs they need are missing, while the first runs on
 * fakes alone.
 */
#include "velk_terminal/startup/summon.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "platform/shell_fake.hpp"
#include "velk_testing/desktop_portal.hpp"
#include "velk_testing/desktop_servers.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace {

using platform::shell::Json;

TEST(Summon, BringsTheWindowBackAndTellsTheBoxEveryTime) {
    platform::shell::FakeShell shell;
    auto window = std::make_shared<platform::shell::FakeWindow>("main");
    platform::shell::FakeWindow::State minimised;
    minimised.minimized = true;
    window->set_state(minimised);
    // The lambda keeps its own shared_ptr, so both calls reach the same window and its show and
    // focus counters add up to two.
    const velk_terminal::summon::MainWindow main = [window] { return window; };
    velk_terminal::summon::summon(shell, main);
    velk_terminal::summon::summon(shell, main);
    EXPECT_FALSE(*window->is_minimized());
    EXPECT_EQ(window->shows(), 2);
    EXPECT_EQ(window->focuses(), 2);
    const auto events = shell.emitted();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "velk-summon");
    EXPECT_EQ(events[0].payload, Json(nullptr));
    EXPECT_EQ(events[0].label, "main");

    // emitted() keeps growing and is asked again here, since events was copied before this call:
    // two entries become three.
    velk_terminal::summon::summon(shell, [] { return std::shared_ptr<platform::shell::Window>(); });
    EXPECT_EQ(shell.emitted().size(), 3u);  // without a window only the event goes
}

TEST(Summon, OnePressOfAltSpaceSummonsOnce) {
    auto x = velk_testing::VirtualDisplay::start();
    if (!x || !std::filesystem::exists("/usr/bin/xdotool")) SKIP_WITHOUT_SETUP("needs Xvfb and xdotool");
    platform::shell::FakeShell shell;
    // The display is passed explicitly, and shortcut stays in scope to the end of the test, so it
    // still holds the key at the second registration.
    auto shortcut = velk_terminal::summon::register_shortcut(shell, {}, x->display);
    ASSERT_TRUE(shortcut);
    const auto pressed = base::process::run({.program = "/usr/bin/xdotool",
                                             .args = {"key", "alt+space"},
                                             .env = std::vector<std::string>{"DISPLAY=" + x->display},
                                             .time_limit = std::chrono::seconds(20)});
    ASSERT_TRUE(pressed && pressed->success());
    for (int i = 0; i < 200 && shell.emitted().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop above stops at the first event, after at most 200 waits of 50 ms (10 s). This pause
    // gives a repeated event time to arrive, so that the count of one means something.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(shell.emitted().size(), 1u);

    // Taken by us already: a second registration warns and goes on without it.
    EXPECT_FALSE(velk_terminal::summon::register_shortcut(shell, {}, x->display));
}

TEST(Summon, OnWaylandThePortalsAnswerIsOneLineAndItsActivationsSummon) {
    using Manner = velk_testing::DesktopPortal::Manner;
    struct Case {
        const char* name;
        Manner portal;
        std::string line;
    };
    const Case cases[] = {
        {"bound", Manner::binds, "[summon] \u2325Space brings the box"},
        {"refused", Manner::refuses,
         "[summon] \u2325Space is not Velk's (another app may hold it): "
         "the desktop portal refused BindShortcuts (response 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bus = velk_testing::BareSessionBus::start();
        if (!bus) SKIP_WITHOUT_SETUP("needs dbus-daemon");
        auto portal = velk_testing::DesktopPortal::start(bus->address, c.portal);
        ASSERT_TRUE(portal);
        velk_testing::ScopedEnv session_type("XDG_SESSION_TYPE", "wayland");
        velk_testing::ScopedEnv session_bus("DBUS_SESSION_BUS_ADDRESS", bus->address);
        velk_testing::LogCapture log;
        platform::shell::FakeShell shell;
        {
            // Start-up goes on while the portal has not answered yet.
            auto shortcut = velk_terminal::summon::register_shortcut(shell, {});
            ASSERT_TRUE(shortcut);
            // Registration returns before the portal has answered, so the logged answer is awaited
            // before an activation is sent.
            ASSERT_TRUE(velk_testing::eventually([&] { return log.has("[summon]"); }));
            if (c.portal == Manner::binds) {
                ASSERT_TRUE(portal->emit("Activated", "summon"));
                EXPECT_TRUE(velk_testing::eventually([&] { return shell.emitted().size() == 1; }));
            }
        }
        // The inner block has ended and destroyed shortcut, so a second line logged during its
        // teardown would be counted too.
        EXPECT_EQ(log.count("[summon]"), 1u) << log.text();
        EXPECT_TRUE(log.has(c.line)) << log.text();
    }
}

}  // namespace
