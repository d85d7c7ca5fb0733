#pragma once
// Streams of a compound file (the container of legacy Office documents),
// read from memory with every sector number and chain checked, so a damaged
// or crafted file fails cleanly instead of looping or reading out of bounds.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace korvex::extractor::cfb {

// The content of the first stream named `name` (ASCII, compared without
// regard to case); not_found when the file has none.
base::Result<std::string> stream(std::string_view file, std::string_view name);

}  // namespace korvex::extractor::cfb
