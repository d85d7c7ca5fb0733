/*
 * Recognises a picture's format from its leading bytes and hands the whole buffer to the decoder
 * for that format. decode and decode_square both rely on sniff, which reads signatures and ignores
 * file names. A refusal travels back as text inside the same Decoding that would otherwise hold
 * the picture. The size check, the white compositing and the message prefix are stateless helpers
 * with external linkage, so code outside this unit can share them.
 */
#include "korvex/extractor/picture.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "extractor/picture_codecs.hpp"

namespace korvex::extractor::picture {
namespace {

// Spelling for messages people read; to_string gives the lowercase form. With no default label, a
// compiler that warns on unhandled enumerators can point here when Format grows.
std::string_view shown_name(Format format) {
    switch (format) {
        case Format::jpeg: return "JPEG";
        case Format::png: return "PNG";
        case Format::gif: return "GIF";
        case Format::bmp: return "BMP";
        case Format::tiff: return "TIFF";
        case Format::webp: return "WebP";
        case Format::heif: return "HEIF";
    }
    return "picture";
}

// The length test runs first, so a short or empty head gives false and memcmp stays in bounds.
bool starts_with(std::span<const std::uint8_t> head, std::string_view magic, std::size_t at = 0) {
    return head.size() >= at + magic.size() && std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
}

// Does no bounds check: the caller must ensure at + 4 bytes exist. The top byte is widened before
// its shift because a byte promotes to signed int, where a value of 128 or more would reach the
// sign bit.
std::uint32_t u32_le(std::span<const std::uint8_t> bytes, std::size_t at) {
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (std::uint32_t{bytes[at + 3]} << 24);
}

// "BM" alone is two letters a text file may start with; the size of the
// header after it is one of the few the format defines.
bool is_bmp(std::span<const std::uint8_t> head) {
    // 18 is offset 14 plus the four bytes u32_le reads there.
    if (!starts_with(head, "BM") || head.size() < 18) return false;
    constexpr std::array<std::uint32_t, 7> header_sizes{12, 40, 52, 56, 64, 108, 124};
    return std::find(header_sizes.begin(), header_sizes.end(), u32_le(head, 14)) != header_sizes.end();
}

// An ISO base media file whose brands promise a picture libheif decodes
// here: HEVC (libde265) and AV1 (dav1d, aom) coded images and sequences.
bool is_heif(std::span<const std::uint8_t> head) {
    if (!starts_with(head, "ftyp", 4)) return false;
    // The "ftyp" match at offset 4 already proves that at least 8 bytes exist, so these four reads
    // are in range.
    const std::size_t box = (std::size_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    constexpr std::array<std::string_view, 12> brands{"heic", "heix", "hevc", "hevx", "heim", "heis",
                                                      "hevm", "hevs", "mif1", "msf1", "avif", "avis"};
    // The major brand at 8, then compatible brands from 16 (12 is a version).
    const std::size_t end = std::min(box, head.size());
    // Steps 8, 16, 20, 24 and so on, jumping the version once. A box of 24 bytes has its brands
    // read at 8, 16 and 20; a box size below 12 leaves none to read and the answer is false.
    for (std::size_t at = 8; at + 4 <= end; at += at == 8 ? 8 : 4) {
        const std::string_view brand(reinterpret_cast<const char*>(head.data() + at), 4);
        if (std::find(brands.begin(), brands.end(), brand) != brands.end()) return true;
    }
    return false;
}

}  // namespace

std::string_view to_string(Format format) {
    switch (format) {
        case Format::jpeg: return "jpeg";
        case Format::png: return "png";
        case Format::gif: return "gif";
        case Format::bmp: return "bmp";
        case Format::tiff: return "tiff";
        case Format::webp: return "webp";
        case Format::heif: return "heif";
    }
    return "unknown";
}

std::string failure(Format format, std::string_view what) {
    std::string text(shown_name(format));
    text += ": ";
    text += what;
    return text;
}

// Expects straight, not premultiplied, alpha and room for 3 * count bytes in rgb.
void over_white(const std::uint8_t* rgba, std::size_t count, std::uint8_t* rgb) {
    for (std::size_t i = 0; i < count; ++i, rgba += 4, rgb += 3) {
        const unsigned alpha = rgba[3];
        // The weights sum to 255, so the result fits a byte; division truncates. A channel of 100
        // at alpha 128 gives (127 * 255 + 12800) / 255 = 177.
        for (int c = 0; c < 3; ++c) rgb[c] = static_cast<std::uint8_t>(((255 - alpha) * 255 + rgba[c] * alpha) / 255);
    }
}

// Returns the reason to refuse, or nullopt when the size is acceptable.
std::optional<std::string> size_refusal(Format format, std::uint64_t width, std::uint64_t height,
                                        const Limits& limits) {
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    if (width == 0 || height == 0) return failure(format, size + " has no pixels");
    // No cap, however large, lets the byte count overflow.
    constexpr std::uint64_t most_pixels = std::uint64_t{1} << 40;
    const std::uint64_t cap = std::min(limits.pixel_cap, most_pixels);
    // Dividing avoids the overflow width * height could cause, and height is nonzero by now. With
    // a cap of 100 and height 30 the quotient is 3: width 3 passes, width 4 is refused.
    if (width > cap / height) {
        return failure(format, size + " is over the " + std::to_string(limits.pixel_cap) + "-pixel cap");
    }
    return std::nullopt;
}

// The TIFF signatures carry an explicit length because a plain literal would end at its zero byte,
// cutting "MM\0*" to "MM" and matching ordinary text.
std::optional<Format> sniff(std::span<const std::uint8_t> head) {
    if (starts_with(head, "\xFF\xD8\xFF")) return Format::jpeg;
    if (starts_with(head, "\x89PNG\r\n\x1A\n")) return Format::png;
    if (starts_with(head, "GIF87a") || starts_with(head, "GIF89a")) return Format::gif;
    if (is_bmp(head)) return Format::bmp;
    // Classic TIFF, then BigTIFF, in both byte orders.
    if (starts_with(head, std::string_view("II*\0", 4)) || starts_with(head, std::string_view("MM\0*", 4)) ||
        starts_with(head, std::string_view("II+\0", 4)) || starts_with(head, std::string_view("MM\0+", 4))) {
        return Format::tiff;
    }
    if (starts_with(head, "RIFF") && starts_with(head, "WEBP", 8)) return Format::webp;
    if (is_heif(head)) return Format::heif;
    return std::nullopt;
}

Decoding decode(std::span<const std::uint8_t> bytes, const Limits& limits) {
    // first() requires a count no larger than the span, hence the min. Within 32 bytes is_heif can
    // see the major brand and up to four compatible ones.
    const auto format = sniff(bytes.first(std::min<std::size_t>(bytes.size(), 32)));
    if (!format) return std::string("not a picture korvex reads");
    switch (*format) {
        case Format::jpeg: return decode_jpeg(bytes, limits, 0);
        case Format::png: return decode_png(bytes, limits);
        case Format::gif: return decode_gif(bytes, limits);
        case Format::bmp: return decode_bmp(bytes, limits);
        case Format::tiff: return decode_tiff(bytes, limits);
        case Format::webp: return decode_webp(bytes, limits);
        case Format::heif: return decode_heif(bytes, limits);
    }
    return std::string("not a picture korvex reads");
}

Decoding decode_square(std::span<const std::uint8_t> bytes, std::uint32_t side, const Limits& limits) {
    if (side == 0) return std::string("a square picture needs a side of at least 1");
    const auto format = sniff(bytes.first(std::min<std::size_t>(bytes.size(), 32)));
    // Twice the side keeps enough pixels for the filter to average over, so
    // the shortcut barely moves the result.
    const auto twice = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{side} * 2, UINT32_MAX));
    // An unrecognised format compares unequal to jpeg and falls through to decode, which supplies
    // the error text.
    auto decoded = format == Format::jpeg ? decode_jpeg(bytes, limits, twice) : decode(bytes, limits);
    if (!decoded) return decoded;
    return image::resize_catmull_rom(decoded.value(), side, side);
}

}  // namespace korvex::extractor::picture
