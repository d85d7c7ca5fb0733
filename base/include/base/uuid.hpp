#pragma once
// UUIDs (RFC 9562): random ones from the kernel's random source (getrandom),
// which is seeded before it answers, and name-based ones from SHA-1; nothing
// here uses a user-space generator. Time-ordered ids belong to their users
// (the messaging protocol keeps its own clock sequence).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Uuid = std::array<std::uint8_t, 16>;

// Fills `out` with cryptographically secure random bytes. A kernel that cannot
// answer ends the process: handing out predictable keys would be worse.
void random_bytes(std::span<std::uint8_t> out);

// "0f8b6a8e-3c1d-4e2f-9a7b-5c6d7e8f9a0b": 36 characters, lower-case hex in
// groups of 8, 4, 4, 4 and 12, so text order is byte order.
std::string uuid_text(const Uuid& id);

// RFC 9562 version 4 (random) UUID.
Uuid uuid_v4_bytes();

// The text form of a new version 4 UUID.
std::string uuid_v4();

// The text forms of `count` new version 4 UUIDs, their random bits drawn
// from the kernel in one call: a batch of thousands of rows asked it once a row.
std::vector<std::string> uuid_v4s(std::size_t count);

// "0f8b6a8e3c1d4e2f9a7b5c6d7e8f9a0b": 32 lower-case hex digits, the device id form.
std::string uuid_v4_simple();

// RFC 9562 version 5 (name-based, SHA-1) UUID: the same namespace and name
// always give the same id, so something made again is known again.
Uuid uuid_v5_bytes(const Uuid& name_space, std::string_view name);

// The text form of uuid_v5_bytes.
std::string uuid_v5(const Uuid& name_space, std::string_view name);

}  // namespace base
