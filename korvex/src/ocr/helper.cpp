#include "korvex/ocr/helper.hpp"

#include <cstdlib>
#include <system_error>

namespace korvex::ocr {

std::optional<std::filesystem::path> macos_vision_binary_path() {
    std::error_code error;
    if (const char* chosen = std::getenv("KORVEX_GLYPH_SCAN_BINARY"); chosen && *chosen) {
        if (std::filesystem::exists(chosen, error)) return std::filesystem::path(chosen);
    }
    const std::filesystem::path built = KORVEX_GLYPH_SCAN_BUILT;
    if (std::filesystem::exists(built, error)) return built;
    return std::nullopt;
}

}  // namespace korvex::ocr
