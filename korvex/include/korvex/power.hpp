#pragma once
// May the stages run heavy work (speech transcription and the like) now?
// Not on battery and not while the machine saves power, unless the person
// insists with KORVEX_WORK_HARD=1. Every call asks afresh; nothing is kept.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/power.hpp"

namespace korvex::power {

bool may_work_hard(const platform::power::PowerSource& source);
// Asks the Linux power supplies and power profile.
bool may_work_hard();

// Runs macOS's `pmset` with one or two arguments and answers its standard
// output (invalid UTF-8 replaced), whatever its exit status; none when it
// cannot be started or does not finish in time. It is looked for only at
// fixed absolute paths, never through PATH, so on Linux it answers none.
std::optional<std::string> pmset(const std::vector<std::string>& args);
// The same, running the first of `locations` that exists; relative ones are skipped.
std::optional<std::string> pmset(const std::vector<std::string>& args,
                                 std::span<const std::filesystem::path> locations);

// Whether `pmset -g` output shows Low Power Mode on: a "lowpowermode 1" or
// "powermode 1" line in the "Currently in use:" section.
bool saving_power_in(std::string_view settings);

}  // namespace korvex::power
