#pragma once
// Masking personal identifiers (card numbers, identity numbers of mainland
// China, Singapore, Hong Kong and Malaysia, passport-like numbers, long digit
// runs) so that each keeps its shape but can no longer be read in full.
// Secrets are masked first. Pure functions without failure.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::mask {

std::string mask_identifiers(std::string_view text);

// The values of the ASCII digits "0" to "9" in text order; digits of other
// scripts are skipped.
std::vector<std::uint32_t> ascii_digits(std::string_view text);

}  // namespace korvex::mask
