/*
 * Checks how folders are named to the user, how the list of known places is kept fresh, and what
 * the privacy commands answer. The list's tests pass in their own clock and builder, so a minute
 * goes by without waiting and a build can be made to hang. The command tests swap the home folder
 * and the refused folders for fixed values and go through the router.
 */
#include "velk_terminal/commands/access.hpp"

#include <atomic>
#include <latch>

#include <gtest/gtest.h>

#include "command_harness.hpp"

namespace {

namespace access = velk_terminal::commands::access;
using access::KeptPlaces;
using access::PlaceList;

TEST(AccessShown, APlaceIsShownInItsShortestHonestForm) {
    // Each pair is a folder and the name to show for it. Team and Teamwork share a beginning on
    // purpose: /media/ann/Teamwork/x must not be taken as lying inside /media/ann/Team.
    const PlaceList places = {{"/home/ann/team-drives/work/Google Drive", "Google Drive"},
                              {"/media/ann/Team", "Team"},
                              {"/media/ann/Teamwork/inner", "Inner"}};
    const struct {
        std::string path;
        std::string home;
        std::string text;
    } cases[] = {
        {"/home/ann/Documents/xwechat_files/wxid_2/msg/file", "/home/ann", "WeChat"},
        {"/home/ann/Documents/xwechat_files/wxid_2/msg/file/2025-01", "/home/ann", "WeChat"},
        {"/home/ann/Documents/xwechat_files/wxid_2/msg", "/home/ann", "~/Documents/xwechat_files/wxid_2/msg"},
        {"/home/ann/team-drives/work/Google Drive/My Drive/Plans/Budget.csv", "/home/ann",
         "Google Drive \u00b7 My Drive/Plans/Budget.csv"},
        {"/home/ann/team-drives/work/Google Drive", "/home/ann", "Google Drive"},
        {"/media/ann/Teamwork/x", "/home/ann", "/media/ann/Teamwork/x"},
        {"/media/ann/Team/x", "/home/ann", "Team \u00b7 x"},
        {"/home/ann/docs/plans", "/home/ann", "~/docs/plans"},
        {"/home/ann", "/home/ann", "~/"},
        {"/home/anna/docs", "/home/ann", "/home/anna/docs"},
        {"/srv/share/x", "/home/ann", "/srv/share/x"},
        {"/home/ann/docs", "", "/home/ann/docs"},
        {"/tmp/bad\xff", "/home/ann", "/tmp/bad\xef\xbf\xbd"},
    };
    // A named place wins over the home shorthand: the Google Drive folder lies below home yet is
    // shown by its name. Home matches by whole path parts, so /home/anna is not below /home/ann,
    // and an empty home shortens nothing. For WeChat, msg/file and a folder below it get the name,
    // but msg alone does not.
    for (const auto& c : cases) EXPECT_EQ(access::shown_among(c.path, c.home, places), c.text) << c.path;
}

TEST(KeptPlacesList, IsRebuiltOnceItIsSixtySecondsOld) {
    using namespace std::chrono_literals;
    auto now = KeptPlaces::Clock::time_point{};
    int builds = 0;
    // wait is how long a caller stays for a build before it settles for the old list. At 60 s of
    // real time, each build here finishes before places() returns.
    KeptPlaces kept({.build = [&] {
                         ++builds;
                         return PlaceList{{"/media/ann/Share" + std::to_string(builds), "Share"}};
                     },
                     .now = [&] { return now; },
                     .wait = 60s});
    const struct {
        std::chrono::milliseconds later;
        int builds;
    } steps[] = {{0ms, 1}, {59'999ms, 1}, {1ms, 2}, {30s, 2}, {30s, 3}};
    // The steps add up to 0, 59.999, 60, 90 and 120 s. The list made at 0 still serves at 59.999
    // and is rebuilt at 60; that one is 30 s old at 90 and is replaced at 120, the third build.
    for (const auto& step : steps) {
        now += step.later;
        const auto places = kept.places();
        EXPECT_EQ(builds, step.builds);
        EXPECT_EQ(places.front().first, "/media/ann/Share" + std::to_string(step.builds));
    }
}

TEST(KeptPlacesList, ABlockedRebuildKeepsNobodyWaitingAndTheOldListServes) {
    using namespace std::chrono_literals;
    auto now = KeptPlaces::Clock::time_point{};
    // Atomic, because a build can run on another thread while the test reads the count.
    std::atomic<int> builds = 0;
    // Shared with the builder, so the latch lives for as long as either side still uses it.
    auto release = std::make_shared<std::latch>(1);
    KeptPlaces kept({.build = [&builds, release] {
                         if (++builds == 2) release->wait();  // the second build hangs like a dead mount
                         return PlaceList{{"/media/ann/S" + std::to_string(builds.load()), "S"}};
                     },
                     .now = [&] { return now; },
                     .wait = 20ms});
    // There is no old list to fall back on yet; the first build does not block and gives S1.
    EXPECT_EQ(kept.places().front().first, "/media/ann/S1");
    now += 61s;
    EXPECT_EQ(kept.places().front().first, "/media/ann/S1");  // old list while the rebuild hangs
    EXPECT_EQ(kept.places().front().first, "/media/ann/S1");
    EXPECT_EQ(builds, 2);  // callers join the one rebuild under way
    release->count_down();
    // After the release the rebuild still needs a moment, and until then calls may get S1, so this
    // polls for up to 1000 sleeps of 5 ms. The test's clock stands still at 61 s, so the new list
    // does not age and no third build replaces S2.
    for (int tries = 0; tries < 1000 && kept.places().front().first != "/media/ann/S2"; ++tries)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(kept.places().front().first, "/media/ann/S2");
}

class Privacy : public ::testing::Test {
protected:
    // Registers the commands with a given home, or none. The shown hook passes an empty list of
    // places, so only the home shorthand can shorten a path.
    void install(std::optional<std::filesystem::path> home) {
        ASSERT_TRUE(access::register_access_commands(
            harness_.router,
            {.home = [home] { return home; },
             .refused = [] { return std::vector<std::filesystem::path>{"/home/ann/private", "/srv/locked"}; },
             .shown = [](std::string_view path, const std::filesystem::path& in) {
                 return access::shown_among(path, in, {});
             }}));
    }
    velk_testing::CommandHarness harness_;
};

TEST_F(Privacy, EveryFolderIsReadableHereAndRefusalsAreShownShort) {
    install("/home/ann");
    EXPECT_EQ(harness_.value("full_disk_access"), true);
    EXPECT_EQ(harness_.value("folders_refused"), nlohmann::json({"~/private", "/srv/locked"}));
}

TEST_F(Privacy, NoPrivacyPageOpensAndNoneIsFaked) {
    install(std::nullopt);
    EXPECT_EQ(harness_.value("full_disk_access"), true);
    // With no home there is nothing to shorten against, so the folder under /home/ann is given in
    // full.
    EXPECT_EQ(harness_.value("folders_refused"), nlohmann::json({"/home/ann/private", "/srv/locked"}));
    for (const auto* which : {"files", "full_disk", "photos"})
        EXPECT_EQ(harness_.error("open_privacy_settings", {{"which", which}}),
                  "This computer has no privacy settings for this: Velk can already read every folder you can.");
    // Names are matched exactly: Files with a capital is as unknown as camera or an empty name,
    // and gets a different refusal from the three known pages.
    for (const auto* which : {"Files", "camera", ""})
        EXPECT_EQ(harness_.error("open_privacy_settings", {{"which", which}}), "not a privacy page Velk opens");
}

}  // namespace
