/*
 * Emits D-Bus signals on a private bus and checks which of them LockSignals turns into a reason to
 * lock, and in what order. The same address fills both places of the watched pair, so one bus
 * serves login and screen saver signals alike. Reasons are gathered under a mutex, and the test
 * thread waits on them. The last test checks the session path escaping that the session filter's
 * test relies on.
 */
#include "platform/lock_signals.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "velk_testing/desktop_servers.hpp"
#include "velk_testing/support.hpp"

namespace {

using velk_testing::ok;

// Collects reasons from the watcher's callback, which may run on another thread than the test that
// reads them.
class Reasons {
public:
    void add(std::string_view reason) {
        std::scoped_lock lock(mutex_);
        seen_.emplace_back(reason);
        arrived_.notify_all();
    }
    // Waits until `count` reasons arrived (or a generous limit passed).
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // More reasons than asked for also end the wait, and the whole list is returned, so an
        // extra one that has already arrived shows up in the comparison.
        arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_.size() >= count; });
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> seen_;
};

TEST(LockSignals, SleepLockAndScreenSaverGiveTheirReasonsAndFalseOnesNothing) {
    auto bus = velk_testing::PrivateBus::start();
    if (!bus) SKIP_WITHOUT_SETUP("needs dbus-daemon");
    // Without a session id the Lock of session c2 is accepted. An id inherited from the tester's
    // own login could filter it out.
    velk_testing::ScopedEnv no_session("XDG_SESSION_ID", std::nullopt);
    Reasons reasons;
    auto watching = platform::LockSignals::watch({bus->address, bus->address},
                                                 [&](std::string_view reason) { reasons.add(reason); });
    ASSERT_TRUE(watching) << watching.error().message;

    // PrepareForSleep carries true before suspending and false after waking, and ActiveChanged
    // carries false when the screen saver ends. Five signals therefore give three reasons.
    ASSERT_TRUE(bus->emit_signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager.PrepareForSleep", {"false"}));
    ASSERT_TRUE(bus->emit_signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager.PrepareForSleep", {"true"}));
    ASSERT_TRUE(bus->emit_signal("/org/freedesktop/login1/session/c2", "org.freedesktop.login1.Session.Lock"));
    ASSERT_TRUE(bus->emit_signal("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver.ActiveChanged", {"false"}));
    ASSERT_TRUE(bus->emit_signal("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver.ActiveChanged", {"true"}));
    // Signals on one connection arrive in order, so the last one proves the false ones were dropped.
    EXPECT_EQ(reasons.wait_for(3), (std::vector<std::string>{"sleep", "screen-lock", "screensaver"}));
}

TEST(LockSignals, OnlyOurOwnLoginSessionsLockCounts) {
    auto bus = velk_testing::PrivateBus::start();
    if (!bus) SKIP_WITHOUT_SETUP("needs dbus-daemon");
    // Session 2 has an object path ending in _32, so the second Lock below is our own session's
    // and the one from c7 belongs to someone else.
    velk_testing::ScopedEnv session("XDG_SESSION_ID", "2");
    Reasons reasons;
    auto watching = platform::LockSignals::watch({bus->address, bus->address},
                                                 [&](std::string_view reason) { reasons.add(reason); });
    ASSERT_TRUE(watching);
    ASSERT_TRUE(bus->emit_signal("/org/freedesktop/login1/session/c7", "org.freedesktop.login1.Session.Lock"));
    ASSERT_TRUE(bus->emit_signal("/org/freedesktop/login1/session/_32", "org.freedesktop.login1.Session.Lock"));
    EXPECT_EQ(reasons.wait_for(1), (std::vector<std::string>{"screen-lock"}));
}

TEST(LockSignals, NoBusAtAllIsAnError) {
    // No socket exists at this path, so connecting fails. The caller gets an error at once, not a
    // watcher that would stay silent.
    auto watching = platform::LockSignals::watch({"unix:path=/nonexistent/bus", "unix:path=/nonexistent/bus"},
                                                 [](std::string_view) {});
    ASSERT_FALSE(watching);
    EXPECT_EQ(watching.error().kind, base::ErrorKind::unavailable);
}

// A byte is written as an underscore and two hex digits when it is not a letter or digit, or when
// it is a leading digit. So "2" (0x32) becomes _32 and "-" (0x2d) becomes _2d, while the 2 in "c2"
// stays because it is not first.
TEST(LoginSessionPath, EscapesAsLogindDoes) {
    EXPECT_EQ(platform::login_session_path("c2"), "/org/freedesktop/login1/session/c2");
    EXPECT_EQ(platform::login_session_path("2"), "/org/freedesktop/login1/session/_32");
    EXPECT_EQ(platform::login_session_path("a-b"), "/org/freedesktop/login1/session/a_2db");
}

}  // namespace
