#pragma once
// Signing in with a work account at a company's identity provider: the
// OAuth 2.0 authorization-code grant with PKCE (RFC 7636) through the
// person's browser and a loopback redirect (RFC 8252). The pieces are plain
// functions (addresses, forms, the redirect's code, the token answer);
// come_back waits for the browser's return, and sign_in_for and
// feishu_sign_in string the pieces together for a caller that gives the
// registration and a way to open the browser.
//
// Codes, verifiers and tokens are secrets: nothing here logs them, and no
// error text carries them. Public clients only: a client secret is sent
// when the caller has one, never compiled in.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <nlohmann/json.hpp>

namespace morva::client::work {

enum class Provider { google, microsoft };

struct Endpoints {
    std::string authorization;
    std::string token;
};

// The providers' published OAuth endpoints (Microsoft's organizations tenant).
Endpoints endpoints(Provider provider);

struct Pkce {
    std::string verifier;   // 43 characters; a secret
    std::string challenge;  // S256 of the verifier, 43 characters
};

// A new verifier from 32 random bytes and its challenge.
Pkce pkce();
// base64url (no padding) of the SHA-256 of the verifier.
std::string challenge_of(std::string_view verifier);
// 32 random bytes as base64url: a state or a nonce.
std::string random();

// Every byte but ASCII letters, digits and "-._~" as %XX (upper-case hex).
std::string encoded(std::string_view text);
// key=encoded(value) joined by "&"; keys go as they are.
std::string form(const std::vector<std::pair<std::string, std::string>>& pairs);
std::string exchange_form(std::string_view client_id, std::optional<std::string_view> client_secret,
                          std::string_view redirect_uri, std::string_view code, std::string_view verifier);

inline constexpr std::string_view feishu_scope = "drive:drive:readonly docx:document:readonly offline_access";

// The authorization address for an OpenID Connect provider: the login hint
// is the trimmed address, the domain hint ("hd" or "domain_hint") its
// lower-cased part after the last "@". Google with further scopes also asks
// for offline access with consent.
std::string sign_in_address_for(Provider provider, std::string_view authorization, std::string_view client_id,
                                std::string_view redirect_uri, std::string_view state, std::string_view nonce,
                                std::string_view challenge, std::string_view email,
                                const std::vector<std::string>& scopes);
std::string feishu_address(std::string_view authorization, std::string_view client_id, std::string_view redirect_uri,
                           std::string_view state, std::string_view challenge);

// The code, or the reason there is none.
using Returned = std::expected<std::string, std::string>;

inline constexpr std::string_view not_a_request_text = "not a request";
inline constexpr std::string_view not_this_sign_in_text = "not the sign-in this device started";
inline constexpr std::string_view no_code_text = "no code";
inline constexpr std::string_view not_in_time_text = "not finished in time";

// The code of the browser's request to the redirect. The state is checked
// first: an "error" on a redirect this device did not start is not believed.
Returned code_from_redirect(std::string_view request, std::string_view state);

// What the browser is shown: 167 bytes of page for the return, nothing
// for anything else.
extern const std::string_view back_page;
extern const std::string_view not_found_answer;

struct Waits {
    std::chrono::milliseconds total{std::chrono::seconds(300)};
    // Each connection's time to send its first line: a browser's idle
    // pre-connection is dropped then, never waited for.
    std::chrono::milliseconds first_line{std::chrono::seconds(10)};
};

// Waits for the browser's "GET /back" on `listener` and answers its code.
// Connections are read side by side, each up to its first line or 8,192
// bytes; others get the 404 and the wait goes on. The listener and every
// connection are closed when it ends, whichever way.
boost::asio::awaitable<Returned> come_back(boost::asio::ip::tcp::acceptor listener, Waits waits, std::string state);

struct Tokens {
    std::optional<std::string> access_token;  // a secret
    std::uint64_t expires_in = 0;
    std::optional<std::string> refresh_token;  // a secret
};

Tokens tokens_of(const nlohmann::json& answer);

// ---- the sign-ins ----

// Opens the address in the person's browser without waiting for it.
using Opener = std::function<void(const std::string& address)>;

// Where the token request may go beyond the system's rules (tests route the
// provider's host to their own server and trust their own roots).
struct Reach {
    std::vector<std::string> connect_to{};
    std::optional<std::filesystem::path> trusted_roots{};
};

struct OidcSignIn {
    Provider provider = Provider::google;
    Endpoints endpoints;
    std::string client_id;
    std::optional<std::string> client_secret{};
    std::string email;
    std::vector<std::string> scopes{};
};

struct Proved {
    std::string id_token;  // a secret
    std::string nonce;
    Tokens tokens;
};

inline constexpr std::chrono::seconds token_limit{15};

// The browser sign-in, then the code exchanged at the token endpoint.
std::expected<Proved, std::string> sign_in_for(const OidcSignIn& ask, const Opener& open, const Reach& reach = {},
                                               Waits waits = {});

// The token endpoint's answer to an exchange form: its ID token and tokens.
std::expected<std::pair<std::string, Tokens>, std::string> exchange(std::string_view token_endpoint, std::string body,
                                                                    const Reach& reach = {});

struct FeishuProved {
    std::string code;           // a secret
    std::string code_verifier;  // a secret
    std::string redirect_uri;
};

// The browser sign-in only: the account service exchanges the code.
std::expected<FeishuProved, std::string> feishu_sign_in(std::string_view authorization, std::string_view client_id,
                                                        const Opener& open, Waits waits = {});

}  // namespace morva::client::work
