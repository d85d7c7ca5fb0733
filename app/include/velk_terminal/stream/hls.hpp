#pragma once
// The HLS proxy behind "stream://hls/" addresses: the player's requests for
// a remote stream go through the application, with the referer and origin a
// video site expects, and every address inside a playlist comes back as a
// proxy address, so the follow-up requests come through here as well.
//
// Only addresses this process made are fetched: "stream://hls/<hex url>"
// with "?ref=<hex referer>" when there is one, and "&sig=" (or "?sig=") an
// HMAC-SHA256 under a per-run key over the URL and the referer. Loopback,
// private, link-local, multicast and unspecified destinations are refused
// after the name is resolved, on the first hop and on each redirect (at most
// max_redirects), and the connection is pinned to the address that was
// checked. Each fetch has connect, stall and time limits; at most
// max_fetches run at once (503 past that); a body is cut at chunk_bytes while
// it is read, and an upstream 200 longer than that answers 206 with the
// Content-Range of what was sent, so a player never takes a cut segment for a
// whole one.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/url.hpp"
#include "platform/shell.hpp"

namespace velk_terminal::stream::hls {

inline constexpr std::uint64_t chunk_bytes = 1 << 20;
inline constexpr int max_redirects = 5;
inline constexpr std::string_view address_prefix = "stream://hls/";
inline constexpr std::string_view user_agent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36";

// Every byte as two lower-case hex digits.
std::string hex_encode(std::string_view bytes);
// An even count of hex digits (either case) whose bytes are UTF-8.
base::Result<std::string> hex_decode(std::string_view text);

// The range asked of the upstream server for a player's Range header:
// "bytes=a-b" gives a..min(b, a + chunk - 1); "bytes=a-" and no header give
// a..a + chunk - 1; a suffix "bytes=-n" stays a suffix of at most a chunk.
std::string upstream_range(std::optional<std::string_view> asked);

// Whether an address may be connected to: none of loopback, private
// (RFC 1918, CGNAT, unique-local), link-local, multicast, unspecified or
// broadcast, IPv4-mapped forms included. `text` is a numeric address.
bool is_public_address(std::string_view text);

// The rule for every address fetched for a page's media, before anything
// connects to it: http or https, no user name or password, and a host whose
// every address is public, or loopback where `allow_loopback`. Answers the
// host's numeric addresses, the resolver's first one first. A refusal is
// invalid_input ("<host> is not a public address"), a name that does not
// resolve network; both name the host only.
base::Result<std::vector<std::string>> fetchable_addresses(const base::Url& url, bool allow_loopback);

struct Options {
    std::array<std::uint8_t, 32> key{};  // all zero: a fresh random key
    // The tests' upstream listens on loopback; nothing else sets this.
    bool allow_loopback = false;
    int max_fetches = 8;
    std::chrono::milliseconds connect_limit{10'000};
    std::chrono::seconds stall_limit{15};
    std::chrono::seconds time_limit{60};
};

class Proxy {
public:
    explicit Proxy(Options options = {});

    // The signed proxy address of an upstream URL.
    std::string address_of(std::string_view url, std::optional<std::string_view> referer) const;

    // Every line of a playlist that names an address, and every URI="..."
    // attribute, turned into a signed proxy address resolved against `base`;
    // lines trimmed, carriage returns dropped. An address that does not
    // resolve is left as it is.
    std::string rewrite_m3u8(std::string_view text, const base::Url& base,
                             std::optional<std::string_view> referer) const;

    // fetchable_addresses under this proxy's options, the answer dropped.
    base::Result<void> may_fetch(const base::Url& url) const;

    // Blocking: answers one "stream://hls/..." request.
    platform::shell::StreamResponse answer(const platform::shell::StreamRequest& request);

private:
    std::string signature(std::string_view url, std::optional<std::string_view> referer) const;
    std::string wrap_uri(std::string_view uri, const base::Url& base, std::optional<std::string_view> referer) const;
    std::string rewrite_uri_attributes(std::string_view line, const base::Url& base,
                                       std::optional<std::string_view> referer) const;
    platform::shell::StreamResponse fetch(const base::Url& url, std::optional<std::string_view> range,
                                          std::optional<std::string_view> referer);

    Options options_;
    std::atomic<int> running_{0};
};

}  // namespace velk_terminal::stream::hls
