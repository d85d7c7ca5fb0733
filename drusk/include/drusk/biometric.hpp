#pragma once
// Biometric unlock: a second wrap of the account key under a 32-byte key the
// application keeps behind the system's biometric access control. The wrap
// lives in the device-local header and lasts 14 days.

#include <cstdint>
#include <optional>

#include "drusk/crypto.hpp"
#include "drusk/vault.hpp"

namespace drusk::vault::biometric {

inline constexpr std::int64_t validity_secs = 1'209'600;

// True exactly when 0 <= now - enrolled_at < 14 days; a date in the future is expired.
bool enrolment_valid(std::int64_t enrolled_at, std::int64_t now);

// Whether the slot is filled, expired or not.
VaultResult<bool> has_biometric(Vault& vault);
VaultResult<std::optional<std::int64_t>> biometric_enrolled_at(Vault& vault);

// Replaces any enrolment; the session must be open and belong to this vault.
VaultResult<void> enroll_biometric(Vault& vault, const Session& session, crypto::KeyView biometric_key,
                                   std::int64_t enrolled_at);
VaultResult<void> disenroll_biometric(Vault& vault, const Session& session);

// A Biometric session; an expired enrolment is removed and answered BiometricExpired.
VaultResult<Session> unlock_with_biometric(Vault& vault, crypto::KeyView biometric_key, std::int64_t now);

}  // namespace drusk::vault::biometric
