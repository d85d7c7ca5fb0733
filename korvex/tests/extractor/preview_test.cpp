/*
 * Checks the making of small JPEG previews: how a size is fitted to an edge, how transparency is
 * laid over white, and what comes back when no encoding fits or the input does not decode. Input
 * comes from ImageMagick, from raw RGBA pixels handed to it, or from png_of(), which writes the
 * PNG itself. Most tests run preview::make on those bytes, then decode the returned JPEG and
 * compare it with what the source should give. The width and height in a preview are the source's,
 * not the JPEG's.
 */
#include "korvex/extractor/preview.hpp"

#include <zlib.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "korvex/extractor/picture.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace picture = korvex::extractor::picture;
namespace preview = korvex::extractor::preview;
using velk_testing::ok;
using Bytes = std::vector<std::uint8_t>;

class PreviewTest : public ::testing::Test {
protected:
    velk_testing::TempFiles files;

    Bytes bytes_of(const std::filesystem::path& path) const {
        const std::string text = ok(base::read_file(path, 256u << 20));
        return Bytes(text.begin(), text.end());
    }
    // ImageMagick's convert from `source` (a raw "rgba:" file or a built-in
    // picture such as "xc:red") with options before the output `target`.
    // `target` may name ImageMagick's format first ("PNG32:alpha.png").
    Bytes convert(std::vector<std::string> args, const std::string& target) const {
        // The prefix keeps its colon and the rest becomes the file name: PNG32:alpha.png splits
        // into PNG32: and alpha.png. The directory goes in between, since the format has to lead
        // the whole argument.
        const auto colon = target.find(':');
        const std::string prefix = colon == std::string::npos ? "" : target.substr(0, colon + 1);
        const auto path = files.temp.path() / target.substr(colon == std::string::npos ? 0 : colon + 1);
        args.push_back(prefix + path.string());
        ok(velk_testing::run_tool("/usr/bin/convert", args));
        return bytes_of(path);
    }
    // Each call overwrites pixels.rgba. The converted bytes are read back before it returns, so an
    // earlier result does not change with a later call.
    Bytes from_rgba(std::uint32_t width, std::uint32_t height, const std::string& rgba,
                    std::vector<std::string> options, const std::string& target) const {
        const auto raw = files.write("pixels.rgba", rgba);
        // Raw pixels have no header, so size and depth have to stand before the rgba: argument
        // that reads them.
        std::vector<std::string> args = {"-size", std::to_string(width) + "x" + std::to_string(height), "-depth", "8",
                                         "rgba:" + raw.string()};
        args.insert(args.end(), options.begin(), options.end());
        return convert(std::move(args), target);
    }
};

picture::Limits over_white() { return {.pixel_cap = picture::default_pixel_cap, .alpha = picture::Alpha::over_white}; }

// The blend the decoder is held to, with truncating division: colour 200 at alpha 128 gives (127 *
// 255 + 200 * 128) / 255 = 57985 / 255 = 227. Rounding to nearest would turn the 254 for alpha 1
// into 255. Alpha 0 gives 255, and alpha 255 gives the colour itself.
std::uint8_t matte(std::uint8_t colour, std::uint8_t alpha) { return ((255 - alpha) * 255 + colour * alpha) / 255; }

void put_u32(Bytes& out, std::uint32_t value) {
    // High byte first, as PNG wants it: 300 goes out as 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_chunk(Bytes& png, const char* type, const Bytes& data) {
    // The length leaves the type out but the checksum takes it in, which is why type and data are
    // joined below.
    put_u32(png, static_cast<std::uint32_t>(data.size()));
    Bytes chunk(type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    png.insert(png.end(), chunk.begin(), chunk.end());
    put_u32(png, static_cast<std::uint32_t>(crc32(0, chunk.data(), static_cast<uInt>(chunk.size()))));
}

// An RGB PNG of one colour, written here: ImageMagick refuses sides as long
// as 20,000. With `pixels` false the header claims the size and an empty
// IDAT follows, since a refusal must come from the header alone.
Bytes png_of(std::uint32_t width, std::uint32_t height, bool pixels = true) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    put_u32(header, width);
    put_u32(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0});
    put_chunk(png, "IHDR", header);
    Bytes packed;
    if (pixels) {
        Bytes rows;
        for (std::uint32_t y = 0; y < height; ++y) {
            // Each PNG row opens with a filter byte, 0 for none, so a row is 1 + 3 * width bytes:
            // 901 for a width of 300.
            rows.push_back(0);
            for (std::uint32_t x = 0; x < width; ++x) rows.insert(rows.end(), {200, 60, 20});
        }
        // compressBound gives the worst case for the buffer; compress then sets size to the length
        // it used, and the second resize cuts off the rest.
        uLongf size = compressBound(static_cast<uLong>(rows.size()));
        packed.resize(size);
        compress(packed.data(), &size, rows.data(), static_cast<uLong>(rows.size()));
        packed.resize(size);
    }
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", {});
    return png;
}

TEST(PreviewFit, KeepsTheAspectAndEnlargesSmallPictures) {
    // The longer side becomes the edge and the other is rounded to nearest: 61 * 200 / 97 = 125.8
    // gives 126. It stays at least 1, where 1 * 200 / 20000 = 0.01 would otherwise vanish.
    const struct {
        std::uint32_t width, height, edge;
        preview::Size fitted;
    } cases[] = {
        {4000, 3000, 200, {200, 150}}, {3000, 4000, 128, {96, 128}}, {1, 1, 200, {200, 200}},
        {20'000, 1, 200, {200, 1}},    {1, 20'000, 64, {1, 64}},     {97, 61, 200, {200, 126}},
        {200, 200, 200, {200, 200}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(preview::fit_into(c.width, c.height, c.edge), c.fitted) << c.width << " x " << c.height;
}

TEST_F(PreviewTest, AlphaIsLaidOverWhiteByTheFormula) {
    // One pixel for each alpha, the same colour under all of them.
    constexpr std::array<std::uint8_t, 5> alphas = {0, 1, 128, 254, 255};
    std::string rgba;
    for (const auto alpha : alphas) rgba += std::string{char(200), char(100), char(30), char(alpha)};
    const struct {
        std::string target;
        std::vector<std::string> options;
    } kinds[] = {
        {"PNG32:alpha.png", {}},
        {"alpha.webp", {"-define", "webp:lossless=true", "-define", "webp:exact=true"}},
    };
    for (const auto& kind : kinds) {
        const Bytes file = from_rgba(alphas.size(), 1, rgba, kind.options, kind.target);
        const auto decoded = picture::decode(file, over_white());
        ASSERT_TRUE(decoded) << kind.target << ": " << decoded.error();
        const auto& pixels = decoded.value().pixels;
        ASSERT_EQ(pixels.size(), alphas.size() * 3);
        for (std::size_t i = 0; i < alphas.size(); ++i) {
            EXPECT_EQ(pixels[i * 3], matte(200, alphas[i])) << kind.target << " alpha " << int(alphas[i]);
            EXPECT_EQ(pixels[i * 3 + 1], matte(100, alphas[i])) << kind.target << " alpha " << int(alphas[i]);
            EXPECT_EQ(pixels[i * 3 + 2], matte(30, alphas[i])) << kind.target << " alpha " << int(alphas[i]);
        }
        // Dropped, the colour is kept as stored (the opaque pixel's, since
        // an encoder may zero what alpha 0 hides).
        const auto dropped = picture::decode(file);
        ASSERT_TRUE(dropped);
        // Byte 3 is the red of the alpha 1 pixel, where blending would give 254, so 200 shows that
        // the default limits drop alpha.
        EXPECT_EQ(dropped.value().pixels[1 * 3], 200) << kind.target;
        EXPECT_EQ(dropped.value().pixels[4 * 3], 200) << kind.target;
    }
    // A GIF's transparent index leaves white; its other colours stay.
    const Bytes gif =
        from_rgba(2, 1, std::string{char(0), char(0), char(255), char(0), char(0), char(0), char(255), char(255)}, {},
                  "alpha.gif");
    // Both pixels went in as the same blue, the first with alpha 0, so the white expected below
    // has to come from its transparency.
    const auto decoded = picture::decode(gif, over_white());
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded.value().pixels, (std::vector<std::uint8_t>{255, 255, 255, 0, 0, 255}));
}

TEST_F(PreviewTest, EveryKindGivesASmallJpegOfTheWholePicturesShape) {
    const struct {
        std::string target;
        std::vector<std::string> options;
    } kinds[] = {
        {"PNG32:scene.png",
         {"-size", "640x480", "gradient:red-blue", "-alpha", "set", "-channel", "A", "-evaluate", "set", "50%",
          "+channel"}},
        {"scene.jpg", {"-size", "1600x1200", "plasma:fractal", "-seed", "7", "-quality", "92"}},
        {"scene.gif", {"-size", "300x500", "gradient:green-yellow"}},
        {"scene.webp", {"-size", "800x200", "gradient:white-black"}},
        {"scene.heic", {"-size", "512x384", "gradient:orange-purple"}},
    };
    for (const auto& kind : kinds) {
        // A machine without heif-enc skips this kind instead of failing.
        if (kind.target.ends_with(".heic") && !std::filesystem::exists("/usr/bin/heif-enc")) continue;
        Bytes file;
        if (kind.target.ends_with(".heic")) {
            const auto png = files.temp.path() / "for-heic.png";
            auto args = kind.options;
            args.push_back(png.string());
            ok(velk_testing::run_tool("/usr/bin/convert", args));
            const auto heic = files.temp.path() / "scene.heic";
            ok(velk_testing::run_tool("/usr/bin/heif-enc", {"-q", "80", "-o", heic.string(), png.string()}));
            file = bytes_of(heic);
        } else {
            file = convert(kind.options, kind.target);
        }
        const auto whole = picture::decode(file);
        ASSERT_TRUE(whole) << kind.target << ": " << whole.error();
        const auto made = preview::make(file);
        ASSERT_TRUE(made) << kind.target << ": " << made.error().message;
        // The preview reports the source's size, 640 x 480 for the PNG, while its JPEG is 200 x
        // 150.
        EXPECT_EQ(made->width, whole.value().width) << kind.target;
        EXPECT_EQ(made->height, whole.value().height) << kind.target;
        ASSERT_FALSE(made->jpeg.empty()) << kind.target;
        EXPECT_LE(made->jpeg.size(), preview::max_jpeg_bytes) << kind.target;
        const Bytes jpeg(made->jpeg.begin(), made->jpeg.end());
        ASSERT_EQ(picture::sniff(jpeg), picture::Format::jpeg) << kind.target;
        const auto back = picture::decode(jpeg);
        ASSERT_TRUE(back) << kind.target;
        // These smooth pictures fit at the largest edge.
        EXPECT_EQ(back.value().width, preview::fit_into(whole.value().width, whole.value().height, 200).width)
            << kind.target;
        EXPECT_EQ(back.value().height, preview::fit_into(whole.value().width, whole.value().height, 200).height)
            << kind.target;
    }
}

TEST_F(PreviewTest, HalfTransparentPixelsShowLighterThanTheirColour) {
    // Pure black at alpha 0 would show black if alpha were dropped.
    const Bytes file = from_rgba(2, 2, std::string(16, '\0'), {}, "PNG32:clear.png");
    const auto made = preview::make(file);
    ASSERT_TRUE(made);
    const auto back = picture::decode(Bytes(made->jpeg.begin(), made->jpeg.end()));
    ASSERT_TRUE(back);
    // The slack of five steps is there because JPEG is lossy and may not bring pure white back
    // exactly.
    for (const auto value : back.value().pixels) EXPECT_GE(value, 250);
}

TEST_F(PreviewTest, ExtremeShapesAndNoiseKeepTheWholeSize) {
    const Bytes one = png_of(1, 1);
    const Bytes line = png_of(20'000, 1);
    // Noise: a smaller edge or quality fits where the first does not.
    std::mt19937 random(11);
    std::string noise(2000 * 2000 * 4, '\0');
    // Each fourth byte is alpha and set to 255, so random numbers are drawn for the colour bytes
    // alone. Noise hardly compresses, and the fixed seed keeps it the same on each run.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i % 4 == 3 ? 255 : random() & 0xFF);
    const Bytes loud = from_rgba(2000, 2000, noise, {}, "PNG24:noise.png");
    const struct {
        const char* what;
        const Bytes& file;
        std::uint32_t width, height;
        bool has_preview;
        preview::Size shown;
    } cases[] = {
        {"1 x 1", one, 1, 1, true, {200, 200}},
        {"20000 x 1", line, 20'000, 1, true, {200, 1}},
        {"noise", loud, 2000, 2000, true, {}},
    };
    for (const auto& c : cases) {
        const auto made = preview::make(c.file);
        ASSERT_TRUE(made) << c.what << ": " << made.error().message;
        EXPECT_EQ(made->width, c.width) << c.what;
        EXPECT_EQ(made->height, c.height) << c.what;
        EXPECT_EQ(!made->jpeg.empty(), c.has_preview) << c.what;
        if (!c.has_preview) continue;
        const auto back = picture::decode(Bytes(made->jpeg.begin(), made->jpeg.end()));
        ASSERT_TRUE(back) << c.what;
        EXPECT_LE(made->jpeg.size(), preview::max_jpeg_bytes) << c.what;
        // An empty size leaves the shown size open: for noise it depends on which edge and quality
        // first fit the byte limit.
        if (c.shown == preview::Size{}) continue;
        EXPECT_EQ(back.value().width, c.shown.width) << c.what;
        EXPECT_EQ(back.value().height, c.shown.height) << c.what;
    }
}

TEST_F(PreviewTest, WhenNoEncodingFitsThePreviewIsEmptyAndTheSizeStays) {
    // No JPEG, not even its headers, fits in 100 bytes.
    const auto made = preview::make(png_of(300, 120), {}, 100);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, (preview::Preview{.jpeg = {}, .width = 300, .height = 120}));
}

TEST_F(PreviewTest, WhatDoesNotDecodeHasNoPreview) {
    Bytes corrupt = convert({"-size", "64x64", "gradient:red-blue"}, "corrupt.png");
    // Half the file still has the PNG signature at its start, so it is taken for a PNG and the
    // failure comes from reading it.
    corrupt.resize(corrupt.size() / 2);
    const Bytes text = {'h', 'e', 'l', 'l', 'o'};
    // The says field is a part of the message, so the full wording stays free. The capped case has
    // 10001 * 10000 = 100,010,000 pixels, 10,000 too many, and is made without pixel data, so the
    // header has to be what is refused.
    const struct {
        const char* what;
        Bytes file;
        const char* says;
    } cases[] = {
        {"corrupt PNG", corrupt, "PNG"},
        {"text", text, "not a picture"},
        {"over the cap", png_of(10'001, 10'000, false), "over the 100000000-pixel cap"},
        {"no pixels", png_of(0, 10, false), "PNG: "},
    };
    for (const auto& c : cases) {
        const auto made = preview::make(c.file);
        ASSERT_FALSE(made) << c.what;
        EXPECT_NE(made.error().message.find(c.says), std::string::npos) << c.what << ": " << made.error().message;
    }
}

}  // namespace
