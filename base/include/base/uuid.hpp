#pragma once
// Random identifiers from the kernel's random source (getrandom), which is
// seeded before it answers; nothing here uses a user-space generator.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace base {

// Fills `out` with cryptographically secure random bytes. A kernel that cannot
// answer ends the process: handing out predictable keys would be worse.
void random_bytes(std::span<std::uint8_t> out);

// RFC 9562 version 4 (random) UUID.
std::array<std::uint8_t, 16> uuid_v4_bytes();

// "0f8b6a8e-3c1d-4e2f-9a7b-5c6d7e8f9a0b": hyphenated, lower-case.
std::string uuid_v4();

// "0f8b6a8e3c1d4e2f9a7b5c6d7e8f9a0b": 32 lower-case hex digits, the device id form.
std::string uuid_v4_simple();

}  // namespace base
