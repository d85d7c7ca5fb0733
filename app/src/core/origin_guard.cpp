/*
 * Lets a router call through only when it comes from one of the app's own webviews at one of the
 * app's own addresses. only_from_the_app wraps a handler: OriginGuard checks the caller's label
 * and url, logs and rejects a foreign call itself, and leaves the others to the inner handler. A
 * missing or unparsable url is refused.
 */
#include "velk_terminal/core/origin_guard.hpp"

#include <utility>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/url.hpp"

namespace velk_terminal::ipc_guard {
namespace {

constexpr std::string_view log_target = "velk_terminal::ipc_guard";
constexpr std::size_t max_logged_bytes = 64;

#ifdef NDEBUG
constexpr bool debug_build = false;
#else
constexpr bool debug_build = true;
#endif

bool is_app_label(std::string_view label) { return label == "main" || label == "layer"; }

std::uint16_t effective_port(const base::Url& url) {
    if (url.port()) return *url.port();
    return url.scheme() == "https" ? 443 : 80;
}

bool is_http_on(const base::Url& url, std::string_view host, std::uint16_t port) {
    return url.scheme() == "http" && url.hostname() == host && effective_port(url) == port;
}

// A refused page chooses the command name: keep its line one short line.
std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, max_logged_bytes)) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped as well, so \x0a in the log can only stand for a real newline.
        // The limit counts input bytes, before escaping.
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out += c;
        }
    }
    if (text.size() > max_logged_bytes) out += "...";
    return out;
}

}  // namespace

bool OriginGuard::admits(const router::Caller& caller) const {
    return is_app_label(caller.label) && caller.url && admits_url(*caller.url);
}

bool OriginGuard::admits_url(std::string_view text) const {
    const auto url = base::Url::parse(text);
    if (!url) return false;
    if (url->scheme() == origins_.scheme && url->hostname() == "localhost") return true;
    if (origins_.served_port && is_http_on(*url, "127.0.0.1", *origins_.served_port)) return true;
    if (debug_build && origins_.dev_server_port) {
        const std::uint16_t port = *origins_.dev_server_port;
        return is_http_on(*url, "localhost", port) || is_http_on(*url, "127.0.0.1", port);
    }
    return false;
}

bool OriginGuard::refuse_foreign(router::Call& call) const {
    if (admits(call.webview)) return false;
    base::log::warn(log_target, "[ipc] refused \"{}\" from webview \"{}\"", printable(call.command),
                    printable(call.webview.label));
    std::move(call.responder).reject(std::string(refusal_text));
    return true;
}

router::CallHandler only_from_the_app(OriginGuard guard, router::CallHandler inner) {
    return [guard = std::move(guard), inner = std::move(inner)](router::Call& call) {
        // A refusal counts as handled: the responder is already used up, and true keeps `inner`
        // from running and route_calls from rejecting a second time.
        return guard.refuse_foreign(call) || inner(call);
    };
}

}  // namespace velk_terminal::ipc_guard
