#pragma once
// Decoded pictures as every subsystem passes them: 8-bit RGB, row-major, three
// bytes a pixel, no padding. Decoding the person's files happens in reader
// processes only (korvex/extractor/picture.hpp); what travels here is already
// pixels. Resizing is ours so that models see the pixels their reference
// preparation gives: Catmull-Rom is Pillow's BICUBIC (a = -0.5, the filter
// widened by the scale when shrinking), not OpenCV's cubic (a = -0.75), and
// the triangle is Pillow's BILINEAR, widened the same way.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvex::image {

struct Rgb8 {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 3 bytes

    std::size_t byte_count() const { return std::size_t{width} * height * 3; }
    bool operator==(const Rgb8&) const = default;
};

// The picture resized to exactly width x height with the Catmull-Rom filter,
// the aspect ratio not kept; the same size answers a copy. A picture without
// pixels (decoders refuse those) answers the target size in black.
Rgb8 resize_catmull_rom(const Rgb8& picture, std::uint32_t width, std::uint32_t height);

// The same with the triangle (linear) filter.
Rgb8 resize_triangle(const Rgb8& picture, std::uint32_t width, std::uint32_t height);

// The picture turned by 180 degrees: the last pixel first.
Rgb8 turn_180(const Rgb8& picture);

}  // namespace korvex::image
