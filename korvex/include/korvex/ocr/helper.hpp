#pragma once
// The recognition helper program (glyph_scan_bin) and where it is found.

#include <filesystem>
#include <optional>

namespace korvex::ocr {

// KORVEX_GLYPH_SCAN_BINARY when it names an existing file, else the helper
// this build made, if it is there.
std::optional<std::filesystem::path> macos_vision_binary_path();

}  // namespace korvex::ocr
