#pragma once
// The stored form of every vector in the engine database (embeddings,
// passages, kind and label examples): its 32-bit floats in little-endian
// byte order, with `dimensions` beside it counting the floats.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvex::db::vector_blob {

// A trailing remainder of under four bytes is ignored.
std::vector<float> floats(std::span<const std::byte> bytes);
std::vector<float> floats(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> bytes(std::span<const float> floats);

}  // namespace korvex::db::vector_blob
