/*
 * Makes JPEG thumbnails from encoded pictures. The bytes are sniffed for their format, decoded,
 * shrunk to fit a square of the wanted side and encoded again with libjpeg. Errors inside libjpeg
 * leave through longjmp and come out of the encoder as an empty string, which the last step turns
 * into an ordinary error result.
 */
#include "korvex/extractor/thumbnail.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include "extractor/picture_codecs.hpp"

namespace korvex::extractor::thumbnail {
namespace {

// Writing fails only when memory does; libjpeg's default handler would exit.
struct Trap {
    // Must stay the first member: on_error() gets a pointer to the manager and casts it back to
    // the whole Trap.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void on_error(j_common_ptr info) { std::longjmp(reinterpret_cast<Trap*>(info->err)->jump, 1); }

// Lives in the caller of compress(), so its destructor still runs after a longjmp and releases
// both libjpeg's state and the output buffer. `info` starts zeroed, which lets
// jpeg_destroy_compress() cope with a compressor that was never created.
struct Compress {
    jpeg_compress_struct info{};
    Trap trap{};
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    Compress() = default;
    Compress(const Compress&) = delete;
    Compress& operator=(const Compress&) = delete;
    ~Compress() {
        jpeg_destroy_compress(&info);
        std::free(out);
    }
};

bool compress(Compress& c, const image::Rgb8& picture, int quality) {
    c.info.err = jpeg_std_error(&c.trap.manager);
    c.trap.manager.error_exit = on_error;
    // Has to be set before the first libjpeg call that can fail, since on_error() jumps here.
    if (setjmp(c.trap.jump)) return false;
    jpeg_create_compress(&c.info);
    jpeg_mem_dest(&c.info, &c.out, &c.out_size);
    c.info.image_width = picture.width;
    c.info.image_height = picture.height;
    c.info.input_components = 3;
    c.info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c.info);
    jpeg_set_quality(&c.info, std::clamp(quality, 1, 100), TRUE);
    jpeg_start_compress(&c.info, TRUE);
    const std::size_t stride = std::size_t{picture.width} * 3;
    while (c.info.next_scanline < c.info.image_height) {
        // libjpeg takes rows as non-const though it only reads them.
        auto* row = const_cast<JSAMPLE*>(&picture.pixels[c.info.next_scanline * stride]);
        jpeg_write_scanlines(&c.info, &row, 1);
    }
    jpeg_finish_compress(&c.info);
    return true;
}

}  // namespace

// make() does not consult this list and accepts any side above 0.
bool is_size(std::uint32_t side) { return std::ranges::find(sizes, side) != std::end(sizes); }

// Never enlarges and never returns a zero side. For 4000x3000 and side 256 the height is (3000 *
// 256 + 2000) / 4000 = 192; a 5000x1 strip would round to 0 high and is kept at 1. The product is
// 64-bit because it can exceed 32 bits.
Fit fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t side) {
    if (width == 0 || height == 0 || side == 0) return {1, 1};
    const std::uint32_t longer = std::max(width, height);
    if (longer <= side) return {width, height};
    const auto scaled = [&](std::uint32_t length) {
        return static_cast<std::uint32_t>(
            std::max<std::uint64_t>(1, (std::uint64_t{length} * side + longer / 2) / longer));
    };
    return {scaled(width), scaled(height)};
}

std::string encode_jpeg(const image::Rgb8& picture, int quality) {
    // The size check keeps the row pointers in compress() inside `pixels`.
    if (picture.width == 0 || picture.height == 0 || picture.pixels.size() != picture.byte_count()) return {};
    Compress c;
    if (!compress(c, picture, quality)) return {};
    return std::string(reinterpret_cast<const char*>(c.out), c.out_size);
}

base::Result<std::string> make(std::span<const std::uint8_t> bytes, std::uint32_t side,
                               const picture::Limits& limits) {
    if (side == 0) return base::fail(base::ErrorKind::invalid_input, "a thumbnail needs a side of at least 1");
    const auto format = picture::sniff(bytes.first(std::min<std::size_t>(bytes.size(), 32)));
    // A JPEG is scaled down in its decoder first, keeping the shorter side
    // at least `side`, so a large photo's full-size pixels never exist.
    auto decoded = format == picture::Format::jpeg ? picture::decode_jpeg(bytes, limits, side)
                                                   : picture::decode(bytes, limits);
    if (!decoded) return base::fail(base::ErrorKind::invalid_input, decoded.error());
    const image::Rgb8& full = decoded.value();
    // Measured on the decoded size, which for a JPEG may already be smaller than the original.
    const Fit fit = fit_within(full.width, full.height, side);
    const image::Rgb8 small = fit.width == full.width && fit.height == full.height
                                  ? full
                                  : image::resize_triangle(full, fit.width, fit.height);
    std::string jpeg = encode_jpeg(small);
    if (jpeg.empty()) return base::fail(base::ErrorKind::internal, "JPEG: the thumbnail could not be written");
    return jpeg;
}

}  // namespace korvex::extractor::thumbnail
