#pragma once
// Web addresses parsed the way browsers parse them (the WHATWG URL Standard's
// basic URL parser). The vault matches saved logins by origin, so a host or
// origin computed here has to be exactly the one a browser computes for the
// same text: no RFC 3986 shortcuts, no leniency of our own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

class Url {
public:
    // Longer input is refused before any work: a page or a peer can hand us
    // any text, and percent-encoding can triple it.
    static constexpr std::size_t max_input_size = 2 * 1024 * 1024;

    // input is UTF-8; invalid sequences count as U+FFFD, as a browser decodes
    // them. A relative reference needs base. Failures are invalid_input.
    static Result<Url> parse(std::string_view input, const Url* base = nullptr);

    // The URL API's getters, same names and same strings.
    std::string href() const;
    std::string origin() const;    // "https://example.com:8443", or "null" when opaque
    std::string protocol() const;  // "https:"
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    std::string host() const;      // hostname plus ":port" when there is one
    std::string hostname() const;  // "[::1]" for IPv6
    std::optional<std::uint16_t> port() const { return port_; }  // none when default
    std::string port_string() const;
    const std::string& pathname() const { return path_; }
    std::string search() const;  // "?q" or ""
    std::string hash() const;    // "#f" or ""

    const std::string& scheme() const { return scheme_; }  // "https"
    bool is_special() const;
    bool has_opaque_path() const { return opaque_path_; }

    // Same scheme, host and port. Opaque origins ("null") match nothing, not
    // even themselves, so a data: or sandboxed page never matches a login.
    bool same_origin(const Url& other) const;

    // Whether the host is this machine's loopback: an IPv4 address in
    // 127.0.0.0/8 as parsed here ("127.1" and "0x7f.1" count, as they do in a
    // browser, which reaches 127.0.0.1 for them), "[::1]", or "localhost"
    // exactly (any case). Look-alikes such as "127.example.com" or
    // "localhost.example.com" are names anyone can point anywhere.
    // "[::ffff:127.0.0.1]" (kept as "[::ffff:7f00:1]") is refused: secure
    // contexts count ::1 alone among IPv6 addresses. Only a special scheme's
    // host names a network host; an opaque one ("sc://localhost") is plain
    // text and never counts.
    bool has_loopback_host() const;

private:
    friend class UrlParser;
    Url() = default;  // every Url comes out of parse()

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;  // serialised; "" is the empty host ("file:///x", "sc://")
    std::optional<std::uint16_t> port_;
    // Kept serialised ("/a/b"): a segment never holds '/', so this is the
    // standard's list without a string object per segment.
    std::string path_;
    bool opaque_path_ = false;  // mailto:, javascript:, data: ... keep path_ as written
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace base
