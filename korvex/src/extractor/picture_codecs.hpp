#pragma once
// The decoders behind picture::decode, one per format family, and what they
// share: the error sentence and the size check every one runs on the header
// before it allocates pixels. Each takes bytes already sniffed as its format;
// none throws for bad input, and none keeps state between calls.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/decoded.hpp"
#include "korvex/extractor/picture.hpp"
#include "korvex/image.hpp"

namespace korvex::extractor::picture {

using Decoding = base::Decoded<image::Rgb8, std::string>;

// "PNG: truncated".
std::string failure(Format format, std::string_view what);

// Why a picture of this size is refused (no pixels, over the cap), or
// nothing. Width and height are as the header claims them.
std::optional<std::string> size_refusal(Format format, std::uint64_t width, std::uint64_t height, const Limits& limits);

// `count` RGBA pixels from `rgba` into `rgb`, as Alpha::over_white lays them.
void over_white(const std::uint8_t* rgba, std::size_t count, std::uint8_t* rgb);

// With min_side above 0, the decoder's own scaling keeps both sides at or
// above it when the picture is larger; 0 decodes at full size. `stored`,
// when given, receives the size the file holds before that scaling.
struct Stored {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
Decoding decode_jpeg(std::span<const std::uint8_t> bytes, const Limits& limits, std::uint32_t min_side,
                     Stored* stored = nullptr);
Decoding decode_png(std::span<const std::uint8_t> bytes, const Limits& limits);
Decoding decode_gif(std::span<const std::uint8_t> bytes, const Limits& limits);
Decoding decode_bmp(std::span<const std::uint8_t> bytes, const Limits& limits);
Decoding decode_tiff(std::span<const std::uint8_t> bytes, const Limits& limits);
Decoding decode_webp(std::span<const std::uint8_t> bytes, const Limits& limits);
Decoding decode_heif(std::span<const std::uint8_t> bytes, const Limits& limits);

}  // namespace korvex::extractor::picture
