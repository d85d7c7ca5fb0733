#pragma once
// The one outgoing HTTP client (libcurl underneath). It reaches https
// addresses, and plain http only on this machine's loopback (127.0.0.0/8,
// [::1], "localhost"): a plain request elsewhere could be read or rewritten
// on the way. Redirects are followed here, hop by hop, so every hop is held
// to the same rule before anything connects to it.
//
// Each call carries its own limits: a cap on the body, a stall limit (no byte
// for that long ends the call) and an optional time limit for the whole
// call. A caller may narrow where a call goes further (may_reach), route
// names to other addresses (connect_to) and trust its own roots in place of
// the system's (trusted_roots). Answers of any status come back as a
// Response; only a call that could not finish is an error (network,
// timeout, invalid_input), with a message that names hosts, never whole
// addresses, since those may carry tokens.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/url.hpp"

namespace base::http {

inline constexpr const char* log_target = "base::http";
inline constexpr int max_redirects = 10;

enum class Method { get, head };

struct Request {
    Method method = Method::get;
    std::string url{};
    std::vector<std::pair<std::string, std::string>> headers{};  // sent as given
    std::uint64_t max_body_bytes = std::uint64_t{64} << 20;
    std::chrono::seconds stall_limit{30};
    std::optional<std::chrono::milliseconds> time_limit{};
    // Off: a 3xx comes back as it is, Location and all.
    bool follow_redirects = false;
    // The caller's own rule for where the call may go, asked of the first
    // address and of every redirect hop before anything connects to it, on
    // top of the https-or-loopback rule. Its error ends the call as it is, so
    // its text should name hosts only.
    std::function<Result<void>(const Url&)> may_reach{};
    // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries (curl's --connect-to): a
    // hop to HOST:PORT connects to the other address, while the name in the
    // request and the one the certificate must carry stay HOST. An empty
    // part matches any host or port, or keeps the hop's own.
    std::vector<std::string> connect_to{};
    // A PEM file of the only certificate authorities trusted for https; the
    // system's roots are not consulted then.
    std::optional<std::filesystem::path> trusted_roots{};
};

struct Response {
    long status = 0;
    // The final answer's headers, names lower-cased, in the order received.
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string final_url;  // after redirects; the caller's to log by host only

    // The first header of that name, any case.
    std::optional<std::string> header(std::string_view name) const;
};

// Takes the body chunk by chunk; an error ends the call with that error.
using BodySink = std::function<Result<void>(std::string_view bytes)>;

// Sends the request. The final answer's body, whatever its status, goes to
// `sink`; bodies of the redirects followed are dropped.
Result<Response> fetch(const Request& request, const BodySink& sink);
// The same, writing the body to `fd` (a file, a pipe).
Result<Response> fetch_to_fd(const Request& request, int fd);

// Whether the address may be asked: https, or http to loopback. Refusals are
// invalid_input and show the address as scheme and host only.
Result<void> check_address(std::string_view url);

// "https://example.com:8443" of an address, or "an unreadable address".
std::string host_of(std::string_view url);

// "4 GiB", "1 KiB", "1500 bytes": caps as the messages show them.
std::string size_text(std::uint64_t bytes);

}  // namespace base::http
