#include "korvex/similarity.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace korvex::similarity {

float dot(std::span<const float> a, std::span<const float> b) {
    const std::size_t n = std::min(a.size(), b.size());
    // Eight running sums, so the compiler keeps the loop in vector registers
    // (one float sum must be added in order).
    std::array<float, 8> sums{};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (std::size_t j = 0; j < 8; ++j) sums[j] += a[i + j] * b[i + j];
    }
    float total = 0;
    for (; i < n; ++i) total += a[i] * b[i];
    for (const float sum : sums) total += sum;
    return total;
}

std::vector<float> unit(std::span<const float> vector) {
    float sum_of_squares = 0;
    for (const float x : vector) sum_of_squares += x * x;
    const float length = std::max(std::sqrt(sum_of_squares), 1e-9f);
    std::vector<float> out(vector.begin(), vector.end());
    for (float& x : out) x /= length;
    return out;
}

}  // namespace korvex::similarity
