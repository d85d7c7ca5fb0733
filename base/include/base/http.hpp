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
// timeout, cancelled, invalid_input), with a message that names hosts, never
// whole addresses, since those may carry tokens.
//
// Streams: the body reaches the sink chunk by chunk as it arrives, nothing is
// collected; on_head tells the status before the first body byte, a sink
// error ends the call early, and a stop ends it within moments even while the
// server is silent.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/url.hpp"

namespace base::http {

inline constexpr const char* log_target = "base::http";
inline constexpr int max_redirects = 10;

enum class Method { get, head, post, put };

struct Response;

struct Request {
    Method method = Method::get;
    std::string url{};
    std::vector<std::pair<std::string, std::string>> headers{};  // sent as given
    // Sent only to hops on the first address's origin (scheme, host and
    // port): a credential never follows a redirect elsewhere.
    std::vector<std::pair<std::string, std::string>> origin_headers{};
    // The body of a post or a put, sent as it is. Its type is the caller's
    // Content-Type header; without one, none is sent.
    std::string body{};
    std::uint64_t max_body_bytes = std::uint64_t{64} << 20;
    std::chrono::seconds stall_limit{30};
    std::optional<std::chrono::milliseconds> time_limit{};
    // How long connecting (TCP and TLS) may take; without one, the stall limit.
    std::optional<std::chrono::milliseconds> connect_limit{};
    // Off, no User-Agent goes out unless `headers` names one: for callers
    // that must send exactly the headers they list.
    bool own_user_agent = true;
    // Off: a 3xx comes back as it is, Location and all. On, a post
    // redirected by 301, 302 or 303 goes on as a get without its body, as
    // browsers do; 307 and 308 send it again. A put goes on as a get only
    // after a 303.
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
    // The same, given as the PEM text itself; it wins over trusted_roots.
    std::optional<std::string> trusted_roots_pem{};
    // Called once the final answer's head has come (status and headers set),
    // before any of its body. Its error ends the call as it is.
    std::function<Result<void>(const Response&)> on_head{};
    // Once stopped, the call ends within moments, also while it waits for a
    // silent server, with a cancelled error ("<host>: stopped").
    std::stop_token stop{};
};

struct Response {
    long status = 0;
    // The final answer's headers, names lower-cased, in the order received.
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string final_url;  // after redirects; the caller's to log by host only

    // The first header of that name, any case.
    std::optional<std::string> header(std::string_view name) const;
};

// Takes the body chunk by chunk, each as soon as it arrives; an error ends
// the call with that error, which is how a caller ends a stream it no longer
// wants.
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

// "404 Not Found": the status with its reason phrase, the number alone for
// one this table lacks.
std::string status_text(long status);

// "4 GiB", "1 KiB", "1500 bytes": caps as the messages show them.
std::string size_text(std::uint64_t bytes);

}  // namespace base::http
