// Now Playing over a real MPRIS player on a private session bus, driven by
// gdbus as the desktop's media keys would.

#include "velk_terminal/web_tab/media.hpp"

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

namespace media = velk_terminal::web_tab::media;
using platform::media_keys::Key;

// Collects events from the player's thread for the test thread, which waits until enough have
// come.
struct Events {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> seen;
    void add(std::string_view event, const nlohmann::ordered_json& payload) {
        const std::lock_guard lock(mutex);
        seen.push_back(std::string(event) + " " + payload.dump());
        arrived.notify_all();
    }
    // Waits for at most 20 seconds and returns a copy made under the lock. If too few events came,
    // the caller's comparison shows which ones did.
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= count; });
        return seen;
    }
};

struct MediaKeysTest : ::testing::Test {
    // Empty when no bus could be started, and the test then skips itself. It stands before the
    // player's owner, so the bus and the events outlive the callbacks that use them.
    std::optional<velk_testing::PrivateBus> bus = velk_testing::PrivateBus::start();
    Events events;
    int started = 0;
    // The second callback is run when a player is needed, not on construction, which is why the
    // bus address can be read inside it and why the starts can be counted.
    media::NowPlaying now{[this](std::string_view event, const nlohmann::ordered_json& payload) {
                              events.add(event, payload);
                          },
                          [this](std::function<void(Key)> pressed) {
                              ++started;
                              return platform::media_keys::Player::start(std::move(pressed), bus->address);
                          }};

    // Calls a method on the player from a separate process, as a desktop would, and waits for the
    // reply. A failed call is reported here and gives an empty string.
    std::string gdbus(std::vector<std::string> args) const {
        // Both inserts go to the front, so "call" ends up first, then the destination and the
        // object, then the caller's own arguments.
        args.insert(args.begin(), {"--session", "--dest", std::string(platform::media_keys::bus_name),
                                   "--object-path", std::string(platform::media_keys::object_path)});
        args.insert(args.begin(), "call");
        const auto ran = base::process::run({.program = "/usr/bin/gdbus",
                                             .args = args,
                                             .env = std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + bus->address},
                                             .time_limit = std::chrono::seconds(20)});
        EXPECT_TRUE(ran && ran->success()) << (ran ? ran->stderr_data : ran.error().message);
        return ran ? ran->stdout_data : std::string();
    }
    // The value comes back in gdbus's text form, so tests search it for a quoted word such as
    // 'Paused'.
    std::string property(const char* name) const {
        return gdbus({"--method", "org.freedesktop.DBus.Properties.Get", "org.mpris.MediaPlayer2.Player", name});
    }
    void press(const char* method) const { gdbus({"--method", std::string("org.mpris.MediaPlayer2.Player.") + method}); }
};

TEST_F(MediaKeysTest, KeysFollowTheLastReportAndTheEntryItsTitle) {
    if (!bus) SKIP_WITHOUT_SETUP("needs dbus-daemon");
    // Calls the handler directly, since no player has been started yet that could deliver a key.
    now.pressed(Key::play);
    EXPECT_TRUE(events.seen.empty()) << "a key before any report says nothing";

    // Tab 2 is still playing when tab 1 reports its pause. The keys follow the latest report and
    // not the tab that plays, so they belong to tab 1.
    now.played(1, true, "First tab");
    now.played(2, true, "Second tab");
    now.played(1, false, "First tab");
    EXPECT_EQ(started, 1) << "the player starts once";
    // Properties are set on the player's thread; a call made after them sees them.
    press("PlayPause");
    // Tab 1 is paused, so the toggle asks it to play. The key only asks: the status read next is
    // still Paused, as no new report has come from the tab.
    EXPECT_EQ(events.wait_for(1), std::vector<std::string>{R"(media-key {"tab":1,"play":true})"})
        << "the last report was tab 1, paused";
    EXPECT_NE(property("PlaybackStatus").find("'Paused'"), std::string::npos);
    EXPECT_NE(property("Metadata").find("'First tab'"), std::string::npos);

    // The first entry expected below is the earlier toggle. Play and Pause give a fixed true or
    // false whatever the current state, and Next and Previous name no tab.
    for (const char* key : {"Play", "Pause", "Next", "Previous"}) press(key);
    EXPECT_EQ(events.wait_for(5), (std::vector<std::string>{
                                      R"(media-key {"tab":1,"play":true})", R"(media-key {"tab":1,"play":true})",
                                      R"(media-key {"tab":1,"play":false})", R"(media-key {"next":true})",
                                      R"(media-key {"previous":true})"}));

    now.closed(2);
    EXPECT_NE(property("Metadata").find("'First tab'"), std::string::npos) << "another tab's closing leaves it";
    // Tab 1 made the last report, so its closing ends what the keys refer to and the status turns
    // to Stopped.
    now.closed(1);
    EXPECT_NE(property("PlaybackStatus").find("'Stopped'"), std::string::npos);
    press("PlayPause");
    // The reply shows that the player is still on the bus after the stop, and so the missing event
    // is not due to a player that has gone.
    EXPECT_EQ(gdbus({"--method", "org.freedesktop.DBus.Properties.Get", "org.mpris.MediaPlayer2", "Identity"}),
              "(<'Velk'>,)\n");
    EXPECT_EQ(events.wait_for(5).size(), 5u) << "no key after the last reporter closed";
}

TEST(MediaKeysWithoutABus, TheFirstReportSaysSoOnceAndKeysDoNothing) {
    int started = 0;
    std::vector<std::string> emitted;
    media::NowPlaying now{[&](std::string_view event, const nlohmann::ordered_json&) { emitted.emplace_back(event); },
                          [&](std::function<void(Key)> pressed) {
                              ++started;
                              // Nothing listens at this path, so starting the player fails.
                              return platform::media_keys::Player::start(std::move(pressed),
                                                                         "unix:path=/nonexistent/velk-bus");
                          }};
    now.played(3, true, "T");
    now.played(3, false, "T");
    // Two reports but one attempt, so a failed start is not tried again with each report.
    EXPECT_EQ(started, 1);
    // Delivered by hand, as there is no player. The events can go into a plain list here, because
    // they are emitted on this same thread.
    now.pressed(Key::toggle);
    EXPECT_EQ(emitted, std::vector<std::string>{"media-key"}) << "the keys still follow the reports";
}

}  // namespace
