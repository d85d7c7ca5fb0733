// BMP, our own reader: no library here reads it from memory, and the forms
// in use are few. Uncompressed 24- and 32-bit pictures (32-bit with plain
// byte masks) and 8-bit palette pictures, stored bottom-up or top-down;
// anything else is refused by name. Every offset is checked against the
// bytes before it is read.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "extractor/picture_codecs.hpp"

namespace korvex::extractor::picture {
namespace {

constexpr std::size_t file_header_bytes = 14;
constexpr std::uint32_t info_header_bytes = 40;
constexpr std::uint32_t uncompressed = 0;
constexpr std::uint32_t bit_fields = 3;

std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return u16_at(bytes, at) | (std::uint32_t{u16_at(bytes, at + 2)} << 16);
}

struct Header {
    std::int64_t width = 0;
    std::int64_t height = 0;  // negative: stored top-down
    std::uint16_t bits = 0;
    std::uint32_t compression = 0;
    std::uint32_t pixels_at = 0;
    std::size_t palette_at = 0;
    std::uint32_t palette_size = 0;
    std::array<std::uint32_t, 3> masks{};  // red, green, blue
};

// Which byte of a 32-bit pixel each colour takes; only whole-byte masks,
// which is what writers produce, are read.
std::optional<std::array<int, 3>> mask_bytes(const std::array<std::uint32_t, 3>& masks) {
    std::array<int, 3> bytes{};
    for (std::size_t c = 0; c < 3; ++c) {
        bytes[c] = -1;
        for (int b = 0; b < 4; ++b) {
            if (masks[c] == std::uint32_t{0xFF} << (8 * b)) bytes[c] = b;
        }
        if (bytes[c] < 0) return std::nullopt;
    }
    return bytes;
}

std::optional<std::string> read_header(std::span<const std::uint8_t> bytes, Header& header) {
    if (bytes.size() < file_header_bytes + info_header_bytes) return failure(Format::bmp, "truncated");
    const std::uint32_t info_bytes = u32_at(bytes, 14);
    if (info_bytes < info_header_bytes) return failure(Format::bmp, "the old OS/2 header is not read");
    if (file_header_bytes + std::uint64_t{info_bytes} > bytes.size()) return failure(Format::bmp, "truncated");
    header.pixels_at = u32_at(bytes, 10);
    header.width = static_cast<std::int32_t>(u32_at(bytes, 18));
    header.height = static_cast<std::int32_t>(u32_at(bytes, 22));
    header.bits = u16_at(bytes, 28);
    header.compression = u32_at(bytes, 30);
    header.palette_size = u32_at(bytes, 46);
    header.palette_at = file_header_bytes + info_bytes;
    if (header.compression == bit_fields) {
        // The masks follow a 40-byte header, and sit inside the longer ones.
        const std::size_t at = file_header_bytes + info_header_bytes;
        if (at + 12 > bytes.size()) return failure(Format::bmp, "truncated");
        header.masks = {u32_at(bytes, at), u32_at(bytes, at + 4), u32_at(bytes, at + 8)};
        if (info_bytes == info_header_bytes) header.palette_at += 12;
    }
    const bool plain = header.compression == uncompressed;
    const bool masked = header.compression == bit_fields && header.bits == 32;
    if (!plain && !masked) return failure(Format::bmp, "compressed pictures are not read");
    if (header.bits != 8 && header.bits != 24 && header.bits != 32) {
        return failure(Format::bmp, std::to_string(header.bits) + "-bit pictures are not read");
    }
    if (header.width < 0) return failure(Format::bmp, "negative width");
    return std::nullopt;
}

// The 256 colours an index may name, blue-green-red-unused on file; those
// past the table are black.
std::array<std::array<std::uint8_t, 3>, 256> read_palette(std::span<const std::uint8_t> bytes, const Header& header) {
    std::array<std::array<std::uint8_t, 3>, 256> colours{};
    const std::size_t count = header.palette_size == 0 ? 256 : std::min<std::size_t>(header.palette_size, 256);
    for (std::size_t i = 0; i < count && header.palette_at + i * 4 + 3 <= bytes.size(); ++i) {
        const std::size_t at = header.palette_at + i * 4;
        colours[i] = {bytes[at + 2], bytes[at + 1], bytes[at]};
    }
    return colours;
}

}  // namespace

Decoding decode_bmp(std::span<const std::uint8_t> bytes, const Limits& limits) {
    Header header;
    if (auto refused = read_header(bytes, header)) return *refused;
    const std::uint64_t width = static_cast<std::uint64_t>(header.width);
    const std::uint64_t height = static_cast<std::uint64_t>(header.height < 0 ? -header.height : header.height);
    if (auto refused = size_refusal(Format::bmp, width, height, limits)) return *refused;
    const std::uint64_t stride = (width * header.bits + 31) / 32 * 4;
    if (header.pixels_at + stride * height > bytes.size()) return failure(Format::bmp, "truncated");

    std::array<int, 3> channel{2, 1, 0};  // blue, green, red on file
    if (header.compression == bit_fields) {
        const auto masked = mask_bytes(header.masks);
        if (!masked) return failure(Format::bmp, "colour masks other than whole bytes are not read");
        channel = *masked;
    }
    const auto colours = read_palette(bytes, header);
    image::Rgb8 picture{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
    picture.pixels.resize(picture.byte_count());
    const std::size_t step = header.bits / 8;
    for (std::uint64_t y = 0; y < height; ++y) {
        const std::uint64_t stored = header.height < 0 ? y : height - 1 - y;
        const std::uint8_t* from = bytes.data() + header.pixels_at + stored * stride;
        std::uint8_t* into = &picture.pixels[y * width * 3];
        for (std::uint64_t x = 0; x < width; ++x, from += step, into += 3) {
            if (header.bits == 8) {
                const auto& colour = colours[*from];
                into[0] = colour[0];
                into[1] = colour[1];
                into[2] = colour[2];
            } else {
                into[0] = from[channel[0]];
                into[1] = from[channel[1]];
                into[2] = from[channel[2]];
            }
        }
    }
    return picture;
}

}  // namespace korvex::extractor::picture
