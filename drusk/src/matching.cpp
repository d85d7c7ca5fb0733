#include "drusk/matching.hpp"

#include <arpa/inet.h>
#include <libpsl.h>

#include <array>
#include <utility>

#include "base/ascii.hpp"
#include "base/url.hpp"

namespace drusk::matching {
namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 5> defaults{
        {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};
    for (const auto& [name, port] : defaults) {
        if (name == scheme) return port;
    }
    return std::nullopt;
}

bool is_ip_address(const std::string& host) {
    if (host.starts_with('[')) return true;  // IPv6, bracketed by the parser
    in_addr ipv4{};
    return ::inet_pton(AF_INET, host.c_str(), &ipv4) == 1;
}

// The public suffix plus one label; nothing for a bare suffix or one label.
std::optional<std::string> registrable_domain(const std::string& host) {
    // The built-in list is immutable and shared; an unknown top-level label
    // counts as a suffix of its own.
    static const psl_ctx_t* const list = psl_builtin() ? psl_builtin() : psl_latest(nullptr);
    if (!list) return std::nullopt;
    const char* found = psl_registrable_domain(list, host.c_str());
    if (!found) return std::nullopt;
    return std::string(found);
}

}  // namespace

std::optional<NormalizedOrigin> normalize(std::string_view url) {
    auto parsed = base::Url::parse(url);
    if (!parsed) return std::nullopt;
    std::string host = base::ascii_lower(parsed->hostname());
    if (host.ends_with('.')) host.pop_back();
    if (host.empty()) return std::nullopt;
    const std::string scheme = base::ascii_lower(parsed->scheme());
    const std::optional<std::uint16_t> port = parsed->port() ? parsed->port() : default_port(scheme);

    std::string origin = scheme + "://" + host;
    if (port) origin += ":" + std::to_string(*port);
    std::optional<std::string> domain = is_ip_address(host) ? std::nullopt : registrable_domain(host);
    NormalizedOrigin out{.origin = origin, .domain = domain.value_or(origin)};
    return out;
}

}  // namespace drusk::matching
