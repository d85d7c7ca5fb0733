#pragma once
// Whether the machine runs on battery or is saving power, so background work
// can wait for mains power. Linux reads the kernel's power-supply class and the
// platform power profile; every source is optional, and one that is missing or
// unreadable counts as "on mains, not saving power".

#include <chrono>
#include <filesystem>

namespace platform::power {

class PowerSource {
public:
    virtual ~PowerSource() = default;

    virtual bool on_battery() const = 0;
    virtual bool saving_power() const = 0;
};

// Where the Linux source looks; tests point these at fixture trees.
struct LinuxPowerPaths {
    std::filesystem::path power_supply_root = "/sys/class/power_supply";
    std::filesystem::path platform_profile = "/sys/firmware/acpi/platform_profile";
    std::filesystem::path powerprofilesctl = "/usr/bin/powerprofilesctl";
    // powerprofilesctl waits on the system bus; a hung bus must not hold up a pass.
    std::chrono::milliseconds profile_time_limit{2000};
};

class LinuxPowerSource final : public PowerSource {
public:
    explicit LinuxPowerSource(LinuxPowerPaths paths = {});

    // True when no mains, USB or wireless supply is online and a system
    // battery (not a mouse or headset, whose scope is "Device") is discharging.
    // A desktop without a battery is never on battery.
    bool on_battery() const override;

    // True when the platform profile reads "low-power" or power-profiles-daemon
    // has "power-saver" active.
    bool saving_power() const override;

private:
    LinuxPowerPaths paths_;
};

// Answers what it was given; for tests of code that paces its work.
class FixedPowerSource final : public PowerSource {
public:
    constexpr FixedPowerSource(bool on_battery, bool saving_power)
        : on_battery_(on_battery), saving_power_(saving_power) {}

    bool on_battery() const override { return on_battery_; }
    bool saving_power() const override { return saving_power_; }

private:
    bool on_battery_;
    bool saving_power_;
};

}  // namespace platform::power
