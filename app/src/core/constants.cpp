/*
 * Reads the step-up time from the environment, which can shorten the 300-second default but never
 * lengthen it.
 */
#include "velk_terminal/core/constants.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "velk_text/chars.hpp"

namespace velk_terminal::constants {

namespace {
constexpr std::uint64_t max_step_up_secs = 300;
}

// " +45 " gives 45 and "900" gives 300; "-5", "1.5" and blank text fall back to 300.
std::uint64_t step_up_secs() {
    const char* set = std::getenv("VELK_STEP_UP_SECS");
    if (set == nullptr) return max_step_up_secs;
    const std::string trimmed = velk_text::trim_space(set);
    std::string_view digits = trimmed;
    // `from_chars` accepts no leading plus.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return max_step_up_secs;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Catches digits too large for 64 bits.
    if (error != std::errc{} || end != digits.data() + digits.size()) return max_step_up_secs;
    return std::min(value, max_step_up_secs);
}

}  // namespace velk_terminal::constants
