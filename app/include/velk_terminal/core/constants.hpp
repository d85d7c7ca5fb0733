#pragma once
// Settings read from the environment at every use.

#include <cstdint>

namespace velk_terminal::constants {

// The vault's step-up window in seconds: VELK_STEP_UP_SECS when it is a whole
// number (an optional leading "+"), at most 300; else 300.
std::uint64_t step_up_secs();

}  // namespace velk_terminal::constants
