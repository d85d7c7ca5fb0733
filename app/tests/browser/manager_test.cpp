#include "velk_terminal/browser/manager.hpp"

#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log.hpp"

#include "browser_support.hpp"
#include "velk_testing/support.hpp"

namespace {

using namespace velk_terminal::browser::types;
using namespace velk_terminal::browser::manager;
using velk_testing::ok;
using velk_testing::browser::alive;
using velk_testing::browser::eventually;
using velk_testing::browser::group_members;
using velk_testing::browser::patience;

// One call of the save callback. The fields are filled by position, and since they are all
// strings, a changed order would compile and silently swap them.
struct SavedPage {
    std::string url;
    std::string title;
    std::string html;
};

// Only the address and headless vary here. The other settings are not what a browser reports
// later: its info is expected to show manager_config() instead.
BrowserConfig opened_with(std::optional<std::string> url = std::nullopt, bool headless = false) {
    return BrowserConfig{.url = std::move(url), .headless = headless, .width = 1280, .height = 800,
                         .devtools = false, .user_agent = std::nullopt, .proxy = std::nullopt,
                         .auto_extract = true, .lang = std::nullopt};
}

// A manager over the stand-in browser whose page store records every page,
// with the log kept for reading.
struct BrowserManagerTest : ::testing::Test {
    // The fixture keeps a sender of its own, so the channel stays open after a manager is gone.
    // Waiting for a page therefore ends by deadline, not by a closed channel.
    std::pair<base::Sender<SavedPage>, base::Receiver<SavedPage>> saved = base::unbounded_channel<SavedPage>();
    // Counts down with every save and has no lock, so set it before a manager exists that could
    // call the callback.
    int saves_to_fail = 0;
    std::ostringstream log;

    void SetUp() override { base::log::init("info", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)); }
    // The sink refers to the stream above, which dies with the fixture, so logging must be set up
    // anew before that.
    void TearDown() override { base::log::init("info"); }

    // Whether the log holds these texts in this order.
    bool logged_in_order(const std::vector<std::string>& texts) const {
        const auto text = log.str();
        std::size_t at = 0;
        for (const auto& wanted : texts) {
            // The search resumes where the last match began, not after it. Lists should name
            // distinct texts, because one log line would satisfy the same text given twice.
            at = text.find(wanted, at);
            if (at == std::string::npos) return false;
        }
        return true;
    }

    // The clock is handed over as a pointer, so it must outlive the manager. A test with its own
    // clock declares it first, which destroys it last.
    ManagerOptions options(const base::Clock& clock = base::system_clock()) {
        return ManagerOptions{
            .save_web_content =
                [this, pages = saved.first](const std::string& url, const std::string& title,
                                            const std::string& html) mutable -> base::Result<void> {
                // The page is recorded before the outcome is chosen, so next_page() also sees a
                // save that fails.
                pages.send({url, title, html});
                // With saves_to_fail at 1, the first save compares 1 and fails, leaving 0; the
                // second compares 0 and succeeds.
                if (saves_to_fail-- > 0) return base::fail(base::ErrorKind::io, "disk full");
                return {};
            },
            .clock = &clock,
            .locate = velk_testing::browser::stand_in};
    }

    // Waits on the system clock whatever clock the manager uses. A page that never comes gives
    // nullopt once patience runs out, so the test fails instead of hanging.
    std::optional<SavedPage> next_page() {
        auto page = saved.second.recv_until(base::system_clock(), base::system_clock().now() + patience);
        return page ? std::optional(std::move(*page)) : std::nullopt;
    }
};

// An unknown id throws from value() and fails the test, while a browser without a process gives 0.
pid_t pid_of(const BrowserManager& manager, const std::string& id) {
    return static_cast<pid_t>(manager.get_browser_info(id).value().pid.value_or(0));
}

TEST_F(BrowserManagerTest, BrowsersAreTabsOfOneSharedProcess) {
    BrowserManager manager(options());
    EXPECT_TRUE(manager.list_browsers().empty());
    const auto first = ok(manager.create_browser(opened_with()));
    // A later browser's own settings do not restart the running process.
    const auto second = ok(manager.create_browser(opened_with("https://example.com/", true)));
    EXPECT_EQ(first.size(), 36u);
    EXPECT_NE(first, second);

    const auto browsers = manager.list_browsers();
    ASSERT_EQ(browsers.size(), 2u);
    const pid_t pid = pid_of(manager, first);
    // The browser leads its own process group, so its pid also names the group. A single member
    // after two creations shows that the second started no process.
    EXPECT_EQ(group_members(pid), std::vector<pid_t>{pid});
    for (const auto& info : browsers) {
        EXPECT_EQ(info.pid, static_cast<std::uint32_t>(pid));
        EXPECT_EQ(info.status, BrowserStatus::running);
        // Both report the manager's settings, although the second browser was opened as headless.
        EXPECT_EQ(info.config, manager_config());
        EXPECT_TRUE(info.started_at.has_value());
        EXPECT_EQ(manager.get_browser_info(info.id), info);
    }
    EXPECT_EQ(manager.get_browser_info(first)->current_url, std::nullopt);
    EXPECT_EQ(manager.get_browser_info(second)->current_url, "https://example.com/");
    EXPECT_EQ(manager.get_browser_info("nope"), std::nullopt);
}

TEST_F(BrowserManagerTest, ExtractedPagesReachTheStoreEvenAfterAFailedSave) {
    saves_to_fail = 1;
    BrowserManager manager(options());
    manager.init();
    manager.start_event_loop();
    const auto id = ok(manager.create_browser(opened_with()));
    // The first round's save fails with "disk full". Getting a page in the second round shows that
    // the failure did not stop later pages from being handled.
    for (int i = 0; i < 2; ++i) {
        ok(manager.send_command(id, command::ExtractContent{id}));
        const auto page = next_page();
        ASSERT_TRUE(page) << i;
        // Address, title and content all carry the browser's id, so a page that belonged to
        // another tab would not match.
        EXPECT_EQ(page->url, "https://example.com/" + id);
        EXPECT_EQ(page->title, "Page " + id);
        EXPECT_TRUE(page->html.starts_with("<p>" + id + "</p>")) << page->html;
    }
}

TEST_F(BrowserManagerTest, UnknownIdsAnswerAsTheInterfaceExpects) {
    BrowserManager manager(options());
    // With no browser open, sending complains about the tab while closing complains about the
    // process. Closing all has nothing to do and still succeeds.
    EXPECT_EQ(manager.send_command("nope", command::Reload{"nope"}).error().text(), "Tab not found: nope");
    EXPECT_EQ(manager.close_browser("nope").error().text(), "Browser process not running");
    ok(manager.close_all());
    EXPECT_TRUE(logged_in_order({"Closing all browsers...", "All browsers closed"})) << log.str();
}

TEST_F(BrowserManagerTest, TheLastClosedBrowserTakesTheProcessDown) {
    BrowserManager manager(options());
    const auto first = ok(manager.create_browser(opened_with()));
    const auto second = ok(manager.create_browser(opened_with()));
    const pid_t pid = pid_of(manager, first);
    ok(manager.close_browser(first));
    EXPECT_TRUE(alive(pid));
    ok(manager.close_browser(second));
    // Checked once without polling: close_browser() must not return before the process has ended.
    EXPECT_FALSE(alive(pid));
    EXPECT_TRUE(manager.list_browsers().empty());
}

TEST_F(BrowserManagerTest, ADeadProcessIsReplacedByTheNextBrowser) {
    BrowserManager manager(options());
    const auto before = ok(manager.create_browser(opened_with()));
    const pid_t first_pid = pid_of(manager, before);
    ok(manager.send_command(before, command::ExecuteJs{before, "exit:3"}));
    // A successful send does not mean that the script has run. Creating the next browser too early
    // could still meet the old process.
    ASSERT_TRUE(eventually([&] { return !alive(first_pid); }));

    const auto after = ok(manager.create_browser(opened_with()));
    const pid_t second_pid = pid_of(manager, after);
    EXPECT_NE(second_pid, first_pid);
    EXPECT_TRUE(alive(second_pid));
    // Ids from before the crash are still listed, now with the new process.
    EXPECT_EQ(pid_of(manager, before), second_pid);
    EXPECT_EQ(manager.get_browser_info(before)->status, BrowserStatus::running);
    // The old id is usable again, not merely listed: its command goes to the replacement process.
    ok(manager.send_command(before, command::Navigate{before, "https://example.com/"}));
}

TEST_F(BrowserManagerTest, CloseAllAsksTheBrowserToLeave) {
    BrowserManager manager(options());
    const auto id = ok(manager.create_browser(opened_with()));
    ok(manager.create_browser(opened_with()));
    const pid_t pid = pid_of(manager, id);
    ok(manager.close_all());
    EXPECT_TRUE(manager.list_browsers().empty());
    EXPECT_FALSE(alive(pid));
    // After closing all, a former id gets the same answer as one that never existed.
    EXPECT_EQ(manager.send_command(id, command::Reload{id}).error().text(), "Tab not found: " + id);
    EXPECT_TRUE(logged_in_order({"Closing all browsers...", fmt::format("Shutting down browser process (PID: {})", pid),
                                 "All browsers closed"}))
        << log.str();
    // Neither text may appear, which shows that the browser left on request and not by force.
    EXPECT_EQ(log.str().find("Graceful shutdown timeout"), std::string::npos);
    EXPECT_EQ(log.str().find("Sent SIGKILL"), std::string::npos);
}

TEST_F(BrowserManagerTest, CloseAllKillsABrowserThatIgnoresItWithItsHelpers) {
    base::ManualClock clock;
    BrowserManager manager(options(clock));
    const auto id = ok(manager.create_browser(opened_with()));
    const pid_t pid = pid_of(manager, id);
    ok(manager.send_command(id, command::ExecuteJs{id, "ignore-shutdown"}));
    ok(manager.send_command(id, command::ExecuteJs{id, "spawn-helper"}));
    // Wait for browser and helper to be in the group, or the kill below would not prove that it
    // reaches helpers.
    ASSERT_TRUE(eventually([&] { return group_members(pid).size() == 2; }));

    // close_all() blocks until the grace period is over, and that period runs on the manual clock.
    // It needs a thread of its own while this one moves the time forward.
    auto closing = std::async(std::launch::async, [&] { return manager.close_all(); });
    ok(velk_testing::browser::finish_on(clock, closing));
    // A killed helper can take a moment to vanish from the group, so this is polled.
    EXPECT_TRUE(eventually([&] { return group_members(pid).empty(); }));
    EXPECT_TRUE(manager.list_browsers().empty());
    EXPECT_TRUE(logged_in_order({"Closing all browsers...", fmt::format("Shutting down browser process (PID: {})", pid),
                                 "Graceful shutdown timeout, forcing kill...",
                                 fmt::format("Sent SIGKILL to all Velk Browser processes (main PID was {})", pid),
                                 "Browser process exited: signal: 9", "All browsers closed"}))
        << log.str();
}

TEST_F(BrowserManagerTest, DroppingTheManagerKillsTheBrowserAndItsHelpers) {
    // Kept outside the block because the group is examined after the manager that knew the pid is
    // gone.
    pid_t pid = 0;
    {
        BrowserManager manager(options());
        manager.start_event_loop();
        const auto id = ok(manager.create_browser(opened_with()));
        pid = pid_of(manager, id);
        ok(manager.send_command(id, command::ExecuteJs{id, "spawn-helper"}));
        ASSERT_TRUE(eventually([&] { return group_members(pid).size() == 2; }));
    }
    // Nothing was closed explicitly, so the destructor alone has to end both processes, even with
    // the event loop running.
    EXPECT_TRUE(eventually([&] { return group_members(pid).empty(); }));
}

TEST_F(BrowserManagerTest, AMissingBrowserProgramOpensNothing) {
    auto missing = options();
    missing.locate = velk_testing::browser::not_installed;
    BrowserManager manager(missing);
    EXPECT_EQ(manager.create_browser(opened_with("https://example.com/")).error().text(),
              "Browser binary not found at: Velk Browser");
    // A failed creation must leave no entry behind, or the list would show a browser that was
    // never opened.
    EXPECT_TRUE(manager.list_browsers().empty());
}

TEST_F(BrowserManagerTest, StartingTheEventLoopTwiceEndsTheProcess) {
    // The threadsafe style runs the death test in a freshly executed copy of the test program. A
    // plain fork is unreliable once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            base::log::init("info");  // the verdict reads stderr
            BrowserManager manager(options());
            manager.start_event_loop();
            manager.start_event_loop();
        },
        "Event loop already started");
}

}  // namespace
