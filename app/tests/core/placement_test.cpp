/*
 * Follows a window's placement from the saved file to the opening position and back to the file.
 * The first tests call plain functions that check a saved rectangle against the monitors, work out
 * an opening size and read or write the JSON; one more covers the webview's user agent. The
 * `KeepPlaced` tests drive the keeper with a fake window and a clock moved by hand, while its work
 * finishes outside the test's own control. They therefore keep to one order: report a change, wait
 * until the keeper sleeps on the clock, advance it, then wait for the round to end.
 */
#include "velk_terminal/core/placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/fs.hpp"
#include "platform/shell_fake.hpp"
#include "velk_testing/support.hpp"

namespace {

using platform::shell::LogicalRect;
using velk_terminal::utils::Placed;
using velk_terminal::utils::Size;
namespace utils = velk_terminal::utils;
namespace window = velk_terminal::utils::window;

const std::vector<LogicalRect> one_monitor{{0, 0, 1440, 900}};

TEST(Placement, SavedPlacementIsClampedOrRefused) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::optional<Placed> saved;
        std::vector<LogicalRect> monitors;
        std::optional<Placed> expected;
    };
    // The two monitors meet at x = 1440, which lets the last row test who owns the shared edge.
    const std::vector<LogicalRect> two{{0, 0, 1440, 900}, {1440, 0, 1920, 1080}};
    // Position and size are treated apart. The size is cut to the monitor's, and the left and top
    // edges are pulled in, but a window that reaches past the right edge is not moved back: 100 +
    // 1440 still ends at 1540. In the last row the probe point falls on 1440, which belongs to the
    // second monitor, so x goes from 1360 to 1440.
    const std::vector<Case> cases{
        {"none saved", std::nullopt, one_monitor, std::nullopt},
        {"probe off every monitor", Placed{-2000, 100, 800, 600}, one_monitor, std::nullopt},
        {"larger than the monitor", Placed{100, 50, 3000, 2000}, one_monitor, Placed{100, 50, 1440, 900}},
        {"left edge pulled in", Placed{-10, 5, 800, 600}, one_monitor, Placed{0, 5, 800, 600}},
        {"smallest accepted", Placed{10, 10, 720, 480}, one_monitor, Placed{10, 10, 720, 480}},
        {"too narrow", Placed{10, 10, 719, 480}, one_monitor, std::nullopt},
        {"too low", Placed{10, 10, 720, 479}, one_monitor, std::nullopt},
        {"NaN width", Placed{10, 10, nan, 600}, one_monitor, std::nullopt},
        {"NaN x", Placed{nan, 10, 800, 600}, one_monitor, std::nullopt},
        {"infinite y", Placed{10, inf, 800, 600}, one_monitor, std::nullopt},
        {"no monitors", Placed{10, 10, 800, 600}, {}, std::nullopt},
        {"second monitor", Placed{1500, -10, 2500, 700}, two, Placed{1500, 0, 1920, 700}},
        {"probe on the right edge belongs to the next", Placed{1360, 10, 800, 600}, two, Placed{1440, 10, 800, 600}},
    };
    for (const Case& c : cases) EXPECT_EQ(utils::placed_on(c.saved, c.monitors), c.expected) << c.name;
}

TEST(Placement, OpeningSizeIsNinetyFivePercentCapped) {
    // Each side is taken at 95 percent and then capped at 1120 by 760. For 1440 by 900 that gives
    // 1368 by 855, so both caps apply; 1000 by 700 stays under them at 950 by 665. A monitor with
    // a side of 0 is treated like an unknown one.
    const std::vector<std::pair<std::optional<Size>, Size>> cases{
        {Size{1440, 900}, Size{1120, 760}},
        {Size{1000, 700}, Size{950, 665}},
        {Size{1001, 701}, Size{951, 666}},  // 950.95 and 665.95 round up
        {std::nullopt, Size{1120, 760}},
        {Size{0, 700}, Size{1120, 760}},
    };
    for (const auto& [primary, expected] : cases) EXPECT_EQ(utils::opening_size(primary), expected);
}

TEST(Placement, OpeningUsesTheSavedPlacementElseCentresOnThePrimary) {
    // The primary monitor is second in the list on purpose. Code that took the first one would
    // open at 950 by 665 in the refused case below, not at 1120 by 760.
    const std::vector<platform::shell::Monitor> monitors{{"left", {0, 0, 1000, 700}, 2, false},
                                                         {"right", {1000, 0, 1440, 900}, 1, true}};
    const auto usable = utils::opening_placement(Placed{1100, 20, 800, 600}, monitors);
    ASSERT_TRUE(usable.position);
    EXPECT_EQ(usable.position->x, 1100);
    EXPECT_EQ(usable.inner, (Size{800, 600}));

    // x = 5000 lies beyond the right monitor, which ends at 2440. The saved size is then dropped
    // along with the position, and the missing position tells the caller to centre the window.
    const auto refused = utils::opening_placement(Placed{5000, 20, 800, 600}, monitors);
    EXPECT_FALSE(refused.position);
    EXPECT_EQ(refused.inner, (Size{1120, 760}));
}

TEST(Placement, PlacementFileFormsAndDamage) {
    const base::PrivateTempDir dir = velk_testing::ok(base::PrivateTempDir::create());
    const auto file = dir.path() / "window.json";
    // Two forms are read: an object with its keys in any order, and an array of exactly four
    // numbers in the order x, y, width, height. Anything else gives no placement at all, not one
    // with gaps filled in.
    const std::vector<std::pair<std::string, std::optional<Placed>>> cases{
        {R"({"x":1,"y":2,"width":800,"height":600})", Placed{1, 2, 800, 600}},
        {R"({"height":600,"width":800.5,"y":-2,"x":1})", Placed{1, -2, 800.5, 600}},
        {"[1, 2, 800, 600]", Placed{1, 2, 800, 600}},
        {R"({"x":1,"y":2,"width":800})", std::nullopt},
        {R"({"x":"1","y":2,"width":800,"height":600})", std::nullopt},
        {"[1, 2, 800]", std::nullopt},
        {"[1, 2, 800, 600, 5]", std::nullopt},
        {"{\"x\":1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // If this write failed, the file would still hold the text of the row before and the
        // comparison would mean nothing, so the test stops here.
        ASSERT_TRUE(base::write_file_atomic(file, text));
        EXPECT_EQ(utils::read_placed(file), expected) << text;
    }
    // A missing file and a damaged one give the same answer, so the caller has one case to handle.
    EXPECT_EQ(utils::read_placed(dir.path() / "missing.json"), std::nullopt);
    // The writer's key order is fixed, and whole numbers carry a decimal part because the fields
    // are doubles.
    EXPECT_EQ(utils::placed_json({1.5, -2, 800, 600}), R"({"x":1.5,"y":-2.0,"width":800.0,"height":600.0})");
}

TEST(UserAgent, SafariVersionFromTheInfoFileOrTheDefault) {
    const base::PrivateTempDir dir = velk_testing::ok(base::PrivateTempDir::create());
    const auto plist = dir.path() / "Info.plist";
    // The newline and tab between key and value make the reader skip white space there.
    const auto with_version = [](std::string_view version) {
        return "<dict><key>CFBundleName</key><string>Safari</string>"
               "<key>CFBundleShortVersionString</key>\n\t<string>" + std::string(version) + "</string></dict>";
    };
    // White space around the version is trimmed, but inside it is refused, as are letters and an
    // empty value. The last row has a good number whose closing tag is cut off, and it falls back
    // to the default too.
    const std::vector<std::pair<std::string, std::string>> cases{
        {with_version("17.4.1"), "17.4.1"},
        {with_version("  18.0 "), "18.0"},
        {with_version("17 4"), "26.0"},
        {with_version("17.4b"), "26.0"},
        {with_version(""), "26.0"},
        {"<key>CFBundleShortVersionString</key><string>17.4", "26.0"},
    };
    for (const auto& [text, version] : cases) {
        ASSERT_TRUE(base::write_file_atomic(plist, text));
        EXPECT_TRUE(window::webview_user_agent(plist).ends_with("Version/" + version + " Safari/605.1.15")) << text;
    }
    EXPECT_EQ(window::webview_user_agent(dir.path() / "absent"),
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
              "Version/26.0 Safari/605.1.15");
}

// The keeper writes once the window has been still for 500 ms on its clock.
class KeepPlaced : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake window reports physical pixels. At scale 2 this state is saved as 100, 50, 800,
        // 600.
        window_->set_state({.scale_factor = 2, .outer_position = {200, 100}, .inner_size = {1600, 1200}});
    }

    // Waits (bounded) for the keeper to finish `rounds` deadlines.
    void wait_rounds(std::size_t rounds) {
        // The manual clock does not tell when the keeper has finished its work, so this polls in
        // real time, up to 5000 sleeps of at least 1 ms. The check after it is for equality, so
        // one round too many fails as well.
        for (int i = 0; i < 5000 && keeper_.rounds() < rounds; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(keeper_.rounds(), rounds);
    }

    base::ManualClock clock_;
    base::PrivateTempDir dir_ = velk_testing::ok(base::PrivateTempDir::create());
    // The `nested` folder does not exist yet, so the keeper has to make it before it can write.
    std::filesystem::path file_ = dir_.path() / "nested" / "window.json";
    std::shared_ptr<platform::shell::FakeWindow> window_ = std::make_shared<platform::shell::FakeWindow>("main");
    // Declared last, so it is built on a finished clock and destroyed before the clock and the
    // folder it may still be using.
    window::PlacementKeeper keeper_{clock_};
};

TEST_F(KeepPlaced, TwentyMovesWithinADragWriteOnceAfterTheLast) {
    // Each report starts the quiet time again. The last x is 219, which is 109.5 at scale 2, and
    // 15 ms have already passed since that report when the loop ends.
    for (int i = 0; i < 20; ++i) {
        window_->set_state({.scale_factor = 2, .outer_position = {200.0 + i, 100}, .inner_size = {1600, 1200}});
        keeper_.keep_placed(window_, file_);
        clock_.advance(std::chrono::milliseconds(15));
    }
    clock_.wait_for_sleepers(1);
    // 15 + 484 makes 499 ms since the last move, one short of the deadline. Waiting for the
    // sleeper again shows that the keeper is still asleep, so the missing file is not just a write
    // in progress.
    clock_.advance(std::chrono::milliseconds(499 - 15));
    clock_.wait_for_sleepers(1);
    EXPECT_FALSE(std::filesystem::exists(file_));

    clock_.advance(std::chrono::milliseconds(1));
    // One round for all twenty reports: they share a single deadline.
    wait_rounds(1);
    EXPECT_EQ(utils::read_placed(file_), (Placed{109.5, 50, 800, 600}));
}

TEST_F(KeepPlaced, MinimisedFullScreenAndUnknownGeometryAreNotSaved) {
    const std::vector<platform::shell::FakeWindow::State> states{
        {.scale_factor = 1, .outer_position = {1, 1}, .inner_size = {800, 600}, .minimized = true},
        {.scale_factor = 1, .outer_position = {1, 1}, .inner_size = {800, 600}, .fullscreen = true},
        {.scale_factor = 1, .outer_position = {}, .inner_size = {}, .geometry_fails = true},
    };
    for (std::size_t i = 0; i < states.size(); ++i) {
        window_->set_state(states[i]);
        keeper_.keep_placed(window_, file_);
        clock_.wait_for_sleepers(1);
        clock_.advance(window::placement_quiet);
        // A round counts even when it saves nothing, and the count runs on over the states. Once
        // it has gone up, the missing file below is final.
        wait_rounds(i + 1);
        EXPECT_FALSE(std::filesystem::exists(file_)) << i;
    }
}

TEST_F(KeepPlaced, UnwritableFolderIsSilentAndKeepsWorking) {
    // A regular file stands where the parent folder should be, so the folder cannot be made and
    // the write has to fail.
    const auto blocked = dir_.path() / "blocked";
    ASSERT_TRUE(base::write_file_atomic(blocked, "a file, not a folder"));
    keeper_.keep_placed(window_, blocked / "window.json");
    clock_.wait_for_sleepers(1);
    clock_.advance(window::placement_quiet);
    wait_rounds(1);

    // The same keeper is used again with a good path, which shows that a failed write does not end
    // its work.
    keeper_.keep_placed(window_, file_);
    clock_.wait_for_sleepers(1);
    clock_.advance(window::placement_quiet);
    wait_rounds(2);
    EXPECT_EQ(utils::read_placed(file_), (Placed{100, 50, 800, 600}));
}

}  // namespace
