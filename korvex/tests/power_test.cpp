/*
 * Checks when heavy work may run, and how the power settings behind that decision are obtained.
 * The decision is tested with fixed power sources, and the reading of settings with plain text, so
 * neither depends on the machine's real state. Starting the settings program is tested with small
 * shell scripts in a private folder, passed in as the locations to try.
 */
#include "korvex/power.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

using velk_testing::ScopedEnv;

namespace fs = std::filesystem;
using korvex::power::may_work_hard;
using korvex::power::pmset;
using korvex::power::saving_power_in;
using platform::power::FixedPowerSource;


TEST(MayWorkHard, WaitsOnBatteryOrWhileSavingPower) {
    // A value of "1" inherited from the caller's environment would make every case true, so the
    // variable is removed first.
    const ScopedEnv unset("KORVEX_WORK_HARD", std::nullopt);
    struct Case {
        const char* name;
        bool on_battery;
        bool saving_power;
        bool may;
    };
    const std::vector<Case> cases = {
        {"mains", false, false, true},
        {"battery", true, false, false},
        {"saving power", false, true, false},
        {"battery and saving power", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(may_work_hard(FixedPowerSource(c.on_battery, c.saving_power)), c.may);
    }
}

TEST(MayWorkHard, OnlyExactlyOneInTheVariableOverridesBattery) {
    // Both reasons to wait are present, so a true answer can only come from the variable.
    const FixedPowerSource on_battery_saving(true, true);
    struct Case {
        std::string value;
        bool may;
    };
    // The value is compared whole, without trimming or reading it as a number: "1 " and "01" do
    // not count.
    const std::vector<Case> cases = {
        {"1", true}, {"yes", false}, {"true", false}, {"1 ", false}, {" 1", false}, {"01", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("KORVEX_WORK_HARD='" + c.value + "'");
        const ScopedEnv work_hard("KORVEX_WORK_HARD", c.value);
        EXPECT_EQ(may_work_hard(on_battery_saving), c.may);
    }
}

// The first setting stands before the section in use, and the "sleep" line carries extra words
// after its value. Only "lowpowermode 1" makes the answer true.
constexpr const char* sample_settings = R"(System-wide power settings:
 SleepDisabled		0
Currently in use:
 standby              1
 Sleep On Power Button 1
 hibernatefile        /var/vm/sleepimage
 powernap             1
 disksleep            10
 sleep                1 (sleep prevented by coreaudiod)
 hibernatemode        3
 displaysleep         10
 tcpkeepalive         1
 lowpowermode         1
 womp                 0
)";

TEST(SavingPowerIn, ReadsOnlyTheFirstTwoWordsOfLinesInUse) {
    struct Case {
        const char* name;
        std::string text;
        bool saving;
    };
    // Reading starts after the first "Currently in use:" line, or at the top if there is none, and
    // ends at an empty line. A line holding only a carriage return counts as empty; one of spaces
    // does not. Words are split on spaces and tabs and compared whole, so "powermode 1 extra"
    // matches while "lowpowermode 10" and "lowpowermodes 1" do not.
    const std::vector<Case> cases = {
        {"full sample", sample_settings, true},
        {"lowpowermode 1 in use", "Currently in use:\n   lowpowermode      1\n", true},
        {"lowpowermode 0 in use", "Currently in use:\n   lowpowermode      0\n", false},
        {"line only before the section", " lowpowermode 1\nCurrently in use:\n standby 1\n", false},
        {"second section is not read", "Currently in use:\n lowpowermode 0\nCurrently in use:\n lowpowermode 1\n",
         false},
        {"no section: whole text read", " lowpowermode 1\n", true},
        {"powermode with a third word", "Currently in use:\n powermode 1 extra\n", true},
        {"tab between words", "Currently in use:\n\tlowpowermode\t1\n", true},
        {"CRLF lines", "Currently in use:\r\n lowpowermode 1\r\n", true},
        {"last line without line feed", "Currently in use:\n standby 1\n lowpowermode 1", true},
        {"empty line ends the section", "Currently in use:\n standby 1\n\n lowpowermode 1\n", false},
        {"empty CRLF line ends the section", "Currently in use:\r\n standby 1\r\n\r\n lowpowermode 1\r\n", false},
        {"line of spaces does not end it", "Currently in use:\n standby 1\n   \n lowpowermode 1\n", true},
        {"value 10", "Currently in use:\n lowpowermode 10\n", false},
        {"other word with 1", "Currently in use:\n lowpowermodes 1\n", false},
        {"name alone", "Currently in use:\n lowpowermode\n", false},
        {"empty text", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(saving_power_in(c.text), c.saving);
    }
}

class Pmset : public ::testing::Test {
protected:
    fs::path script(const std::string& name, const std::string& body) const {
        const fs::path path = dir_.path() / name;
        // Mode 0700 makes the script startable. EXPECT is used because ASSERT returns without a
        // value, which a function returning a path cannot do.
        EXPECT_TRUE(base::write_file_atomic(path, "#!/bin/sh\n" + body + "\n", 0700));
        return path;
    }

    base::PrivateTempDir dir_ = base::PrivateTempDir::create().value();
};

TEST_F(Pmset, AnswersOutputOfFirstPresentLocationWhateverItsExit) {
    const std::vector<fs::path> locations = {
        dir_.path() / "missing",
        script("first", R"(printf '%s|' "$@"; printf 'bad \377 byte'; exit 3)"),
        script("second", "echo second"),
    };
    // The missing location is passed over, and the absence of "second" shows that the search ends
    // at the first program that runs.
    EXPECT_EQ(pmset({"-g", "batt"}, locations), "-g|batt|bad \uFFFD byte");
}

TEST_F(Pmset, NoneWhenNothingCanBeStarted) {
    const fs::path not_executable = dir_.path() / "plain";
    ASSERT_TRUE(base::write_file_atomic(not_executable, "#!/bin/sh\necho hi\n", 0600));
    struct Case {
        const char* name;
        std::vector<fs::path> locations;
    };
    // The relative location names a script that exists and can be run, so it is refused only for
    // not being absolute.
    const std::vector<Case> cases = {
        {"no locations", {}},
        {"nothing there", {dir_.path() / "missing"}},
        {"not executable", {not_executable}},
        {"relative location", {fs::relative(script("relative", "echo found"))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pmset({"-g"}, c.locations), std::nullopt);
    }
}

TEST_F(Pmset, NeverFoundThroughSearchPath) {
    // With no locations given the built-in ones are used, and a real program there would answer
    // and hide what is tested.
    if (fs::exists("/usr/bin/pmset") || fs::exists("/usr/sbin/pmset")) GTEST_SKIP() << "this machine has pmset";
    script("pmset", "echo planted");
    // The search path now holds nothing but the folder with the planted script, so any lookup
    // through it would return "planted" instead of nothing.
    const ScopedEnv path("PATH", dir_.path().native());
    EXPECT_EQ(pmset({"-g"}), std::nullopt);
}

}  // namespace
