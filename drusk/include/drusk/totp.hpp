#pragma once
// One-time codes from a login's TOTP secret: RFC 6238 over HMAC-SHA-1, a
// 30-second step from the Unix epoch and 6 digits, nothing else.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drusk/login.hpp"

namespace drusk::totp {

struct TotpError {
    std::string text() const { return "TOTP secret is not valid base32"; }
};

template <class T>
using TotpResult = std::expected<T, TotpError>;

// Unpadded RFC 4648 base32 of any case, white space anywhere ignored; the pad
// character, 0/1/8/9 and anything outside the alphabet are refused. Surplus
// bits of the last group are dropped.
TotpResult<std::vector<std::uint8_t>> decode_secret(std::string_view secret);

// The 6-digit code at Unix time `unix_secs`; times before the epoch count as 0.
TotpResult<std::string> code_at(std::string_view secret, std::int64_t unix_secs);

// Nothing for a login without a secret.
std::optional<TotpResult<std::string>> totp_code(const login::Login& login, std::int64_t unix_secs);

}  // namespace drusk::totp
