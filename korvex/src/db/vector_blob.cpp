#include "korvex/db/vector_blob.hpp"

#include <bit>
#include <cstring>

namespace korvex::db::vector_blob {

std::vector<float> floats(std::span<const std::byte> bytes) {
    std::vector<float> out(bytes.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, bytes.data() + 4 * i, 4);
        if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
        out[i] = std::bit_cast<float>(bits);
    }
    return out;
}

std::vector<float> floats(std::span<const std::uint8_t> bytes) { return floats(std::as_bytes(bytes)); }

std::vector<std::uint8_t> bytes(std::span<const float> floats) {
    std::vector<std::uint8_t> out(4 * floats.size());
    for (std::size_t i = 0; i < floats.size(); ++i) {
        auto bits = std::bit_cast<std::uint32_t>(floats[i]);
        if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
        std::memcpy(out.data() + 4 * i, &bits, 4);
    }
    return out;
}

}  // namespace korvex::db::vector_blob
