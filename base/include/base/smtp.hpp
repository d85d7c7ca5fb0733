#pragma once
// Mail submission over SMTP, through libcurl as every outgoing call of base.
// Always over TLS: either STARTTLS, which the server must offer (one that
// does not fails the send before any login), or TLS from the first byte.
// The certificate is checked for the host against the system's roots, or
// the caller's own. A password logs in with the server's usual mechanisms
// (PLAIN, LOGIN); a token with XOAUTH2 only. One limit bounds the whole
// exchange.
//
// No wire trace is kept: of the conversation only the server's last reply
// line is held, in memory, to say why a send failed; nothing the client
// wrote (the login above all) is ever seen by the caller or a log.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::smtp {

enum class Security { starttls, implicit_tls };

struct Login {
    enum class By { password, token } by = By::password;
    std::string user;
    std::string secret;  // never logged
};

struct Submission {
    std::string host;  // a DNS name or an IPv4 address
    std::uint16_t port = 465;
    Security security = Security::implicit_tls;
    Login login{};
    std::string from;                  // the envelope sender, a bare address
    std::vector<std::string> to;       // the envelope recipients, bare addresses
    std::chrono::milliseconds time_limit{60'000};
    std::optional<std::filesystem::path> trusted_roots{};  // a PEM file in place of the system's roots
};

struct Failure {
    enum class Cause {
        answered,     // the server refused with an error reply; `code` is its code
        unreadable,   // the server's answer made no sense
        internal,     // the client could not be set up
        unreachable,  // connecting, the network or TLS failed, or the limit passed
    };
    Cause cause = Cause::internal;
    int code = 0;
    std::string text;  // the server's reply line, or what went wrong
};

// Hands `message` (CRLF lines, exactly as it is to arrive) to the server.
std::expected<void, Failure> send(const Submission& submission, std::string_view message);

}  // namespace base::smtp
