#pragma once
// BLAKE3 content hashes: the identity of file contents throughout the engine.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

using Blake3Digest = std::array<std::uint8_t, 32>;

// Incremental hasher: feed any number of pieces, then read the digest.
// A plain value: copying it forks the hash state.
class Blake3 {
public:
    Blake3();

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);

    // Leaves the state as it was, so more input may follow.
    Blake3Digest finalize() const;

private:
    // The C library's hasher state, held inline so that the library stays
    // private to base (checked against its real size in hash.cpp).
    alignas(8) std::array<std::byte, 1912> state_;
};

Blake3Digest blake3(std::span<const std::uint8_t> bytes);
Blake3Digest blake3(std::string_view bytes);

// Lower-case hex of the digest, as b3sum prints it.
std::string blake3_hex(std::span<const std::uint8_t> bytes);
std::string blake3_hex(std::string_view bytes);

// Streams a regular file through the hasher in large reads. Errors name the path.
Result<Blake3Digest> blake3_file(const std::filesystem::path& path);

}  // namespace base
