// WebP through libwebp. A still picture is decoded straight into our
// buffer as RGB (as RGBA first when its alpha is laid over white); an animation through libwebpdemux's animation
// decoder, its first frame only (which its RGBA canvas holds with alpha kept apart).

#include <cstring>
#include <memory>
#include <vector>

#include <webp/decode.h>
#include <webp/demux.h>

#include "extractor/picture_codecs.hpp"

namespace korvex::extractor::picture {
namespace {

// Statuses not named here, a bitstream error among them, are reported as corrupt data.
std::string webp_failure(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_NOT_ENOUGH_DATA: return failure(Format::webp, "truncated");
        case VP8_STATUS_OUT_OF_MEMORY: return failure(Format::webp, "out of memory");
        case VP8_STATUS_UNSUPPORTED_FEATURE: return failure(Format::webp, "a feature libwebp does not read");
        default: return failure(Format::webp, "corrupt data");
    }
}

struct DeleteAnimation {
    void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

// The caller has already checked the canvas size against its limits, which matters because the
// animation decoder holds a full RGBA canvas in memory however small the file is.
Decoding first_frame(std::span<const std::uint8_t> bytes, Alpha alpha) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return failure(Format::webp, "no animation decoder");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData data{bytes.data(), bytes.size()};
    const std::unique_ptr<WebPAnimDecoder, DeleteAnimation> decoder(WebPAnimDecoderNew(&data, &options));
    if (!decoder) return failure(Format::webp, "corrupt animation");
    WebPAnimInfo info;
    // Will point into memory the decoder owns, so the pixels are copied out before the decoder is
    // deleted at the end of the function.
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || !WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp)) {
        return failure(Format::webp, "corrupt animation");
    }
    image::Rgb8 picture{info.canvas_width, info.canvas_height, {}};
    picture.pixels.resize(picture.byte_count());
    // Widened before multiplying, so the product is not computed in 32 bits.
    const std::size_t count = std::size_t{picture.width} * picture.height;
    // Without a white background the alpha byte is simply dropped: pixel 2 goes from canvas bytes
    // 8 to 10 to picture bytes 6 to 8.
    if (alpha == Alpha::over_white)
        over_white(canvas, count, picture.pixels.data());
    else
        for (std::size_t i = 0; i < count; ++i) std::memcpy(&picture.pixels[i * 3], canvas + i * 4, 3);
    return picture;
}

}  // namespace

Decoding decode_webp(std::span<const std::uint8_t> bytes, const Limits& limits) {
    WebPBitstreamFeatures features;
    if (const auto status = WebPGetFeatures(bytes.data(), bytes.size(), &features); status != VP8_STATUS_OK) {
        return webp_failure(status);
    }
    // For an animation these are the canvas's, known before it is made.
    if (auto refused =
            size_refusal(Format::webp, std::uint64_t(features.width), std::uint64_t(features.height), limits)) {
        return *refused;
    }
    if (features.has_animation) return first_frame(bytes, limits.alpha);

    image::Rgb8 picture{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height), {}};
    picture.pixels.resize(picture.byte_count());
    const std::size_t count = std::size_t{picture.width} * picture.height;
    // The detour through RGBA is taken only when the file has alpha and the caller wants it laid
    // over white. Otherwise libwebp writes RGB straight into the picture and leaves any alpha out.
    const bool keep = features.has_alpha && limits.alpha == Alpha::over_white;
    std::vector<std::uint8_t> rgba(keep ? count * 4 : 0);
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return failure(Format::webp, "no decoder");
    config.output.colorspace = keep ? MODE_RGBA : MODE_RGB;
    // The output is our own buffer: libwebp writes into it within the stride and size given below,
    // and WebPFreeDecBuffer does not free it.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = keep ? rgba.data() : picture.pixels.data();
    // Bytes in one row: a width of 100 gives 400 for RGBA and 300 for RGB.
    config.output.u.RGBA.stride = static_cast<int>(picture.width * (keep ? 4 : 3));
    config.output.u.RGBA.size = keep ? rgba.size() : picture.pixels.size();
    const auto status = WebPDecode(bytes.data(), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return webp_failure(status);
    if (keep) over_white(rgba.data(), count, picture.pixels.data());
    return picture;
}

}  // namespace korvex::extractor::picture
