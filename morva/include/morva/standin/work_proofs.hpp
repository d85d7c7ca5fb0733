#pragma once
// The stand-in's check of proofs made at an identity provider, against the
// provider stand-in named at start (a loopback origin or one the test
// routes): an ID token must carry an ES256 signature by a key of the
// provider's key set (<origin>/keys), its origin as "iss", this service's
// client id as "aud", the sign-in's nonce and an e-mail; a Feishu code is
// exchanged at <origin>/open-apis/authen/v2/oauth/token with its verifier
// and redirect, and the person's address read from
// <origin>/open-apis/authen/v1/user_info. The calls block the stand-in's
// one thread for a moment, which a test stand-in can afford. Tokens never
// reach a log line.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::standin {

struct ProviderOptions {
    std::string origin;
    std::string client_id = "velk-dev";
    // Tests' routes and roots for an https origin.
    std::vector<std::string> connect_to{};
    std::optional<std::filesystem::path> trusted_roots{};
};

struct ProviderProof {
    std::string_view provider;  // "google", "microsoft" or "feishu"
    std::string_view id_token;
    std::string_view nonce;
    std::string_view code;
    std::string_view code_verifier;
    std::string_view redirect_uri;
};

struct ProviderProved {
    std::string email{};  // as the provider gave it
    // Feishu's grant, handed to the device once.
    std::string access_token{};
    std::string refresh_token{};
    std::int64_t expires_in_s = 0;
};

// The address the proof shows, or why it shows none (no secret in it).
std::expected<ProviderProved, std::string> check_at_provider(const ProviderOptions& options,
                                                             const ProviderProof& proof);

// An ECDSA P-256 signature over SHA-256, given as r then s (32 bytes each), by
// the key given as a 65-byte SEC1 uncompressed point.
bool p256_signature_holds(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                          std::span<const std::uint8_t> signature);

}  // namespace morva::standin
