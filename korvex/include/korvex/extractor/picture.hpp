#pragma once
// Pictures of the person's files, recognised by their bytes (never their
// names) and decoded to 8-bit RGB: JPEG, PNG, GIF (its first frame), BMP,
// TIFF, WebP, HEIC/HEIF. Grey, palette, 16-bit and alpha pictures come out as
// plain RGB, alpha dropped unless the caller asks for it laid over white
// (PNG, GIF, WebP and HEIF; the rest drop it). The size a header claims is checked against the
// pixel cap before any pixel buffer exists, so a decompression bomb fails as
// that file's error. Runs inside korvex-reader, like every parser of the
// person's files; clang builds it too, for the fuzz target.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/decoded.hpp"
#include "korvex/image.hpp"

namespace korvex::extractor::picture {

// 100 megapixels: a 12,000 x 8,000 panorama passes, a 60,000 x 60,000 header not.
inline constexpr std::uint64_t default_pixel_cap = 100'000'000;

enum class Format { jpeg, png, gif, bmp, tiff, webp, heif };

std::string_view to_string(Format format);

// The format the first bytes show; none for anything else (a text file
// named .jpg). Needs at most the first 32 bytes.
std::optional<Format> sniff(std::span<const std::uint8_t> head);

// What becomes of a pixel's alpha a: dropped, the colour kept as stored, or
// laid over white, each channel c becoming ((255 - a) * 255 + c * a) / 255,
// so a transparent area shows white rather than the colour it hides.
enum class Alpha { drop, over_white };

struct Limits {
    std::uint64_t pixel_cap = default_pixel_cap;
    Alpha alpha = Alpha::drop;
};

// Errors are plain sentences naming the format ("not a picture korvex reads",
// "PNG: truncated", "JPEG: 60000 x 60000 is over the 100000000-pixel cap").
base::Decoded<image::Rgb8, std::string> decode(std::span<const std::uint8_t> bytes, const Limits& limits = {});

// The picture resized to side x side (Catmull-Rom, aspect not kept), as the
// image model's preparation starts. A JPEG may first be scaled down in its
// own decoder (DCT scaling) to no less than twice the side, which keeps the
// full-size pixels of a large photo from ever existing.
base::Decoded<image::Rgb8, std::string> decode_square(std::span<const std::uint8_t> bytes, std::uint32_t side,
                                                      const Limits& limits = {});

}  // namespace korvex::extractor::picture
