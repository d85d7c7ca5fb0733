#pragma once
// Small JPEG copies of the person's pictures for the interface's tiles and
// viewer: decoded under the picture reader's pixel cap, fitted within a
// square (aspect kept, never enlarged) and written as JPEG. Runs inside
// korvex-reader with the other parsers of the person's files, so a HEIC
// shows in the interface although the application decodes nothing itself.

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"
#include "korvex/extractor/picture.hpp"
#include "korvex/image.hpp"

namespace korvex::extractor::thumbnail {

// The sides the interface asks for: group cards, home feeds, grids, viewer.
inline constexpr std::uint32_t sizes[] = {160, 256, 320, 2048};
bool is_size(std::uint32_t side);

// The size of a width x height picture fitted within side x side: the longer
// side becomes `side` unless the picture is smaller already; never 0.
struct Fit {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Fit&) const = default;
};
Fit fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t side);

// 8-bit RGB as a baseline JPEG of the given quality (1..100).
std::string encode_jpeg(const image::Rgb8& picture, int quality = 85);

// The picture in `bytes` fitted within side x side, as JPEG bytes. Errors
// are the picture reader's sentences ("JPEG: truncated", ...).
base::Result<std::string> make(std::span<const std::uint8_t> bytes, std::uint32_t side,
                               const picture::Limits& limits = {});

}  // namespace korvex::extractor::thumbnail
