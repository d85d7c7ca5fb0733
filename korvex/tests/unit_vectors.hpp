#pragma once
// Unit vectors at a chosen cosine to a question or opening that lies on the
// first axis: the rest of each vector goes to the `spread` axis, so vectors
// of different spreads touch only through the first.

#include <cmath>
#include <cstddef>
#include <vector>

namespace korvex_testing {

inline std::vector<float> at_cosine(float cosine, std::size_t spread = 1, std::size_t dimensions = 4) {
    std::vector<float> v(dimensions, 0.0f);
    v[0] = cosine;
    v[spread] = std::sqrt(1.0f - cosine * cosine);
    return v;
}

}  // namespace korvex_testing
