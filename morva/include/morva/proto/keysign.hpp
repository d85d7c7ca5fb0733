#pragma once
// The bytes a device signs with its own key to sign in with SignInWithKey:
// the label, the service's challenge (Welcome.key_challenge), the key
// algorithm (the KeyAlg number as one byte) and the device's public key
// exactly as DeviceInfo.public_key carries it, back to back with no length
// prefix or separator. 118 bytes for a 32-byte challenge and a P-256 key.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace morva::proto::keysign {

// Names this use of a device key (signing in) and protocol version 0, so a
// signature made for it can never pass for a signature over anything else.
// The messaging service (and our local stand-in for it) verifies over the same
// bytes and must share these exact 20 ASCII characters: any other text makes
// every key sign-in fail.
inline constexpr std::string_view label = "morva.v0 key sign-in";
static_assert(label.size() == 20);

// label + challenge + algorithm + public_key, in one allocation of exactly that
// size. Nothing is checked: the caller passes a 32-byte challenge, algorithm 1
// (P-256) and the 65-byte SEC1 uncompressed point.
std::vector<std::uint8_t> key_sign_in_bytes(std::span<const std::uint8_t> challenge, std::uint8_t algorithm,
                                            std::span<const std::uint8_t> public_key);

}  // namespace morva::proto::keysign
