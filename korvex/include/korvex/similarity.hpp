#pragma once
// Vector arithmetic the meaning catalogues share. Stored vectors are kept at
// unit length, so their dot product is their cosine similarity.

#include <span>
#include <vector>

namespace korvex::similarity {

// The dot product over the shorter of the two lengths (0 when one is empty).
float dot(std::span<const float> a, std::span<const float> b);

// Each component over the larger of the vector's length and 1e-9, so a zero
// vector stays zero.
std::vector<float> unit(std::span<const float> vector);

}  // namespace korvex::similarity
