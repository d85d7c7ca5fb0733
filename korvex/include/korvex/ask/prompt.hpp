#pragma once
// The one prompt every model answers from: fixed instructions, what is known
// about the person, the earlier turns, the facts found on this device
// (numbered, so the answer can cite them as [2]) and the question.
//
// Pure and bounded: at most 20 memory lines, the last five turns and the
// first 600 characters (not bytes) of each snippet. The caller masks and
// gates facts and turns before they get here; facts marked `maybe` are left
// out and take no number.

#include <span>
#include <string>
#include <string_view>

#include "korvex/ask/facts.hpp"

namespace korvex::ask {

std::string prompt_knowing(std::string_view question, std::span<const Fact> facts, std::span<const Turn> turns,
                           std::span<const std::string> memory);

}  // namespace korvex::ask
