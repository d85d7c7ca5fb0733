// GIF through giflib, read from memory: the first frame only, on a canvas
// of the logical screen filled with the background colour. Later frames are
// never decoded, so a long animation costs no more than its first picture.
// A transparent index shows its own palette colour (alpha dropped), or,
// laid over white, leaves the canvas white there.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <gif_lib.h>

#include "extractor/picture_codecs.hpp"

namespace korvex::extractor::picture {
namespace {

struct Source {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
};

int read_bytes(GifFileType* gif, GifByteType* into, int count) {
    auto* source = static_cast<Source*>(gif->UserData);
    const std::size_t given = std::min<std::size_t>(static_cast<std::size_t>(count), source->bytes.size() - source->at);
    std::memcpy(into, source->bytes.data() + source->at, given);
    source->at += given;
    return static_cast<int>(given);
}

struct CloseGif {
    void operator()(GifFileType* gif) const {
        int ignored = 0;
        DGifCloseFile(gif, &ignored);
    }
};
using GifPtr = std::unique_ptr<GifFileType, CloseGif>;

std::string gif_failure(int error) {
    if (error == D_GIF_ERR_READ_FAILED || error == D_GIF_ERR_EOF_TOO_SOON) return failure(Format::gif, "truncated");
    const char* text = GifErrorString(error);
    return failure(Format::gif, text ? text : "unreadable");
}

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

// The 256 colours an index may name; those past the table are black, and
// a frame without any table (the format allows it) reads as grey levels.
std::vector<Rgb> palette(const ColorMapObject* map) {
    std::vector<Rgb> colours(256);
    if (!map) {
        for (int i = 0; i < 256; ++i) colours[i] = {std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)};
        return colours;
    }
    const int count = std::clamp(map->ColorCount, 0, 256);
    for (int i = 0; i < count; ++i) colours[i] = {map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue};
    return colours;
}

// Rows arrive in the order stored; an interlaced frame stores every 8th row
// from 0, every 8th from 4, every 4th from 2, then every 2nd from 1.
std::vector<int> row_order(int height, bool interlaced) {
    std::vector<int> order;
    order.reserve(static_cast<std::size_t>(height));
    if (!interlaced) {
        for (int y = 0; y < height; ++y) order.push_back(y);
        return order;
    }
    constexpr int starts[] = {0, 4, 2, 1};
    constexpr int steps[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        for (int y = starts[pass]; y < height; y += steps[pass]) order.push_back(y);
    }
    return order;
}

// `transparent`: the index that paints nothing; -1 for none.
Decoding paint_first_frame(GifFileType* gif, image::Rgb8& canvas, const Limits& limits, int transparent) {
    if (DGifGetImageDesc(gif) == GIF_ERROR) return gif_failure(gif->Error);
    const GifImageDesc& frame = gif->Image;
    if (auto refused =
            size_refusal(Format::gif, frame.Width > 0 ? frame.Width : 0, frame.Height > 0 ? frame.Height : 0, limits)) {
        return *refused;
    }
    const auto colours = palette(frame.ColorMap ? frame.ColorMap : gif->SColorMap);
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    for (const int y : row_order(frame.Height, frame.Interlace)) {
        if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return gif_failure(gif->Error);
        // A frame may reach past the screen; only what lies on it shows.
        const long row = long{frame.Top} + y;
        if (row < 0 || row >= long{canvas.height}) continue;
        for (int x = 0; x < frame.Width; ++x) {
            const long column = long{frame.Left} + x;
            if (column < 0 || column >= long{canvas.width}) continue;
            const GifPixelType index = line[static_cast<std::size_t>(x)];
            if (index == transparent) continue;
            const Rgb colour = colours[index];
            std::uint8_t* pixel = &canvas.pixels[(std::size_t(row) * canvas.width + std::size_t(column)) * 3];
            pixel[0] = colour.r;
            pixel[1] = colour.g;
            pixel[2] = colour.b;
        }
    }
    return std::move(canvas);
}

}  // namespace

Decoding decode_gif(std::span<const std::uint8_t> bytes, const Limits& limits) {
    Source source{bytes};
    int error = 0;
    // Opening reads the screen descriptor and the global colour table only.
    GifPtr gif(DGifOpen(&source, read_bytes, &error));
    if (!gif) return gif_failure(error);
    if (auto refused = size_refusal(Format::gif, std::max(gif->SWidth, 0), std::max(gif->SHeight, 0), limits)) {
        return *refused;
    }
    image::Rgb8 canvas{static_cast<std::uint32_t>(gif->SWidth), static_cast<std::uint32_t>(gif->SHeight), {}};
    canvas.pixels.resize(canvas.byte_count());
    const bool white = limits.alpha == Alpha::over_white;
    if (white) {
        std::fill(canvas.pixels.begin(), canvas.pixels.end(), std::uint8_t{255});
    } else if (gif->SColorMap && gif->SBackGroundColor < gif->SColorMap->ColorCount) {
        const GifColorType background = gif->SColorMap->Colors[gif->SBackGroundColor];
        for (std::size_t i = 0; i < canvas.pixels.size(); i += 3) {
            canvas.pixels[i] = background.Red;
            canvas.pixels[i + 1] = background.Green;
            canvas.pixels[i + 2] = background.Blue;
        }
    }
    int transparent = -1;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return gif_failure(gif->Error);
        if (record == IMAGE_DESC_RECORD_TYPE) return paint_first_frame(gif.get(), canvas, limits, transparent);
        if (record == TERMINATE_RECORD_TYPE) return failure(Format::gif, "no frames");
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return gif_failure(gif->Error);
            // The graphic control block before a frame: flags, delay, index.
            if (white && code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4)
                transparent = (block[1] & 1) ? block[4] : -1;
            while (block) {
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return gif_failure(gif->Error);
            }
        }
    }
}

}  // namespace korvex::extractor::picture
