/*
 * Checks the image resizers byte for byte against Pillow, and the half turn against a picture
 * written out by hand. A generated picture goes through one of the two resizers and, by way of a
 * Python child process, through the Pillow filter named in the same table entry; the largest byte
 * difference must be 0. That comparison needs python3 with Pillow on the machine, while the edge
 * cases and the turn run without it.
 */
#include "korvex/image.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "velk_testing/support.hpp"

namespace {

using korvex::image::resize_catmull_rom;
using korvex::image::resize_triangle;
using korvex::image::Rgb8;
using velk_testing::ok;

// Ramps, hard-edged blocks of black and white (whose overshoot the clamp
// must catch) and noise in blue, so that every tap of a wide filter shows.
Rgb8 pattern(std::uint32_t width, std::uint32_t height) {
    Rgb8 picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
    std::uint32_t noise = 12345;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Unsigned arithmetic wraps at 2^32, so the sequence is the same on each run. Blue
            // takes the top byte because the low bits of a generator of this form repeat after
            // short periods.
            noise = noise * 1103515245u + 12345u;
            std::uint8_t* pixel = &picture.pixels[(std::size_t{y} * width + x) * 3];
            // The ramp runs from 0 to 255: at width 96 the last column gives 95 * 255 / 95 = 255.
            // The floor of 1 keeps a picture one pixel wide from dividing by zero; its only column
            // gives 0.
            pixel[0] = static_cast<std::uint8_t>((x * 255) / std::max(width - 1, 1u));
            pixel[1] = ((x / 7 + y / 5) % 2) ? 255 : 0;
            pixel[2] = static_cast<std::uint8_t>(noise >> 24);
        }
    }
    return picture;
}

// Each of our filters beside the Pillow filter it stands for.
struct Filter {
    std::string pillow_name;
    Rgb8 (*resize)(const Rgb8&, std::uint32_t, std::uint32_t);
};
const std::vector<Filter> filters = {{"BICUBIC", resize_catmull_rom}, {"BILINEAR", resize_triangle}};

// The same resize by Pillow, the reference the models' preparation uses.
Rgb8 pillow_resize(const Rgb8& picture, std::uint32_t width, std::uint32_t height, const std::string& filter) {
    const std::string script =
        "import sys\n"
        "from PIL import Image\n"
        "w, h, W, H = map(int, sys.argv[1:5])\n"
        "im = Image.frombytes('RGB', (w, h), sys.stdin.buffer.read())\n"
        "sys.stdout.buffer.write(im.resize((W, H), getattr(Image.Resampling, sys.argv[5])).tobytes())\n";
    // Pixels travel as bare RGB bytes on both pipes, three to a pixel and without a header, so
    // both sizes have to go along as arguments.
    const auto output = ok(base::process::run({
        .program = "/usr/bin/python3",
        .args = {"-c", script, std::to_string(picture.width), std::to_string(picture.height), std::to_string(width),
                 std::to_string(height), filter},
        .stdin_data = std::string(picture.pixels.begin(), picture.pixels.end()),
    }));
    if (!output.success()) throw std::runtime_error("Pillow failed: " + output.stderr_data);
    return Rgb8{width, height, std::vector<std::uint8_t>(output.stdout_data.begin(), output.stdout_data.end())};
}

// Compares only the bytes that both pictures have, so a result of 0 says nothing about their
// lengths. The test asserts the length of our own picture before it calls this.
int max_difference(const Rgb8& a, const Rgb8& b) {
    int most = 0;
    for (std::size_t i = 0; i < std::min(a.pixels.size(), b.pixels.size()); ++i) {
        most = std::max(most, std::abs(int{a.pixels[i]} - int{b.pixels[i]}));
    }
    return most;
}

TEST(ImageResizeTest, GivesPillowsPixels) {
    struct Case {
        std::string name;
        std::uint32_t from_width, from_height, to_width, to_height;
    };
    const std::vector<Case> cases = {
        {"shrink by 2", 96, 64, 48, 32},
        {"shrink by 3.7", 370, 222, 100, 60},
        {"enlarge", 37, 23, 101, 67},
        {"non-square to square", 300, 120, 224, 224},
        {"width only", 97, 61, 40, 61},
        {"height only", 97, 61, 97, 150},
        {"to 1 x 1", 97, 61, 1, 1},
        {"from 1 x 1", 1, 1, 5, 3},
        {"photo to model input", 4000, 3000, 224, 224},
    };
    for (const auto& filter : filters) {
        for (const auto& c : cases) {
            SCOPED_TRACE(filter.pillow_name + ", " + c.name);
            const Rgb8 source = pattern(c.from_width, c.from_height);
            const Rgb8 ours = filter.resize(source, c.to_width, c.to_height);
            ASSERT_EQ(ours.width, c.to_width);
            ASSERT_EQ(ours.height, c.to_height);
            ASSERT_EQ(ours.pixels.size(), ours.byte_count());
            // Pillow's fixed point and rounding are followed exactly, so not
            // even a one-step difference is expected.
            EXPECT_EQ(max_difference(ours, pillow_resize(source, c.to_width, c.to_height, filter.pillow_name)), 0);
        }
    }
}

TEST(ImageResizeTest, TheSameSizeIsACopyAndNoPixelsGiveBlack) {
    const Rgb8 source = pattern(13, 7);
    for (const auto& filter : filters) {
        SCOPED_TRACE(filter.pillow_name);
        EXPECT_EQ(filter.resize(source, 13, 7), source);
        // Two pixels of three bytes each make the 6 zeros. An empty source has no pixel to sample,
        // yet the result keeps the size asked for.
        EXPECT_EQ(filter.resize(Rgb8{}, 2, 1), (Rgb8{2, 1, std::vector<std::uint8_t>(6, 0)}));
        EXPECT_EQ(filter.resize(source, 0, 5), (Rgb8{0, 5, {}}));
    }
}

TEST(ImageTurnTest, TurningHalfWayRoundReversesThePixels) {
    // Three by two, each pixel's bytes its own: a turn that mirrored only one
    // axis, or reversed bytes rather than pixels, shows.
    const Rgb8 source{3, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}};
    const Rgb8 turned = korvex::image::turn_180(source);
    EXPECT_EQ(turned, (Rgb8{3, 2, {16, 17, 18, 13, 14, 15, 10, 11, 12, 7, 8, 9, 4, 5, 6, 1, 2, 3}}));
    // Two half turns must cancel out, which also catches a turn that loses or repeats a pixel.
    EXPECT_EQ(korvex::image::turn_180(turned), source);
}

}  // namespace
