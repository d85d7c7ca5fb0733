// PNG through libpng, read from memory. libpng's transforms make every
// colour type 8-bit RGB, or RGBA when alpha is to be laid over white; its fatal errors longjmp back to decode_into(),
// whose caller owns the pixels and the row table.

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <png.h>

#include "extractor/picture_codecs.hpp"

namespace korvex::extractor::picture {
namespace {

// Ancillary chunks (profiles, compressed text) are held whole; past this
// they are refused rather than inflated.
constexpr png_alloc_size_t most_chunk_bytes = 8u << 20;

struct Source {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
    char message[200] = {};
};

void read_bytes(png_structp png, png_bytep into, png_size_t count) {
    auto* source = static_cast<Source*>(png_get_io_ptr(png));
    if (count > source->bytes.size() - source->at) png_error(png, "truncated");
    std::memcpy(into, source->bytes.data() + source->at, count);
    source->at += count;
}

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
    auto* source = static_cast<Source*>(png_get_error_ptr(png));
    std::snprintf(source->message, sizeof source->message, "%s", message);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

struct Handles {
    png_structp png = nullptr;
    png_infop info = nullptr;

    Handles() = default;
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
    ~Handles() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Asks libpng for 8-bit RGB whatever the file holds. Unless alpha is kept
// (answered true), tRNS is never expanded to alpha and real alpha is
// stripped: alpha is dropped, not composited.
bool ask_for_rgb8(png_structp png, png_infop info, Alpha alpha) {
    const int colour = png_get_color_type(png, info);
    const bool has_alpha = (colour & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
    const bool keep = has_alpha && alpha == Alpha::over_white;
    if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) {
        png_set_expand_gray_1_2_4_to_8(png);
        png_set_gray_to_rgb(png);
    }
    if (keep) {
        if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    } else if (has_alpha) {
        // Palette expansion may bring a tRNS alpha along; strip it too.
        png_set_strip_alpha(png);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return keep;
}

// With alpha kept, the RGBA rows land in `rgba` and are laid over white
// into the picture afterwards.
bool decode_into(Handles& handles, Source& source, const Limits& limits, image::Rgb8& picture,
                 std::vector<std::uint8_t>& rgba, std::vector<png_bytep>& rows, std::string& refusal) {
    handles.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, on_error, on_warning);
    if (!handles.png) return false;
    handles.info = png_create_info_struct(handles.png);
    if (!handles.info) return false;
    png_structp png = handles.png;
    png_infop info = handles.info;
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &source, read_bytes);
    png_set_chunk_malloc_max(png, most_chunk_bytes);
    png_read_info(png, info);
    if (auto refused =
            size_refusal(Format::png, png_get_image_width(png, info), png_get_image_height(png, info), limits)) {
        refusal = std::move(*refused);
        return false;
    }
    const bool keep = ask_for_rgb8(png, info, limits.alpha);
    picture.width = png_get_image_width(png, info);
    picture.height = png_get_image_height(png, info);
    const std::size_t stride = std::size_t{picture.width} * (keep ? 4 : 3);
    // The row table below is sized on this; a transform that left another
    // layout would overrun it.
    if (png_get_rowbytes(png, info) != stride) {
        refusal = failure(Format::png, "unexpected pixel layout");
        return false;
    }
    picture.pixels.resize(picture.byte_count());
    std::uint8_t* into = picture.pixels.data();
    if (keep) {
        rgba.resize(stride * picture.height);
        into = rgba.data();
    }
    rows.resize(picture.height);
    for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = into + y * stride;
    // Not png_read_end: what follows the pixels is not needed.
    png_read_image(png, rows.data());
    if (keep) over_white(rgba.data(), std::size_t{picture.width} * picture.height, picture.pixels.data());
    return true;
}

}  // namespace

Decoding decode_png(std::span<const std::uint8_t> bytes, const Limits& limits) {
    Handles handles;
    Source source{bytes};
    image::Rgb8 picture;
    std::vector<std::uint8_t> rgba;
    std::vector<png_bytep> rows;
    std::string refusal;
    if (!decode_into(handles, source, limits, picture, rgba, rows, refusal)) {
        if (!refusal.empty()) return refusal;
        return failure(Format::png, source.message[0] != '\0' ? source.message : "out of memory");
    }
    return picture;
}

}  // namespace korvex::extractor::picture
