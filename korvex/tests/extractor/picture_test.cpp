/*
 * Checks picture decoding by drawing one small scene, having ImageMagick and heif-enc write it in
 * many formats, and measuring how far each decoding strays from the drawn pixels. Data runs from
 * scene() through scene.ppm, make() and bytes_of() into decode or decode_square, and difference()
 * scores the result. Other cases build headers by hand that claim sizes or layouts the decoder has
 * to refuse with an exact message. Several tests pick entries of ten_kinds by index, so its order
 * matters. The last test sends the same files through a separate reader process.
 */
#include "korvex/extractor/picture.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "korvex/extractor/reader_pool.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace picture = korvex::extractor::picture;
namespace pool = korvex::extractor::reader_pool;
using korvex::image::Rgb8;
using velk_testing::ok;
using Bytes = std::vector<std::uint8_t>;

// 97 x 61, so that no side is even: steps of red across and green down
// (171 colours in all, few enough for GIF and palette PNG to keep exactly),
// a yellow disc and a blue block with hard edges.
Rgb8 scene() {
    Rgb8 picture{97, 61, {}};
    for (int y = 0; y < 61; ++y) {
        for (int x = 0; x < 97; ++x) {
            // Integer division makes the steps: x * 16 / 97 runs from 0 to 15, so red climbs by 17
            // up to 255, and y * 12 / 61 runs from 0 to 11, so green climbs by 23 up to 253. At x
            // = 50, 800 / 97 gives 8 and red is 136.
            std::uint8_t rgb[3] = {std::uint8_t(x * 16 / 97 * 17), std::uint8_t(y * 12 / 61 * 23), 64};
            if ((x - 30) * (x - 30) + (y - 30) * (y - 30) < 15 * 15) rgb[0] = 250, rgb[1] = 240, rgb[2] = 20;
            if (x >= 60 && x < 90 && y >= 10 && y < 25) rgb[0] = 20, rgb[1] = 30, rgb[2] = 200;
            picture.pixels.insert(picture.pixels.end(), rgb, rgb + 3);
        }
    }
    return picture;
}

Bytes bytes_of(const std::filesystem::path& path) {
    const std::string text = ok(base::read_file(path, 256u << 20));
    return Bytes(text.begin(), text.end());
}

struct Difference {
    int most = 0;
    double mean = 0;
};

Difference difference(const Rgb8& a, const Rgb8& b) {
    Difference d;
    // Pictures that cannot be compared get the worst score. The mean matters here, since lossy
    // recipes accept a largest step of 255 and would pass on that alone. Byte counts are compared,
    // not shapes: 97 x 61 and 61 x 97 look alike.
    if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return {255, 255};
    double total = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        const int step = std::abs(int{a.pixels[i]} - int{b.pixels[i]});
        d.most = std::max(d.most, step);
        total += step;
    }
    d.mean = total / static_cast<double>(a.pixels.size());
    return d;
}

enum class Tool { magick, heif_enc };

// How a fixture is made from the scene, and how far its decoding may stray
// from the scene's pixels (0 and 0 for lossless ones).
struct Recipe {
    // The defaults let a recipe be a bare name in braces, meaning ImageMagick, no options and an
    // exact match.
    Recipe(std::string target_, Tool tool_ = Tool::magick, std::vector<std::string> options_ = {}, int most_ = 0,
           double mean_ = 0)
        : target(std::move(target_)), tool(tool_), options(std::move(options_)), most(most_), mean(mean_) {}

    std::string target;  // ImageMagick's output, a coder prefix allowed ("PNG24:x.png")
    Tool tool;
    std::vector<std::string> options;
    int most;
    double mean;
};

class PictureTest : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    std::filesystem::path make(const Recipe& recipe) {
        // Without a colon find returns npos, and npos + 1 wraps to 0, so the whole target is the
        // name. In PNG24:x.png the colon sits at 5 and the name starts at 6.
        const std::string name = recipe.target.substr(recipe.target.find(':') + 1);
        const auto path = temp.path() / name;
        if (recipe.tool == Tool::heif_enc) {
            std::vector<std::string> args = recipe.options;
            // heif-enc gets the scene as a lossless PNG, so make() calls itself once with an
            // ImageMagick recipe: scene.heic first needs scene.heic.png.
            args.insert(args.end(), {make({"PNG24:" + name + ".png"}).string(), "-o", path.string()});
            ok(velk_testing::run_tool("/usr/bin/heif-enc", args));
            return path;
        }
        const std::string coder = recipe.target.substr(0, recipe.target.size() - name.size());
        std::vector<std::string> args{scene_file().string()};
        // The scene comes before the options because operators such as +clone and -negate act on
        // images already read.
        args.insert(args.end(), recipe.options.begin(), recipe.options.end());
        args.push_back(coder + path.string());
        ok(velk_testing::run_tool("/usr/bin/convert", args));
        return path;
    }

    // ImageMagick's own reading of a file, as 8-bit RGB.
    static Rgb8 magick_reading(const std::filesystem::path& path, const Rgb8& size) {
        const auto output =
            ok(base::process::run({.program = "/usr/bin/convert", .args = {path.string(), "-depth", "8", "rgb:-"}}));
        // Raw samples carry no size, so the shape is copied from the picture the caller passes,
        // which is the decoding under test. Comparing the two proves pixels and byte count, not
        // width and height.
        return Rgb8{size.width, size.height, Bytes(output.stdout_data.begin(), output.stdout_data.end())};
    }

    // Pillow's reading, which the models' reference preparation starts from.
    static Rgb8 pillow_reading(const std::filesystem::path& path, const Rgb8& size) {
        const auto output = ok(
            base::process::run({.program = "/usr/bin/python3",
                                .args = {"-c",
                                         "import sys\nfrom PIL import Image\n"
                                         "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGB').tobytes())\n",
                                         path.string()}}));
        return Rgb8{size.width, size.height, Bytes(output.stdout_data.begin(), output.stdout_data.end())};
    }

    std::filesystem::path scene_file() {
        const auto path = temp.path() / "scene.ppm";
        // Written on first use and shared by later recipes of the same test. The size in the
        // header is typed in and has to agree with scene().
        if (!std::filesystem::exists(path)) {
            const Rgb8 pixels = scene();
            write("scene.ppm", "P6\n97 61\n255\n" + std::string(pixels.pixels.begin(), pixels.pixels.end()));
        }
        return path;
    }
};

// Lossy coders halve the colour resolution, so a hard edge between yellow
// and blue may come back anything; how far they stray on average is what
// tells a good decoding from a broken one.
constexpr int lossy = 255;

// The ten names a person's pictures carry, each made the way its kind is
// usually written.
const std::vector<Recipe> ten_kinds = {
    {"scene.jpg", Tool::magick, {"-quality", "92"}, 48, 3.0},
    {"scene.jpeg", Tool::magick, {"-quality", "92", "-interlace", "JPEG"}, 48, 3.0},  // progressive
    {"PNG24:scene.png"},
    {"scene.gif"},
    {"scene.bmp"},
    {"scene.tif", Tool::magick, {"-compress", "none"}},
    {"scene.tiff", Tool::magick, {"-compress", "lzw"}},
    {"scene.webp", Tool::magick, {"-quality", "90"}, lossy, 6.0},
    {"scene.heic", Tool::heif_enc, {"-q", "90"}, lossy, 6.0},
    // Lossless, but libheif's own conversion back to RGB rounds a step off.
    {"scene.heif", Tool::heif_enc, {"-L", "-p", "chroma=444", "--matrix_coefficients=0"}, 1, 0.5},
};

TEST_F(PictureTest, EveryKindDecodesTheSceneAlike) {
    const Rgb8 expected = scene();
    for (const auto& kind : ten_kinds) {
        const Bytes bytes = bytes_of(make(kind));
        const Rgb8 decoded = ok(picture::decode(bytes));
        ASSERT_EQ(decoded.width, 97u) << kind.target;
        ASSERT_EQ(decoded.height, 61u) << kind.target;
        const auto off = difference(decoded, expected);
        EXPECT_LE(off.most, kind.most) << kind.target;
        EXPECT_LE(off.mean, kind.mean) << kind.target;
        // Outside JPEG, a square must equal a full decode followed by a resize, byte for byte.
        // JPEG gets a tolerance in a test of its own, because its decoder does part of the
        // shrinking.
        if (picture::sniff(bytes) != picture::Format::jpeg) {
            EXPECT_EQ(ok(picture::decode_square(bytes, 24)), korvex::image::resize_catmull_rom(decoded, 24, 24))
                << kind.target;
        }
    }
}

TEST_F(PictureTest, EveryKindPillowReadsComesOutAsPillowReadsIt) {
    for (const auto& kind : ten_kinds) {
        if (kind.tool == Tool::heif_enc) continue;  // Pillow here has no HEIF reader
        const auto path = make(kind);
        const Rgb8 decoded = ok(picture::decode(bytes_of(path)));
        // There is no tolerance even for the lossy JPEG and WebP files: the bytes must be the ones
        // Pillow produces.
        EXPECT_EQ(decoded, pillow_reading(path, decoded)) << kind.target;
    }
}

TEST_F(PictureTest, GreyPaletteDeepAlphaAndLayoutVariantsComeOutAsRgb) {
    // Alpha becomes half everywhere while the colours stay. The variants using this allow no
    // difference, so decode has to drop alpha by default: blended over white, a red of 0 would
    // come out near 127.
    const std::vector<std::string> half_alpha{"-alpha", "set", "-channel", "A", "-evaluate", "set", "50%", "+channel"};
    // Adds an inverted copy of the scene as a second frame. Both animations allow no difference,
    // so decode has to return the first frame; the second would read 255 - v for a value v.
    const std::vector<std::string> second_frame{"(", "+clone", "-negate", ")", "-loop", "0"};
    std::vector<std::string> lossless_animation = second_frame;
    lossless_animation.insert(lossless_animation.end(), {"-define", "webp:lossless=true"});
    const std::vector<Recipe> variants = {
        {"PNG8:palette.png"},
        {"PNG48:deep.png"},
        {"PNG32:alpha.png", Tool::magick, half_alpha},
        {"PNG24:interlaced.png", Tool::magick, {"-interlace", "PNG"}},
        {"interlaced.gif", Tool::magick, {"-interlace", "GIF"}},
        {"animated.gif", Tool::magick, second_frame},
        {"animated.webp", Tool::magick, lossless_animation},
        {"deep.tif", Tool::magick, {"-depth", "16"}},
        {"alpha.tif", Tool::magick, half_alpha},
        {"BMP3:palette.bmp", Tool::magick, {"-type", "Palette", "-compress", "none"}},
        {"BMP:alpha.bmp", Tool::magick, half_alpha},  // 32-bit with colour masks
        {"cmyk.jpg", Tool::magick, {"-colorspace", "CMYK", "-quality", "95"}, 32, 2.0},
        {"scene.avif", Tool::heif_enc, {"-q", "90"}, lossy, 6.0},
    };
    const Rgb8 expected = scene();
    for (const auto& variant : variants) {
        const Rgb8 decoded = ok(picture::decode(bytes_of(make(variant))));
        const auto off = difference(decoded, expected);
        EXPECT_LE(off.most, variant.most) << variant.target;
        EXPECT_LE(off.mean, variant.mean) << variant.target;
    }

    // Grey has no exact scene to compare with: ImageMagick's own reading is
    // the reference, and every pixel must be grey.
    const auto grey = make({"PNG:grey.png", Tool::magick, {"-colorspace", "Gray"}});
    const Rgb8 decoded = ok(picture::decode(bytes_of(grey)));
    EXPECT_EQ(difference(decoded, magick_reading(grey, decoded)).most, 0);
    for (std::size_t i = 0; i < decoded.pixels.size(); i += 3) {
        ASSERT_TRUE(decoded.pixels[i] == decoded.pixels[i + 1] && decoded.pixels[i] == decoded.pixels[i + 2]) << i;
    }
}

TEST_F(PictureTest, ABmpStoredTopDownReadsTheSame) {
    Bytes bytes = bytes_of(make({"scene.bmp"}));
    const Rgb8 bottom_up = ok(picture::decode(bytes));
    // Negate the height and reverse the rows: the same picture, stored the other way.
    const std::uint32_t pixels_at = bytes[10] | (bytes[11] << 8) | (bytes[12] << 16) | (bytes[13] << 24);
    // BMP rows are padded to a multiple of 4 bytes: 97 * 3 = 291 becomes 294 / 4 * 4 = 292.
    const std::size_t stride = (97 * 3 + 3) / 4 * 4;
    const std::int32_t height = -61;
    // The height sits at byte 22, little-endian. memcpy needs no alignment there, but it writes
    // the host's byte order, so this relies on a little-endian machine.
    std::memcpy(&bytes[22], &height, 4);
    // Row y trades places with row 60 - y, so 30 swaps cover 61 rows and the middle one, row 30,
    // stays put.
    for (std::size_t y = 0; y < 30; ++y) {
        std::swap_ranges(bytes.begin() + pixels_at + y * stride, bytes.begin() + pixels_at + (y + 1) * stride,
                         bytes.begin() + pixels_at + (60 - y) * stride);
    }
    EXPECT_EQ(ok(picture::decode(bytes)), bottom_up);
    // Two decodings could agree and both be wrong, so one of them is tied to the scene as well.
    EXPECT_EQ(bottom_up, scene());
}

// ---- hostile and broken input ----

Bytes concat(std::initializer_list<Bytes> runs) {
    Bytes out;
    for (const auto& run : runs) out.insert(out.end(), run.begin(), run.end());
    return out;
}
// A plain literal ends at its first zero byte when it becomes a string_view, so text holding a
// zero needs an explicit length, as in the TIFF header below.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes le32(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}
Bytes le16(std::uint16_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8)}; }
Bytes be32(std::uint32_t v) {
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// The length counts the data alone, while the checksum covers type and data together. An empty
// IEND therefore still takes 12 bytes: length, type and checksum, 4 each.
Bytes png_chunk(std::string_view type, const Bytes& data) {
    const Bytes typed = concat({text(type), data});
    const auto crc = static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size())));
    return concat({be32(static_cast<std::uint32_t>(data.size())), typed, be32(crc)});
}

// The header, then a little image data: a bomb's compressed rows would follow.
Bytes png_claiming(std::uint32_t width, std::uint32_t height) {
    return concat({text("\x89PNG\r\n\x1A\n"), png_chunk("IHDR", concat({be32(width), be32(height), {8, 2, 0, 0, 0}})),
                   png_chunk("IDAT", {0x78, 0x9C, 0x03, 0x00}), png_chunk("IEND", {})});
}

// Start of image, a baseline frame header, a scan header: all libjpeg reads
// before it knows the size.
Bytes jpeg_claiming(std::uint16_t width, std::uint16_t height) {
    const auto be16 = [](std::uint16_t v) { return Bytes{std::uint8_t(v >> 8), std::uint8_t(v)}; };
    // Height goes before width in a JPEG frame header, the reverse of the other formats here. Both
    // are 16-bit, so 60000 fits under 65535.
    return concat({{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08},
                   be16(height),
                   be16(width),
                   {0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01},
                   {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00}});
}

Bytes gif_claiming(std::uint16_t width, std::uint16_t height) {
    // The closing semicolon follows the screen header at once, so there are no frames. At 10 x 10
    // that is the error; at 0 x 0 or 60000 x 60000 the size has to be refused before frames are
    // looked for.
    return concat({text("GIF89a"), le16(width), le16(height), {0, 0, 0}, text(";")});
}

// Just the headers, 14 + 40 = 54 bytes, with the pixel offset also at 54, so the rows would begin
// where the file ends. The sizes are signed because a negative height marks rows stored top-down;
// the cast to unsigned keeps its bit pattern.
Bytes bmp_claiming(std::int32_t width, std::int32_t height, std::uint16_t bits = 24, std::uint32_t compression = 0) {
    return concat({text("BM"), le32(54), le32(0), le32(54), le32(40), le32(std::uint32_t(width)),
                   le32(std::uint32_t(height)), le16(1), le16(bits), le32(compression), Bytes(20, 0)});
}

// One grey strip; the directory names only the tags libtiff requires.
Bytes tiff_claiming(std::uint32_t width, std::uint32_t height) {
    // An entry is 12 bytes: tag 2, type 2, count 4, value 4. A short value may go through le32
    // because little-endian order puts its two bytes first.
    const auto entry = [](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
        return concat({le16(tag), le16(type), le32(1), le32(value)});
    };
    constexpr std::uint16_t short_type = 3, long_type = 4;
    // The directory starts at byte 8, and its count of 9 has to match the entries, which stay in
    // ascending tag order. The strip's 16 bytes are pointed at offset 8, into the directory
    // itself, so they exist without extra data.
    return concat({text(std::string_view("II*\0", 4)), le32(8), le16(9), entry(256, long_type, width),
                   entry(257, long_type, height), entry(258, short_type, 8), entry(259, short_type, 1),
                   entry(262, short_type, 1), entry(273, long_type, 8), entry(277, short_type, 1),
                   entry(278, long_type, height), entry(279, long_type, 16), le32(0)});
}

Bytes first_half(Bytes bytes) {
    bytes.resize(bytes.size() / 2);
    return bytes;
}

TEST_F(PictureTest, BrokenAndHostileInputFailsWithAReason) {
    // ImageMagick writes 8-bit BMPs run-length coded unless told otherwise.
    const Bytes rle_bmp = bytes_of(make({"BMP3:palette.bmp", Tool::magick, {"-type", "Palette"}}));
    // That is 3,600,000,000 pixels, 36 times the cap and more than a signed 32-bit integer holds.
    const std::string huge = "60000 x 60000 is over the 100000000-pixel cap";
    struct Case {
        std::string name;
        Bytes bytes;
        std::string error;
    };
    // Indices follow ten_kinds: 0 and 1 are the JPEGs, 2 the PNG, 7 the WebP, 8 the HEIC. Messages
    // are matched whole, so a new wording in the decoder needs a change here. The top-down BMP
    // claims -60000 rows, yet the message has to show 60000.
    const std::vector<Case> cases = {
        {"truncated JPEG", first_half(bytes_of(make(ten_kinds[0]))), "JPEG: truncated"},
        {"truncated progressive JPEG", first_half(bytes_of(make(ten_kinds[1]))), "JPEG: truncated"},
        {"truncated PNG", first_half(bytes_of(make(ten_kinds[2]))), "PNG: truncated"},
        {"truncated WebP", first_half(bytes_of(make(ten_kinds[7]))), "WebP: truncated"},
        {"truncated HEIC", first_half(bytes_of(make(ten_kinds[8]))), "HEIF: truncated"},
        {"words named .jpg", bytes_of(write("notes.jpg", "BMW and other words")), "not a picture korvex reads"},
        {"nothing", {}, "not a picture korvex reads"},
        {"0 x 0 BMP", bmp_claiming(0, 0), "BMP: 0 x 0 has no pixels"},
        {"0 x 0 GIF", gif_claiming(0, 0), "GIF: 0 x 0 has no pixels"},
        {"huge PNG", png_claiming(60000, 60000), "PNG: " + huge},
        {"huge JPEG", jpeg_claiming(60000, 60000), "JPEG: " + huge},
        {"huge GIF", gif_claiming(60000, 60000), "GIF: " + huge},
        {"huge BMP", bmp_claiming(60000, 60000), "BMP: " + huge},
        {"huge BMP stored top-down", bmp_claiming(60000, -60000), "BMP: " + huge},
        {"huge TIFF", tiff_claiming(60000, 60000), "TIFF: " + huge},
        {"GIF without frames", gif_claiming(10, 10), "GIF: no frames"},
        {"run-length BMP", rle_bmp, "BMP: compressed pictures are not read"},
        {"4-bit BMP", bmp_claiming(4, 4, 4), "BMP: 4-bit pictures are not read"},
        {"BMP whose pixels are missing", bmp_claiming(4, 4), "BMP: truncated"},
    };
    for (const auto& c : cases) {
        const auto decoded = picture::decode(c.bytes);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error(), c.error) << c.name;
        const auto square = picture::decode_square(c.bytes, 32);
        ASSERT_FALSE(square) << c.name;
        EXPECT_EQ(square.error(), c.error) << c.name;
    }
}

TEST_F(PictureTest, TheCapHoldsForEveryKind) {
    const picture::Limits small{.pixel_cap = 5000};  // the scene has 5917
    // Runs parallel to ten_kinds, one name for each entry in the same order. An entry added there
    // needs a name here, or names[i] reads past the end.
    const std::vector<std::string> names{"JPEG", "JPEG", "PNG", "GIF", "BMP", "TIFF", "TIFF", "WebP", "HEIF", "HEIF"};
    for (std::size_t i = 0; i < ten_kinds.size(); ++i) {
        const Bytes bytes = bytes_of(make(ten_kinds[i]));
        const std::string error = names[i] + ": 97 x 61 is over the 5000-pixel cap";
        EXPECT_EQ(picture::decode(bytes, small).error(), error) << ten_kinds[i].target;
        // The cap is on the source's 5917 pixels, not on the 16 * 16 = 256 asked for.
        EXPECT_EQ(picture::decode_square(bytes, 16, small).error(), error) << ten_kinds[i].target;
    }
}

TEST_F(PictureTest, ALargeJpegIsScaledInItsDecoderCloseToAFullDecode) {
    const auto photo = temp.path() / "photo.jpg";
    // The fixed seed keeps the random picture the same from run to run. Its shorter side is over
    // five times 224, which leaves the decoder room to shrink before the final resize.
    ok(velk_testing::run_tool("/usr/bin/convert", {"-size", "1600x1200", "-seed", "7", "plasma:", "-quality", "90", photo.string()}));
    const Bytes bytes = bytes_of(photo);
    const Rgb8 square = ok(picture::decode_square(bytes, 224));
    ASSERT_EQ(square.width, 224u);
    ASSERT_EQ(square.height, 224u);
    const Rgb8 full = korvex::image::resize_catmull_rom(ok(picture::decode(bytes)), 224, 224);
    const auto off = difference(square, full);
    EXPECT_LE(off.mean, 0.5);
    EXPECT_LE(off.most, 6);

    // Side 0 is an error here, while read_picture below takes it as a request for the whole
    // picture.
    EXPECT_EQ(picture::decode_square(bytes, 0).error(), "a square picture needs a side of at least 1");
}

TEST(PictureSniffTest, TheFirstBytesNameTheFormat) {
    struct Case {
        std::string name;
        std::string head;
        std::optional<picture::Format> format;
    };
    using F = picture::Format;
    // Two letters cannot tell a BMP from words, as the BMW entry shows, so this head runs on to
    // the header size, 0x28 = 40, at byte 14.
    const std::string bmp_head = std::string("BM") + std::string(12, '\0') + std::string("\x28\0\0\0", 4);
    // Builds a 24-byte (0x18) ftyp box from 12 letters: the major brand, four zero bytes, then two
    // compatible brands. From heicmif1heic come heic, then mif1 and heic. MP4 and QuickTime use
    // the same box, so the brands have to decide.
    const auto box = [](std::string brands) {
        return std::string("\0\0\0\x18", 4) + "ftyp" + brands.substr(0, 4) + std::string(4, '\0') + brands.substr(4);
    };
    // Heads with zero bytes are given an explicit length, or they would end at the first zero. The
    // WAV entry starts with RIFF just as WebP does and differs from byte 8 on.
    const std::vector<Case> cases = {
        {"JPEG", "\xFF\xD8\xFF\xE0", F::jpeg},
        {"PNG", "\x89PNG\r\n\x1A\n", F::png},
        {"GIF87a", "GIF87a", F::gif},
        {"GIF89a", "GIF89a", F::gif},
        {"BMP", bmp_head, F::bmp},
        {"TIFF little-endian", std::string("II*\0", 4), F::tiff},
        {"TIFF big-endian", std::string("MM\0*", 4), F::tiff},
        {"BigTIFF", std::string("II+\0", 4), F::tiff},
        {"WebP", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), F::webp},
        {"HEIC", box("heicmif1heic"), F::heif},
        {"AVIF", box("avifmif1miaf"), F::heif},
        {"HEIF named by a compatible brand", box("miafMiHEheix"), F::heif},
        {"MP4 video", box("isomisomiso2"), std::nullopt},
        {"QuickTime", box("qt  qt  qt  "), std::nullopt},
        {"WAV", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt},
        {"words starting BM", "BMW drivers meet on Sunday", std::nullopt},
        {"half a PNG signature", "\x89PN", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto* head = reinterpret_cast<const std::uint8_t*>(c.head.data());
        EXPECT_EQ(picture::sniff({head, c.head.size()}), c.format) << c.name;
    }
}

// ---- through a reader process ----

TEST_F(PictureTest, AReaderAnswersTheSquareItsProcessWouldMake) {
    auto readers = ok(pool::ReaderPool::start({.program = KORVEX_READER_PATH, .workers = 1}));
    for (const auto& kind : ten_kinds) {
        const auto path = make(kind);
        const Rgb8 read = ok(pool::read_picture(*readers, path, 224));
        // The expected square is made in this process from the same file, so a mismatch points at
        // the passage through the reader.
        EXPECT_EQ(read, ok(picture::decode_square(bytes_of(path), 224))) << kind.target;
    }
    const auto png = make(ten_kinds[2]);
    EXPECT_EQ(ok(pool::read_picture(*readers, png, 0)), scene());
    const pool::Reading facts = ok(readers->read({.reader = "picture", .path = png, .side = 8}));
    // Width and height are those of the square sent back, not of the 97 x 61 source.
    EXPECT_EQ(facts.facts, R"({"width":8,"height":8,"format":"png"})");

    const auto words = write("words.png", "not pixels");
    // The pool puts the path in front of the decoder's own message, so the error tells which file
    // failed.
    EXPECT_EQ(pool::read_picture(*readers, words, 224).error().message,
              words.string() + ": not a picture korvex reads");
}

}  // namespace
