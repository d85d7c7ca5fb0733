/*
 * Computes six-digit time-based codes from a base32 secret and a Unix time. totp_code takes the
 * secret from a login and passes it to code_at, which decodes it, counts 30-second steps, hashes
 * the count with HMAC-SHA1 and cuts the code out of the digest.
 */
#include "drusk/totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>
#include <string_view>

#include "drusk/crypto.hpp"
#include "drusk/typed_text.hpp"

namespace drusk::totp {
namespace {

constexpr std::int64_t step_secs = 30;
constexpr std::uint32_t code_modulus = 1'000'000;

// The 5-bit value of an upper- or lower-case base32 character.
std::optional<std::uint8_t> base32_value(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a');
    if (c >= '2' && c <= '7') return static_cast<std::uint8_t>(c - '2' + 26);
    return std::nullopt;
}

// Wipes the decoded key however the computation ends.
struct WipedKey {
    std::vector<std::uint8_t> bytes;
    ~WipedKey() { crypto::keys::wipe(bytes); }
};

}  // namespace

// White space may split the secret anywhere. Any other character outside base32, '=' included,
// fails the whole call; empty input gives an empty key.
TotpResult<std::vector<std::uint8_t>> decode_secret(std::string_view secret) {
    std::vector<std::uint8_t> key;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const std::string_view piece : typed_text::split_at_white_space(secret)) {
        for (const char c : piece) {
            const auto value = base32_value(c);
            if (!value) {
                crypto::keys::wipe(key);
                return std::unexpected(TotpError{});
            }
            // Five bits go in and eight come out: "MZ" is 12 then 25, so buffer is 409 with 10
            // bits; 409 >> 2 gives the byte 102, and 1 stays in the low 2 bits. Bits left at the
            // end are dropped.
            buffer = (buffer << 5) | *value;
            bits += 5;
            if (bits >= 8) {
                bits -= 8;
                key.push_back(static_cast<std::uint8_t>(buffer >> bits));
                buffer &= (1U << bits) - 1;
            }
        }
    }
    buffer = 0;
    return key;
}

TotpResult<std::string> code_at(std::string_view secret, std::int64_t unix_secs) {
    auto decoded = decode_secret(secret);
    if (!decoded) return std::unexpected(decoded.error());
    const WipedKey key{std::move(*decoded)};

    // Seconds 30 to 59 all give counter 1; times before 1970 use counter 0.
    const std::uint64_t counter = unix_secs < 0 ? 0 : static_cast<std::uint64_t>(unix_secs / step_secs);
    std::array<std::uint8_t, 8> message{};
    for (std::size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<std::uint8_t>(counter >> (8 * (message.size() - 1 - i)));
    }
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_len = 0;
    // An empty key is legal HMAC input; OpenSSL wants a non-null pointer for it.
    static constexpr std::uint8_t no_key = 0;
    HMAC(EVP_sha1(), key.bytes.empty() ? &no_key : key.bytes.data(), static_cast<int>(key.bytes.size()), message.data(),
         message.size(), digest.data(), &digest_len);

    // SHA-1 gives 20 bytes and the offset is at most 15, so the four bytes read end at index 18 or
    // before. The 0x7F mask keeps the number within 31 bits.
    const std::size_t offset = digest[digest_len - 1] & 0x0F;
    const std::uint32_t number = (static_cast<std::uint32_t>(digest[offset] & 0x7F) << 24) |
                                 (static_cast<std::uint32_t>(digest[offset + 1]) << 16) |
                                 (static_cast<std::uint32_t>(digest[offset + 2]) << 8) | digest[offset + 3];
    std::array<char, 8> code{};
    // Leading zeros belong to the code: 1005924 becomes "005924".
    std::snprintf(code.data(), code.size(), "%06u", number % code_modulus);
    return std::string(code.data());
}

// No value means the login has no secret; an error inside means its secret did not decode.
std::optional<TotpResult<std::string>> totp_code(const login::Login& login, std::int64_t unix_secs) {
    if (!login.totp) return std::nullopt;
    return code_at(*login.totp, unix_secs);
}

}  // namespace drusk::totp
