#pragma once
// The small preview a picture travels with when it is sent into a chat: the
// picture fitted into 200, then 128, then 64 pixel squares (aspect kept), laid
// over white, and written as JPEG at quality 70, then 50, then 30; the first
// of those nine that is at most 12,288 bytes is the preview. Decoded under the
// picture reader's pixel cap inside korvex-reader, like every parser of the
// person's files.

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"
#include "korvex/extractor/picture.hpp"

namespace korvex::extractor::preview {

inline constexpr std::uint32_t edges[] = {200, 128, 64};
inline constexpr int qualities[] = {70, 50, 30};
inline constexpr std::size_t max_jpeg_bytes = 12'288;

struct Preview {
    std::string jpeg;          // empty when no encoding fitted
    std::uint32_t width = 0;   // of the whole picture
    std::uint32_t height = 0;  // of the whole picture
    bool operator==(const Preview&) const = default;
};

// The largest size within edge x edge with the picture's aspect, smaller
// pictures enlarged; never 0.
struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};
Size fit_into(std::uint32_t width, std::uint32_t height, std::uint32_t edge);

// The preview of the picture in `bytes`, its JPEG at most `most_bytes`.
// Errors are the picture reader's sentences: not a picture, corrupt, over
// the cap.
base::Result<Preview> make(std::span<const std::uint8_t> bytes, const picture::Limits& limits = {},
                           std::size_t most_bytes = max_jpeg_bytes);

}  // namespace korvex::extractor::preview
