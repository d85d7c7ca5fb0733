// HEIC, HEIF and AVIF through libheif, from memory without a copy: the
// primary image, with its rotation and mirroring applied (libheif's
// default), alpha dropped or laid over white, deeper samples brought to 8 bits.

#include <cstring>
#include <memory>

#include <libheif/heif.h>

#include "extractor/picture_codecs.hpp"

namespace korvex::extractor::picture {
namespace {

// The four deleters let unique_ptr free libheif's C objects on every return path. In decode_heif()
// the owners are declared context, handle, options, image, so they are released in the reverse
// order and the context goes last.
struct FreeContext {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct ReleaseHandle {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ReleaseImage {
    void operator()(heif_image* image) const { heif_image_release(image); }
};
struct FreeOptions {
    void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};

// Data that ends early gets the same "truncated" the other decoders give; any other error carries
// libheif's own message.
std::string heif_failure(const heif_error& error) {
    if (error.code == heif_error_Invalid_input && error.subcode == heif_suberror_End_of_data) {
        return failure(Format::heif, "truncated");
    }
    return failure(Format::heif, error.message ? error.message : "unreadable");
}

}  // namespace

Decoding decode_heif(std::span<const std::uint8_t> bytes, const Limits& limits) {
    const std::unique_ptr<heif_context, FreeContext> context(heif_context_alloc());
    if (!context) return failure(Format::heif, "out of memory");
    // The context reads straight from `bytes`, so the caller's buffer must stay alive and
    // unchanged until the context is freed, which happens before this function returns.
    if (const auto read =
            heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr);
        read.code != heif_error_Ok) {
        return heif_failure(read);
    }
    heif_image_handle* primary = nullptr;
    if (const auto got = heif_context_get_primary_image_handle(context.get(), &primary); got.code != heif_error_Ok) {
        return heif_failure(got);
    }
    // Ownership is taken only after the call succeeded; the early return above has no handle to
    // release.
    const std::unique_ptr<heif_image_handle, ReleaseHandle> handle(primary);
    const int width = heif_image_handle_get_width(handle.get());
    const int height = heif_image_handle_get_height(handle.get());
    // Negative sizes become 0 first: converted to unsigned 64-bit, -1 would turn into an enormous
    // width instead of counting as no pixels.
    if (auto refused = size_refusal(Format::heif, width > 0 ? width : 0, height > 0 ? height : 0, limits)) {
        return *refused;
    }

    const std::unique_ptr<heif_decoding_options, FreeOptions> options(heif_decoding_options_alloc());
    if (!options) return failure(Format::heif, "out of memory");
    // The row loop below takes one byte per sample, so deeper pictures must arrive already
    // reduced.
    options->convert_hdr_to_8bit = 1;
    // A fourth channel is requested only when it will be used; otherwise libheif delivers plain
    // RGB and the rows are copied as they are.
    const bool keep = limits.alpha == Alpha::over_white && heif_image_handle_has_alpha_channel(handle.get());
    const int channels = keep ? 4 : 3;
    heif_image* decoded_image = nullptr;
    if (const auto decoded =
            heif_decode_image(handle.get(), &decoded_image, heif_colorspace_RGB,
                              keep ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get());
        decoded.code != heif_error_Ok) {
        return heif_failure(decoded);
    }
    const std::unique_ptr<heif_image, ReleaseImage> image(decoded_image);
    int stride = 0;
    // `stride` is the distance in bytes between row starts and may include padding, so it can
    // exceed width times channels.
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int plane_width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int plane_height = heif_image_get_height(image.get(), heif_channel_interleaved);
    // The plane's own size counts: a rotation swaps the sides, a crop
    // shrinks them. It must pass the cap like the header's.
    if (!plane || plane_width <= 0 || plane_height <= 0 || stride < plane_width * channels ||
        size_refusal(Format::heif, std::uint64_t(plane_width), std::uint64_t(plane_height), limits)) {
        return failure(Format::heif, "the decoder gave no usable pixels");
    }
    // Sized from the plane, not the handle: whatever the handle reported, these are the rows
    // copied below.
    image::Rgb8 picture{static_cast<std::uint32_t>(plane_width), static_cast<std::uint32_t>(plane_height), {}};
    picture.pixels.resize(picture.byte_count());
    // Output rows are always packed RGB. At width 100 that is 300 bytes, while a kept-alpha source
    // row holds 400 before padding.
    const std::size_t row_bytes = std::size_t{picture.width} * 3;
    for (std::size_t y = 0; y < picture.height; ++y) {
        // The source advances by `stride` and the destination by `row_bytes`; using one for both
        // would skew the picture whenever they differ.
        const std::uint8_t* row = plane + y * std::size_t(stride);
        if (keep)
            over_white(row, picture.width, &picture.pixels[y * row_bytes]);
        else
            std::memcpy(&picture.pixels[y * row_bytes], row, row_bytes);
    }
    return picture;
}

}  // namespace korvex::extractor::picture
