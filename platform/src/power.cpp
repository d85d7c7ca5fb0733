/*
 * Tells whether the machine runs on battery and whether a power-saving profile is active. The
 * first answer comes from the power-supply folders, read afresh on each call; the second from a
 * platform profile file and, failing that, from running a helper program. Anything that cannot be
 * read or run counts as "no", so callers get a plain bool and never an error.
 */
#include "platform/power.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"

namespace platform::power {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "platform::power";
// Power-supply attributes and the profile name are one short word each.
constexpr std::size_t attribute_cap = 4096;

// The result points into the argument and must not outlive it. For " Mains\n" first is 1 and the
// last non-blank is 5, giving 5 characters; text of blanks only gives an empty view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// An attribute that is missing or unreadable reads as empty: a supply that
// says nothing about itself counts for nothing.
std::string read_attribute(const fs::path& path) {
    const auto content = base::read_file(path, attribute_cap);
    return content ? std::string(trim(*content)) : std::string();
}

// One supply's attributes as trimmed text, left unparsed; an empty string stands for a missing
// one.
struct Supply {
    std::string type;
    std::string online;
    std::string status;
    std::string scope;
};

Supply read_supply(const fs::path& folder) {
    return Supply{
        .type = read_attribute(folder / "type"),
        .online = read_attribute(folder / "online"),
        .status = read_attribute(folder / "status"),
        .scope = read_attribute(folder / "scope"),
    };
}

// Older kernels spell USB chargers as USB_C, USB_PD, USB_DCP and so on.
bool is_external(const Supply& supply) {
    // Types that match nothing here, such as "UPS", are neither external power nor a system
    // battery and so do not affect the result.
    return supply.type == "Mains" || supply.type == "Wireless" || supply.type.starts_with("USB");
}

// USB supplies report 2 for "online, programmable"; any non-zero is online.
bool is_online(const Supply& supply) {
    int value = 0;
    const auto* end = supply.online.data() + supply.online.size();
    const auto [rest, error] = std::from_chars(supply.online.data(), end, value);
    // The whole text must be a number: "1" and "2" are online, while "0", an empty attribute and
    // "1x" are not.
    return error == std::errc() && rest == end && value != 0;
}

// Batteries of a mouse or headset carry scope "Device"; they do not power the machine.
bool is_system_battery(const Supply& supply) {
    return supply.type == "Battery" && supply.scope != "Device";
}

std::vector<Supply> read_supplies(const fs::path& root) {
    std::vector<Supply> supplies;
    std::error_code error;
    // The error_code overloads keep a missing or vanishing folder from throwing. A failure ends
    // the loop, and the supplies read so far are still returned.
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        // Entries under /sys/class are links to the device folders.
        std::error_code kind_error;
        // Uses its own error code, so one entry that cannot be examined is skipped without ending
        // the listing.
        if (it->is_directory(kind_error)) supplies.push_back(read_supply(it->path()));
    }
    // A missing folder is an ordinary case and is not logged.
    if (error && error != std::errc::no_such_file_or_directory) {
        base::log::debug(log_target, "cannot list {}: {}", root.native(), error.message());
    }
    return supplies;
}

bool platform_profile_is_low_power(const fs::path& path) {
    return read_attribute(path) == "low-power";
}

bool daemon_profile_is_power_saver(const fs::path& program, std::chrono::milliseconds time_limit) {
    std::error_code error;
    // Without the program the answer is a silent no; the log lines below are for one that exists
    // but fails.
    if (!fs::is_regular_file(program, error)) return false;
    const auto output = base::process::run(base::process::Command{
        .program = program,
        .args = {"get"},
        .time_limit = time_limit,
        .max_output_bytes = attribute_cap,
    });
    if (!output) {
        base::log::debug(log_target, "cannot run {}: {}", program.native(), output.error().message);
        return false;
    }
    // The program did start, but a failed run's output is not read as a profile name.
    if (!output->success()) {
        base::log::debug(log_target, "{} get failed (exit {}, timed out {})", program.native(),
                         output->exit_code, output->timed_out);
        return false;
    }
    return trim(output->stdout_data) == "power-saver";
}

}  // namespace

LinuxPowerSource::LinuxPowerSource(LinuxPowerPaths paths) : paths_(std::move(paths)) {}

// Needs a system battery that reports "Discharging" and no external supply online. A battery that
// drains while a charger is connected therefore gives false, as does a machine with no battery.
bool LinuxPowerSource::on_battery() const {
    const auto supplies = read_supplies(paths_.power_supply_root);
    const bool external_power = std::ranges::any_of(
        supplies, [](const Supply& supply) { return is_external(supply) && is_online(supply); });
    const bool draining = std::ranges::any_of(supplies, [](const Supply& supply) {
        return is_system_battery(supply) && supply.status == "Discharging";
    });
    return draining && !external_power;
}

bool LinuxPowerSource::saving_power() const {
    // The file is checked first, so the program is started only when the file does not already say
    // "low-power".
    return platform_profile_is_low_power(paths_.platform_profile) ||
           daemon_profile_is_power_saver(paths_.powerprofilesctl, paths_.profile_time_limit);
}

}  // namespace platform::power
