/*
 * Builds the bytes for a key sign-in: label, challenge, one algorithm byte and public key, in that
 * order, with no separators.
 */
#include "morva/proto/keysign.hpp"

#include <algorithm>

namespace morva::proto::keysign {

std::vector<std::uint8_t> key_sign_in_bytes(std::span<const std::uint8_t> challenge, std::uint8_t algorithm,
                                            std::span<const std::uint8_t> public_key) {
    // Sized in full first, because std::copy writes through iterators and does not grow the
    // vector.
    std::vector<std::uint8_t> bytes(label.size() + challenge.size() + 1 + public_key.size());
    auto out = std::copy(label.begin(), label.end(), bytes.begin());
    out = std::copy(challenge.begin(), challenge.end(), out);
    *out++ = algorithm;
    std::copy(public_key.begin(), public_key.end(), out);
    return bytes;
}

}  // namespace morva::proto::keysign
