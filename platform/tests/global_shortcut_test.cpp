/*
 * Checks both ways Alt+Space can summon the program: a key grab on an X display started for the
 * test, and a binding asked of a test portal on its own session bus. The X tests type chords with
 * xdotool and count callbacks in an atomic integer, since the callback may run on another thread.
 * The portal tests first wait for the binding's outcome, gathered in Outcomes, and then emit
 * signals. The route tests need no server: they feed session types and display flags to the
 * function that chooses between the two ways.
 */
#include "platform/global_shortcut.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "velk_testing/desktop_portal.hpp"
#include "velk_testing/desktop_servers.hpp"
#include "velk_testing/support.hpp"

namespace {

using velk_testing::ok;

// Sends the chords in one xdotool run, 50 ms apart, so their order is kept and each is a separate
// press. The function returns void because ASSERT_TRUE leaves it with a plain return.
void press(const std::string& display, std::vector<std::string> keys) {
    std::vector<std::string> args = {"key", "--delay", "50"};
    args.insert(args.end(), keys.begin(), keys.end());
    // The display is passed in the child's environment, so the keys go to the test's own X server
    // and not to the desktop of whoever runs the tests.
    const auto output = ok(base::process::run({.program = "/usr/bin/xdotool",
                                               .args = args,
                                               .env = std::vector<std::string>{"DISPLAY=" + display},
                                               .time_limit = std::chrono::seconds(20)}));
    ASSERT_TRUE(output.success()) << output.stderr_data;
}

// The shortcut's thread sees a press after xdotool or the portal sent it:
// wait until the expected presses arrived, then a moment more for any that
// should not.
int presses_after(const std::atomic<int>& count, int expected) {
    // At most 200 rounds of 50 ms, about 10 seconds. Running out is no error here: the lower count
    // is returned and the caller's comparison fails with it.
    for (int i = 0; i < 200 && count < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Without this pause a surplus press would go unseen, because the loop ends as soon as the
    // expected number is reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return count;
}

// Seven chords are typed and two of them are plain Alt+Space. X reports lock keys as modifier bits
// and matches a grab's modifiers exactly, so the second Alt+Space, typed after a Num Lock press,
// needs a grab that covers that state too. Space alone or with Ctrl added must not count.
TEST(GlobalShortcut, AltSpaceSummonsOncePerPressWhateverTheLockKeys) {
    auto x = velk_testing::VirtualDisplay::start();
    if (!x || !std::filesystem::exists("/usr/bin/xdotool")) SKIP_WITHOUT_SETUP("needs Xvfb and xdotool");
    // Declared before the grab, so it is destroyed after it and the callback's reference stays
    // valid for as long as the grab lives.
    std::atomic<int> presses{0};
    auto grab = platform::GlobalShortcut::grab_alt_space([&] { ++presses; }, x->display);
    ASSERT_TRUE(grab) << grab.error().message;

    press(x->display, {"alt+space", "space", "ctrl+space", "ctrl+alt+space", "alt+Num_Lock", "alt+space", "Num_Lock"});
    EXPECT_EQ(presses_after(presses, 2), 2);
}

TEST(GlobalShortcut, ATakenCombinationIsRefusedWithAReason) {
    auto x = velk_testing::VirtualDisplay::start();
    if (!x) SKIP_WITHOUT_SETUP("needs Xvfb");
    // X gives a key and modifier combination to one client at a time, so `first` has to stay alive
    // while the second grab is tried.
    auto first = platform::GlobalShortcut::grab_alt_space([] {}, x->display);
    ASSERT_TRUE(first);
    auto second = platform::GlobalShortcut::grab_alt_space([] {}, x->display);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "another program holds Alt+Space");
}

TEST(GlobalShortcut, NoXDisplayIsUnavailable) {
    // The call below names no display, so the missing variable is what it runs into. An error of
    // kind unavailable lets a caller tell this from a combination that is already taken.
    velk_testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    auto grab = platform::GlobalShortcut::grab_alt_space([] {});
    ASSERT_FALSE(grab);
    EXPECT_EQ(grab.error().kind, base::ErrorKind::unavailable);
    EXPECT_EQ(grab.error().message, "no X display to grab a shortcut on");
}

TEST(ShortcutRoute, TheSessionTypeDecidesThenTheDisplays) {
    using platform::ShortcutRoute;
    struct Case {
        const char* name;
        platform::SessionKind session;
        ShortcutRoute route;
    };
    // Each session reads type, Wayland display, X display. The types wayland and x11 settle the
    // route whatever the flags say: x11 with both displays still grabs. With tty or an empty type
    // a Wayland display wins, so tty with both gives the portal, and tty with X alone gives the
    // grab.
    const Case cases[] = {
        {"a Wayland login with XWayland", {"wayland", true, true}, ShortcutRoute::desktop_portal},
        {"a Wayland login seen without its display", {"wayland", false, false}, ShortcutRoute::desktop_portal},
        {"an X11 login with a nested Wayland display", {"x11", true, true}, ShortcutRoute::x11_grab},
        {"a compositor started from a console", {"tty", true, true}, ShortcutRoute::desktop_portal},
        {"xvfb-run from a console", {"tty", false, true}, ShortcutRoute::x11_grab},
        {"no session type, only an X display", {"", false, true}, ShortcutRoute::x11_grab},
        {"no session type, only a Wayland display", {"", true, false}, ShortcutRoute::desktop_portal},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::shortcut_route(c.session), c.route) << c.name;
}

TEST(ShortcutRoute, ThisSessionReadsTheEnvironment) {
    // All three variables are pinned, so the result does not depend on the desktop the tests run
    // on.
    velk_testing::ScopedEnv type("XDG_SESSION_TYPE", "wayland");
    velk_testing::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    velk_testing::ScopedEnv x("DISPLAY", "");
    const auto session = platform::this_session();
    EXPECT_EQ(session.session_type, "wayland");
    EXPECT_TRUE(session.wayland_display);
    EXPECT_FALSE(session.x_display);  // set but empty is no display
}

// Each outcome the binding reports, in order.
class Outcomes {
public:
    // Success is stored as an empty text, which lets one list hold bindings and failures in the
    // order they came.
    void add(const base::Result<void>& outcome) {
        std::scoped_lock lock(mutex_);
        seen_.push_back(outcome ? std::string() : outcome.error().message);
        arrived_.notify_all();
    }
    // The predicate is tested before sleeping, so an outcome that arrived before this call is not
    // missed. After the time limit the list comes back empty, which fails the caller's comparison
    // instead of hanging the test.
    std::vector<std::string> wait_for_one() {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, velk_testing::patience, [&] { return !seen_.empty(); });
        return seen_;
    }
    // Reads what has arrived so far without waiting, for checks made once the binding is gone.
    std::vector<std::string> seen() {
        std::scoped_lock lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> seen_;  // empty text: bound
};

using Manner = velk_testing::DesktopPortal::Manner;

TEST(PortalShortcut, EachAnswerOfThePortalIsReportedOnce) {
    struct Case {
        const char* name;
        std::optional<Manner> portal;  // none: nobody owns the portal's name
        // Only the portal that never answers gets a short limit, 300 ms, so its row ends quickly.
        // The other rows use the general patience, so a slow machine does not turn their answer
        // into a timeout.
        std::chrono::milliseconds answer_limit;
        std::string outcome;  // empty: bound
    };
    const Case cases[] = {
        {"binds", Manner::binds, velk_testing::patience, ""},
        {"the person declines", Manner::refuses, velk_testing::patience,
         "the desktop portal refused BindShortcuts (response 1)"},
        {"another shortcut bound", Manner::binds_another, velk_testing::patience,
         "the desktop portal bound another shortcut than Alt+Space"},
        {"never answers", Manner::never_answers, std::chrono::milliseconds(300),
         "the desktop portal did not answer BindShortcuts in time"},
        {"a desktop without shortcuts", Manner::without_shortcuts, velk_testing::patience,
         "the desktop portal offers no global shortcuts"},
        {"no portal at all", std::nullopt, velk_testing::patience, "no desktop portal answers on the session bus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bus for each row keeps one row's portal from answering the next, which matters
        // most for the row where no portal may exist.
        auto bus = velk_testing::BareSessionBus::start();
        if (!bus) SKIP_WITHOUT_SETUP("needs dbus-daemon");
        std::unique_ptr<velk_testing::DesktopPortal> portal;
        if (c.portal) {
            portal = velk_testing::DesktopPortal::start(bus->address, *c.portal);
            ASSERT_TRUE(portal);
        }
        // Lives outside the inner block because the callback refers to it until the shortcut is
        // destroyed. The shortcut goes first, and the count after the block then includes anything
        // reported while it was being torn down.
        Outcomes outcomes;
        {
            auto shortcut = platform::GlobalShortcut::bind_alt_space(
                [] {}, [&](const base::Result<void>& outcome) { outcomes.add(outcome); },
                {.bus_address = bus->address, .answer_limit = c.answer_limit});
            // For the row that binds, the expected list holds one empty text. That differs from an
            // empty list, so a wait that ran out cannot pass for success.
            EXPECT_EQ(outcomes.wait_for_one(), std::vector<std::string>{c.outcome});
        }
        EXPECT_EQ(outcomes.seen().size(), 1u);
    }
}

TEST(PortalShortcut, BindsAltSpaceAndSummonsOncePerActivation) {
    auto bus = velk_testing::BareSessionBus::start();
    if (!bus) SKIP_WITHOUT_SETUP("needs dbus-daemon");
    auto portal = velk_testing::DesktopPortal::start(bus->address, Manner::binds);
    ASSERT_TRUE(portal);
    std::atomic<int> presses{0};
    Outcomes outcomes;
    auto shortcut = platform::GlobalShortcut::bind_alt_space(
        [&] { ++presses; }, [&](const base::Result<void>& outcome) { outcomes.add(outcome); },
        {.bus_address = bus->address});
    // The binding must be reported before signals are emitted, otherwise an activation could be
    // sent while nobody listens for it.
    ASSERT_EQ(outcomes.wait_for_one(), std::vector<std::string>{""});
    EXPECT_EQ(portal->wait_for_binding(),
              (std::vector<velk_testing::DesktopPortal::Asked>{{"summon", "ALT+space"}}));

    // Five signals go out and two may count: the first and the last, both Activated for "summon".
    // The release, the other shortcut's activation and the one emitted with false must leave the
    // counter alone, hence 2.
    ASSERT_TRUE(portal->emit("Activated", "summon"));
    ASSERT_TRUE(portal->emit("Deactivated", "summon"));
    ASSERT_TRUE(portal->emit("Activated", "another-shortcut"));
    ASSERT_TRUE(portal->emit("Activated", "summon", false));
    ASSERT_TRUE(portal->emit("Activated", "summon"));
    EXPECT_EQ(presses_after(presses, 2), 2);
}

}  // namespace
