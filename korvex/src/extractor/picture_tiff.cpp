// TIFF through libtiff, from memory (TIFFClientOpenExt over the bytes, which
// it may map as it maps a file read-only). libtiff's RGBA reader turns every
// photometric, depth and layout it knows into 8-bit RGBA, the first
// directory only; errors come back through a handler on this handle alone.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <tiffio.h>

#include "extractor/picture_codecs.hpp"

namespace korvex::extractor::picture {
namespace {

struct Source {
    std::span<const std::uint8_t> bytes;
    toff_t at = 0;
    char message[256] = {};
};

Source& source_of(thandle_t handle) { return *static_cast<Source*>(handle); }

tmsize_t read_bytes(thandle_t handle, void* into, tmsize_t count) {
    Source& source = source_of(handle);
    if (count < 0 || source.at > source.bytes.size()) return 0;
    const std::size_t given = std::min<std::size_t>(static_cast<std::size_t>(count), source.bytes.size() - source.at);
    std::memcpy(into, source.bytes.data() + source.at, given);
    source.at += given;
    return static_cast<tmsize_t>(given);
}

tmsize_t write_bytes(thandle_t, void*, tmsize_t) { return 0; }

toff_t seek(thandle_t handle, toff_t offset, int whence) {
    Source& source = source_of(handle);
    const toff_t base = whence == SEEK_CUR ? source.at : whence == SEEK_END ? source.bytes.size() : 0;
    source.at = base + offset;
    return source.at;
}

int close_source(thandle_t) { return 0; }
toff_t size_of(thandle_t handle) { return source_of(handle).bytes.size(); }

int map_bytes(thandle_t handle, void** base, toff_t* size) {
    Source& source = source_of(handle);
    *base = const_cast<std::uint8_t*>(source.bytes.data());
    *size = source.bytes.size();
    return 1;
}

void unmap_bytes(thandle_t, void*, toff_t) {}

// The first error is the reason; later ones are its consequences.
int on_error(TIFF*, void* user, const char*, const char* format, va_list arguments) {
    auto* source = static_cast<Source*>(user);
    if (source->message[0] == '\0') std::vsnprintf(source->message, sizeof source->message, format, arguments);
    return 1;
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct CloseTiff {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
struct FreeOptions {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

std::unique_ptr<TIFF, CloseTiff> open_tiff(Source& source, const Limits& limits) {
    const std::unique_ptr<TIFFOpenOptions, FreeOptions> options(TIFFOpenOptionsAlloc());
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &source);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &source);
    // No single buffer of libtiff's needs more than a 16-bit RGBA picture at
    // the cap; a tag or strip claiming more is a lie.
    const std::uint64_t most = std::min<std::uint64_t>(limits.pixel_cap, std::uint64_t{1} << 32) * 8 + (1u << 20);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(most));
    return std::unique_ptr<TIFF, CloseTiff>(TIFFClientOpenExt("picture", "r", &source, read_bytes, write_bytes, seek,
                                                              close_source, size_of, map_bytes, unmap_bytes,
                                                              options.get()));
}

// The RGBA reader multiplies colour by unassociated alpha, which is
// compositing onto black; calling the extra samples unspecified keeps the
// colour as stored.
void keep_colour_under_alpha(TIFF* tiff) {
    std::uint16_t count = 0;
    std::uint16_t* kinds = nullptr;
    if (!TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &count, &kinds) || count == 0) return;
    const std::vector<std::uint16_t> unspecified(count, EXTRASAMPLE_UNSPECIFIED);
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, count, unspecified.data());
}

std::string tiff_failure(const Source& source, const char* otherwise) {
    return failure(Format::tiff, source.message[0] != '\0' ? source.message : otherwise);
}

}  // namespace

Decoding decode_tiff(std::span<const std::uint8_t> bytes, const Limits& limits) {
    Source source{bytes};
    const auto tiff = open_tiff(source, limits);
    if (!tiff) return tiff_failure(source, "unreadable");
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    if (auto refused = size_refusal(Format::tiff, width, height, limits)) return *refused;
    char why[1024] = {};
    if (!TIFFRGBAImageOK(tiff.get(), why)) return failure(Format::tiff, why);
    keep_colour_under_alpha(tiff.get());

    // One buffer: libtiff fills it with 4-byte pixels, which are then packed
    // to 3 bytes in place, front to back, so the write never passes the read.
    image::Rgb8 picture{width, height, {}};
    picture.pixels.resize(std::size_t{width} * height * 4);
    auto* raster = static_cast<std::uint32_t*>(static_cast<void*>(picture.pixels.data()));
    if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, raster, ORIENTATION_TOPLEFT, 1)) {
        return tiff_failure(source, "corrupt data");
    }
    const std::size_t count = std::size_t{width} * height;
    std::uint8_t* pixels = picture.pixels.data();
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t packed;
        std::memcpy(&packed, pixels + i * 4, 4);
        pixels[i * 3 + 0] = static_cast<std::uint8_t>(TIFFGetR(packed));
        pixels[i * 3 + 1] = static_cast<std::uint8_t>(TIFFGetG(packed));
        pixels[i * 3 + 2] = static_cast<std::uint8_t>(TIFFGetB(packed));
    }
    picture.pixels.resize(picture.byte_count());
    return picture;
}

}  // namespace korvex::extractor::picture
