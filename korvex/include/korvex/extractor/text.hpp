#pragma once
// A plain-text file as text: its first 16 MiB, decoded whatever the encoding.

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace korvex::extractor::plain_text {

inline constexpr std::size_t max_bytes = 16u << 20;

// Open and read errors are the result; decoding never fails.
base::Result<std::string> extract_plain_text(const std::filesystem::path& path);

}  // namespace korvex::extractor::plain_text
