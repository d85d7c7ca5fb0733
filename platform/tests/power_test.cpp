/*
 * Builds small imitations of the kernel's power files and of the powerprofilesctl command in a
 * temporary folder, then asks LinuxPowerSource two questions: is the machine on battery, and is it
 * saving power. Each case gets a new PowerFixture, adds the sources it needs and leaves the rest
 * missing. The source is pointed at the fixture's paths, so the real machine's battery and profile
 * do not affect the results.
 */
#include "platform/power.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"

namespace {

namespace fs = std::filesystem;
using platform::power::LinuxPowerPaths;
using platform::power::LinuxPowerSource;
using namespace std::chrono_literals;

using Attributes = std::map<std::string, std::string>;

// One supply: the name of its folder, and for each attribute a file name with its content.
struct SupplySpec {
    std::string name;
    Attributes attributes;
};

// A sysfs look-alike: device folders elsewhere, linked from the class folder
// as the kernel does. Every source starts out absent.
class PowerFixture {
public:
    // Sets paths without creating anything at them, which is how a source starts out absent. The
    // 300 ms limit keeps the case with the slow command short.
    PowerFixture() {
        paths_.power_supply_root = dir_.path() / "class" / "power_supply";
        paths_.platform_profile = dir_.path() / "platform_profile";
        paths_.powerprofilesctl = dir_.path() / "powerprofilesctl";
        paths_.profile_time_limit = 300ms;
    }

    // The class folder has to exist before the link can be made in it. Values end in a newline, as
    // they do in sysfs, so a reader that compares untrimmed text would fail these tests.
    void add_supply(const SupplySpec& supply) const {
        const fs::path device = dir_.path() / "devices" / supply.name;
        fs::create_directories(device);
        fs::create_directories(paths_.power_supply_root);
        for (const auto& [attribute, value] : supply.attributes) write(device / attribute, value + "\n");
        fs::create_directory_symlink(device, paths_.power_supply_root / supply.name);
    }

    void set_platform_profile(const std::string& profile) const { write(paths_.platform_profile, profile + "\n"); }

    // Mode 0700 makes the script executable; the default 0600 used for the other files would keep
    // it from starting.
    void set_powerprofilesctl(const std::string& script) const {
        write(paths_.powerprofilesctl, "#!/bin/sh\n" + script + "\n", 0700);
    }

    LinuxPowerSource source() const { return LinuxPowerSource(paths_); }
    const LinuxPowerPaths& paths() const { return paths_; }

private:
    // Returns void because ASSERT_TRUE leaves the function with a plain return.
    static void write(const fs::path& path, const std::string& text, mode_t mode = 0600) {
        ASSERT_TRUE(base::write_file_atomic(path, text, mode)) << path;
    }

    base::PrivateTempDir dir_ = base::PrivateTempDir::create().value();
    LinuxPowerPaths paths_;
};

const SupplySpec ac_online{"AC", {{"type", "Mains"}, {"online", "1"}}};
const SupplySpec ac_offline{"AC", {{"type", "Mains"}, {"online", "0"}}};
// This charger reports online as 2, so a check for exactly 1 would take it for unplugged.
const SupplySpec usb_c_online{"ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "2"}}};

SupplySpec battery(const std::string& name, const std::string& status) {
    return {name, {{"type", "Battery"}, {"status", status}, {"scope", "System"}}};
}

TEST(LinuxPowerSource, OnBatteryOnlyWhenASystemBatteryDrainsWithoutOutsidePower) {
    // A mouse battery is marked with the scope Device. Its draining says nothing about the
    // computer, so it must not count.
    const SupplySpec mouse{"hidpp_battery_0", {{"type", "Battery"}, {"status", "Discharging"}, {"scope", "Device"}}};
    // Without a scope attribute a battery is taken as the system's own, and its discharging
    // counts.
    const SupplySpec battery_without_scope{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}};
    struct Case {
        const char* name;
        std::vector<SupplySpec> supplies;
        bool on_battery;
    };
    // The answer is true when at least one system battery is discharging and no mains or USB
    // supply is online. BAT0 full with BAT1 discharging gives true; the same discharging battery
    // with AC online gives false. "Not charging" is not draining, even with the adapter unplugged.
    const std::vector<Case> cases = {
        {"no supplies", {}, false},
        {"desktop on mains", {ac_online}, false},
        {"battery discharging, no adapter", {battery("BAT0", "Discharging")}, true},
        {"battery discharging, adapter unplugged", {ac_offline, battery("BAT0", "Discharging")}, true},
        {"battery discharging, adapter online", {ac_online, battery("BAT0", "Discharging")}, false},
        {"battery discharging, USB-C charger online", {usb_c_online, battery("BAT0", "Discharging")}, false},
        {"battery not charging", {ac_offline, battery("BAT0", "Not charging")}, false},
        {"battery full", {battery("BAT0", "Full")}, false},
        {"one of two batteries discharging", {battery("BAT0", "Full"), battery("BAT1", "Discharging")}, true},
        {"only a mouse battery discharging", {ac_offline, mouse}, false},
        {"battery without a scope attribute", {battery_without_scope}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PowerFixture fixture;
        // Made even when no supply follows, so "no supplies" means an empty class folder. The
        // missing folder is left to the last test.
        fs::create_directories(fixture.paths().power_supply_root);
        for (const auto& supply : c.supplies) fixture.add_supply(supply);
        EXPECT_EQ(fixture.source().on_battery(), c.on_battery);
    }
}

TEST(LinuxPowerSource, SavingPowerFromPlatformProfileOrDaemon) {
    struct Case {
        const char* name;
        std::optional<std::string> platform_profile;
        std::optional<std::string> powerprofilesctl;
        bool saving_power;
    };
    // Either source can say that power is being saved, and a balanced profile does not overrule a
    // daemon that prints power-saver. The command's output counts only if it exits with success
    // and in time: exit 1 after the right word gives false, and so does sleeping 5 seconds against
    // a limit of 300 ms.
    const std::vector<Case> cases = {
        {"platform profile low-power", "low-power", std::nullopt, true},
        {"platform profile balanced", "balanced", std::nullopt, false},
        {"daemon power-saver", std::nullopt, "echo power-saver", true},
        {"daemon balanced", std::nullopt, "echo balanced", false},
        {"daemon fails after printing power-saver", std::nullopt, "echo power-saver; exit 1", false},
        {"daemon too slow to answer", std::nullopt, "sleep 5; echo power-saver", false},
        {"balanced profile, daemon power-saver", "balanced", "echo power-saver", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PowerFixture fixture;
        if (c.platform_profile) fixture.set_platform_profile(*c.platform_profile);
        if (c.powerprofilesctl) fixture.set_powerprofilesctl(*c.powerprofilesctl);
        EXPECT_EQ(fixture.source().saving_power(), c.saving_power);
    }
}

// Neither the class folder, the profile file nor the command exists here. A machine without these
// sources is treated as plugged in and not saving.
TEST(LinuxPowerSource, MissingSourcesMeanMainsAndNotSaving) {
    const PowerFixture fixture;
    const auto source = fixture.source();
    EXPECT_FALSE(source.on_battery());
    EXPECT_FALSE(source.saving_power());
}

}  // namespace
