#include "korvex/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvex::image {
namespace {

// Pillow's fixed point: 8 bits of result, 2 bits of headroom for the filter's
// negative lobes, the rest for the weights. Matching it (weights rounded
// away from zero, a half added before the shift) is what makes our pixels
// Pillow's, not merely close to them.
constexpr int precision_bits = 32 - 8 - 2;
constexpr std::int32_t half = std::int32_t{1} << (precision_bits - 1);

// A resampling kernel and how far from its centre it reaches, in input pixels
// before any widening.
struct Filter {
    double (*weight)(double);
    double support;
};

double catmull_rom(double x) {
    constexpr double a = -0.5;
    x = std::fabs(x);
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
    return 0.0;
}

double triangle(double x) {
    x = std::fabs(x);
    return x < 1.0 ? 1.0 - x : 0.0;
}

constexpr Filter catmull_rom_filter{catmull_rom, 2.0};
constexpr Filter triangle_filter{triangle, 1.0};

std::uint8_t clip8(std::int32_t sum) { return static_cast<std::uint8_t>(std::clamp(sum >> precision_bits, 0, 255)); }

// For every output position along one axis: the first input it reads, how
// many, and their fixed-point weights (`stride` slots each, unused ones 0).
struct Taps {
    std::vector<std::int32_t> first;
    std::vector<std::int32_t> count;
    std::vector<std::int32_t> weights;
    std::size_t stride = 0;
};

Taps taps_for(std::uint32_t in_size, std::uint32_t out_size, const Filter& filter) {
    const double scale = static_cast<double>(in_size) / out_size;
    // Shrinking widens the filter so every input pixel is weighed.
    const double filter_scale = std::max(scale, 1.0);
    const double reach = filter.support * filter_scale;
    // A reciprocal multiplied, not a division, to round as Pillow does.
    const double inverse_scale = 1.0 / filter_scale;
    Taps taps;
    taps.stride = static_cast<std::size_t>(std::ceil(reach)) * 2 + 1;
    taps.first.resize(out_size);
    taps.count.resize(out_size);
    taps.weights.assign(std::size_t{out_size} * taps.stride, 0);
    std::vector<double> raw(taps.stride);
    for (std::uint32_t out = 0; out < out_size; ++out) {
        const double center = (out + 0.5) * scale;
        // Truncation, not floor, as Pillow rounds the bounds.
        const int low = std::max(static_cast<int>(center - reach + 0.5), 0);
        const int high = std::min(static_cast<int>(center + reach + 0.5), static_cast<int>(in_size));
        const int count = high - low;
        double total = 0.0;
        for (int i = 0; i < count; ++i) {
            raw[i] = filter.weight((i + low - center + 0.5) * inverse_scale);
            total += raw[i];
        }
        std::int32_t* weights = &taps.weights[out * taps.stride];
        for (int i = 0; i < count; ++i) {
            const double normal = total != 0.0 ? raw[i] / total : raw[i];
            const double fixed = normal * (1 << precision_bits);
            weights[i] = static_cast<std::int32_t>(normal < 0 ? fixed - 0.5 : fixed + 0.5);
        }
        taps.first[out] = low;
        taps.count[out] = count;
    }
    return taps;
}

// Rows [first_row, first_row + rows) of `in`, each resampled to out_width.
Rgb8 horizontal_pass(const Rgb8& in, const Taps& taps, std::uint32_t out_width, std::uint32_t first_row,
                     std::uint32_t rows) {
    Rgb8 out{out_width, rows, std::vector<std::uint8_t>(std::size_t{out_width} * rows * 3)};
    const std::size_t in_stride = std::size_t{in.width} * 3;
    for (std::uint32_t y = 0; y < rows; ++y) {
        const std::uint8_t* row = &in.pixels[(first_row + y) * in_stride];
        std::uint8_t* into = &out.pixels[std::size_t{y} * out_width * 3];
        for (std::uint32_t x = 0; x < out_width; ++x) {
            const std::uint8_t* from = row + std::size_t(taps.first[x]) * 3;
            const std::int32_t* weights = &taps.weights[x * taps.stride];
            std::int32_t r = half, g = half, b = half;
            for (std::int32_t i = 0; i < taps.count[x]; ++i) {
                r += from[i * 3 + 0] * weights[i];
                g += from[i * 3 + 1] * weights[i];
                b += from[i * 3 + 2] * weights[i];
            }
            into[x * 3 + 0] = clip8(r);
            into[x * 3 + 1] = clip8(g);
            into[x * 3 + 2] = clip8(b);
        }
    }
    return out;
}

// Every row of `in` is read from `row_shift` rows above where the taps say,
// because the horizontal pass kept only the rows the taps reach.
Rgb8 vertical_pass(const Rgb8& in, const Taps& taps, std::uint32_t out_height, std::int32_t row_shift) {
    const std::size_t stride = std::size_t{in.width} * 3;
    Rgb8 out{in.width, out_height, std::vector<std::uint8_t>(stride * out_height)};
    // Whole rows at a time, so the inner loop runs over contiguous bytes; the
    // sums are integers, so the order does not change them.
    std::vector<std::int32_t> sums(stride);
    for (std::uint32_t y = 0; y < out_height; ++y) {
        std::fill(sums.begin(), sums.end(), half);
        const std::int32_t* weights = &taps.weights[y * taps.stride];
        const std::uint8_t* first = &in.pixels[std::size_t(taps.first[y] - row_shift) * stride];
        for (std::int32_t i = 0; i < taps.count[y]; ++i) {
            const std::uint8_t* row = first + std::size_t(i) * stride;
            const std::int32_t weight = weights[i];
            for (std::size_t j = 0; j < stride; ++j) sums[j] += row[j] * weight;
        }
        std::uint8_t* into = &out.pixels[y * stride];
        for (std::size_t j = 0; j < stride; ++j) into[j] = clip8(sums[j]);
    }
    return out;
}

Rgb8 resize(const Rgb8& picture, std::uint32_t width, std::uint32_t height, const Filter& filter) {
    if (picture.width == width && picture.height == height) return picture;
    if (width == 0 || height == 0) return Rgb8{width, height, {}};
    if (picture.width == 0 || picture.height == 0 || picture.pixels.size() < picture.byte_count()) {
        return Rgb8{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
    }
    const Taps rows = taps_for(picture.height, height, filter);
    if (picture.width == width) return vertical_pass(picture, rows, height, 0);

    // As Pillow does: the horizontal pass only over the rows the vertical
    // taps reach (all of them at equal heights, where it is the only pass).
    const Taps columns = taps_for(picture.width, width, filter);
    const std::int32_t first_row = rows.first.front();
    const std::int32_t end_row = rows.first.back() + rows.count.back();
    const Rgb8 wide = horizontal_pass(picture, columns, width, static_cast<std::uint32_t>(first_row),
                                      static_cast<std::uint32_t>(end_row - first_row));
    if (picture.height == height) return wide;
    return vertical_pass(wide, rows, height, first_row);
}

}  // namespace

Rgb8 resize_catmull_rom(const Rgb8& picture, std::uint32_t width, std::uint32_t height) {
    return resize(picture, width, height, catmull_rom_filter);
}

Rgb8 resize_triangle(const Rgb8& picture, std::uint32_t width, std::uint32_t height) {
    return resize(picture, width, height, triangle_filter);
}

Rgb8 turn_180(const Rgb8& picture) {
    Rgb8 turned{picture.width, picture.height, std::vector<std::uint8_t>(picture.pixels.size())};
    const std::size_t pixels = picture.pixels.size() / 3;
    for (std::size_t i = 0; i < pixels; ++i) {
        std::memcpy(&turned.pixels[(pixels - 1 - i) * 3], &picture.pixels[i * 3], 3);
    }
    return turned;
}

}  // namespace korvex::image
