#include "velk_terminal/stream/hls.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/ascii.hpp"
#include "base/encoding.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace velk_terminal::stream::hls {
namespace {

using platform::shell::StreamRequest;
using platform::shell::StreamResponse;

constexpr std::string_view log_target = "velk_terminal::stream::hls";

StreamResponse plain(int status, std::string body) {
    return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

std::optional<std::uint64_t> number(std::string_view text) {
    text = base::trim_ascii(text);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Header values that are visible ASCII (and tabs) only, as the header library takes them.
bool is_plain_text(std::string_view value) {
    return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) at += base::next_utf8(text, at).length;
    return std::string(text.substr(0, at));
}

struct Query {
    std::optional<std::string> referer;
    std::optional<std::string> sig;
};

// "ref" is the first piece whose value hex-decodes; "sig" the first one given.
Query read_query(std::string_view query) {
    Query read;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto equals = piece.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = piece.substr(0, equals);
        std::string_view value = piece.substr(equals + 1);
        value = value.substr(0, value.find('='));
        if (key == "ref" && !read.referer) {
            if (auto decoded = hex_decode(value)) read.referer = std::move(*decoded);
        } else if (key == "sig" && !read.sig) {
            read.sig = std::string(value);
        }
    }
    return read;
}

// The numeric addresses a host name resolves to.
base::Result<std::vector<std::string>> resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
        return base::fail(base::ErrorKind::network, fmt::format("{}: {}", host, ::gai_strerror(rc)));
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
    std::vector<std::string> addresses;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = at->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr);
        if (::inet_ntop(at->ai_family, raw, text, sizeof text) != nullptr) addresses.emplace_back(text);
    }
    if (addresses.empty()) return base::fail(base::ErrorKind::network, host + ": no address");
    return addresses;
}

bool is_loopback_address(std::string_view text) {
    in_addr v4{};
    in6_addr v6{};
    const std::string owned(text);
    if (::inet_pton(AF_INET, owned.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return ::inet_pton(AF_INET6, owned.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool public_v4(std::uint32_t a) {
    const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return !(in(0x00000000, 8) || in(0x0a000000, 8) || in(0x7f000000, 8) || in(0x64400000, 10) ||
             in(0xa9fe0000, 16) || in(0xac100000, 12) || in(0xc0a80000, 16) || in(0xc0000000, 24) ||
             in(0xe0000000, 4) || in(0xf0000000, 4));
}

// Cut at the cap while it is read: past it the call ends.
struct Collected {
    std::string body;
    bool cut = false;
};

std::optional<std::string> header_of(const base::http::Response& response, std::string_view name) {
    auto value = response.header(name);
    if (value && !is_plain_text(*value)) return std::nullopt;
    return value;
}

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// What a cut body may say of itself: the first byte it starts at and the
// whole length, from the upstream's own Content-Range or Content-Length.
std::string cut_range(const base::http::Response& head) {
    std::uint64_t first = 0;
    std::string total = "*";
    if (head.status == 206) {
        const auto range = header_of(head, "content-range").value_or("");
        const auto space = range.find(' ');
        const auto dash = range.find('-');
        const auto slash = range.find('/');
        if (space != std::string::npos && dash != std::string::npos && slash != std::string::npos) {
            first = number(std::string_view(range).substr(space + 1, dash - space - 1)).value_or(0);
            total = range.substr(slash + 1);
        }
    } else if (const auto length = header_of(head, "content-length"); length && number(*length)) {
        total = std::to_string(*number(*length));
    }
    return fmt::format("bytes {}-{}/{}", first, first + chunk_bytes - 1, total);
}

}  // namespace

std::string hex_encode(std::string_view bytes) { return base::to_hex(base::byte_span(bytes)); }

base::Result<std::string> hex_decode(std::string_view text) {
    auto bytes = base::from_hex(text);
    if (!bytes) return base::failed(bytes);
    std::string decoded(bytes->begin(), bytes->end());
    if (!base::is_valid_utf8(decoded)) return base::fail(base::ErrorKind::invalid_input, "not UTF-8");
    return decoded;
}

std::string upstream_range(std::optional<std::string_view> asked) {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;
    if (asked && asked->starts_with("bytes=")) {
        const std::string_view rest = asked->substr(6);
        const auto dash = rest.find('-');
        const std::string_view from = rest.substr(0, dash);
        const std::string_view to = dash == std::string_view::npos ? std::string_view() : rest.substr(dash + 1);
        if (base::trim_ascii(from).empty() && number(to))
            return fmt::format("bytes=-{}", std::min(*number(to), chunk_bytes));
        start = number(from).value_or(0);
        end = number(to);
    }
    const std::uint64_t last = std::min(start + chunk_bytes - 1, end.value_or(UINT64_MAX));
    return fmt::format("bytes={}-{}", start, last);
}

bool is_public_address(std::string_view text) {
    const std::string owned(text);
    in_addr v4{};
    if (::inet_pton(AF_INET, owned.c_str(), &v4) == 1) return public_v4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, owned.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_V4MAPPED(&v6) || IN6_IS_ADDR_V4COMPAT(&v6)) {
        std::uint32_t mapped = 0;
        std::memcpy(&mapped, v6.s6_addr + 12, 4);
        return public_v4(ntohl(mapped));
    }
    const std::uint8_t top = v6.s6_addr[0];
    return !(IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) ||
             IN6_IS_ADDR_SITELOCAL(&v6) || IN6_IS_ADDR_MULTICAST(&v6) || (top & 0xfe) == 0xfc);
}

base::Result<std::vector<std::string>> fetchable_addresses(const base::Url& url, bool allow_loopback) {
    std::string host = url.hostname();
    if (url.scheme() != "http" && url.scheme() != "https")
        return base::fail(base::ErrorKind::invalid_input,
                          "only http and https addresses are fetched, not " + url.scheme());
    if (!url.username().empty() || !url.password().empty())
        return base::fail(base::ErrorKind::invalid_input, host + " is named with a user name or password");
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    auto addresses = resolve(host);
    if (!addresses) return addresses;
    const bool allowed = std::ranges::all_of(*addresses, [allow_loopback](const std::string& address) {
        return is_public_address(address) || (allow_loopback && is_loopback_address(address));
    });
    if (!allowed) return base::fail(base::ErrorKind::invalid_input, host + " is not a public address");
    return addresses;
}

base::Result<void> Proxy::may_fetch(const base::Url& url) const {
    auto addresses = fetchable_addresses(url, options_.allow_loopback);
    if (!addresses) return base::failed(addresses);
    return {};
}

Proxy::Proxy(Options options) : options_(std::move(options)) {
    if (std::ranges::all_of(options_.key, [](std::uint8_t b) { return b == 0; })) base::random_bytes(options_.key);
}

std::string Proxy::signature(std::string_view url, std::optional<std::string_view> referer) const {
    // The referer's presence is signed too, so a signed address cannot gain one.
    std::string message(url);
    message += '\0';
    message += referer ? "1" + std::string(*referer) : "0";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), options_.key.data(), static_cast<int>(options_.key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    return base::to_hex(std::span<const std::uint8_t>(digest, length));
}

std::string Proxy::address_of(std::string_view url, std::optional<std::string_view> referer) const {
    std::string address = std::string(address_prefix) + hex_encode(url);
    address += referer ? "?ref=" + hex_encode(*referer) + "&sig=" : "?sig=";
    return address + signature(url, referer);
}

std::string Proxy::wrap_uri(std::string_view uri, const base::Url& base, std::optional<std::string_view> referer) const {
    if (uri.starts_with("http://") || uri.starts_with("https://")) return address_of(uri, referer);
    auto resolved = base::Url::parse(uri, &base);
    if (!resolved) return std::string(uri);
    return address_of(resolved->href(), referer);
}

std::string Proxy::rewrite_uri_attributes(std::string_view line, const base::Url& base,
                                          std::optional<std::string_view> referer) const {
    constexpr std::string_view opener = "URI=\"";
    std::string out;
    while (true) {
        const auto at = line.find(opener);
        if (at == std::string_view::npos) break;
        out += line.substr(0, at + opener.size());
        line.remove_prefix(at + opener.size());
        const auto close = line.find('"');
        if (close == std::string_view::npos) break;
        out += wrap_uri(line.substr(0, close), base, referer);
        line.remove_prefix(close);
    }
    return out + std::string(line);
}

std::string Proxy::rewrite_m3u8(std::string_view text, const base::Url& base,
                                std::optional<std::string_view> referer) const {
    std::string out;
    bool first = true;
    while (!text.empty()) {
        const auto feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!first) out += '\n';
        first = false;
        const std::string_view trimmed = base::trim_ascii(line);
        if (trimmed.empty()) out += line;
        else if (trimmed.starts_with('#')) out += rewrite_uri_attributes(trimmed, base, referer);
        else out += wrap_uri(trimmed, base, referer);
    }
    return out;
}

StreamResponse Proxy::answer(const StreamRequest& request) {
    std::string_view rest = request.uri;
    if (!rest.starts_with(address_prefix)) return plain(404, "Not Found");
    rest.remove_prefix(address_prefix.size());
    const auto question = rest.find('?');
    std::string_view path = rest.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) return {400, {}, "stream://hls/ requires a hex-encoded URL in the path"};
    auto url_text = hex_decode(path);
    if (!url_text) return plain(500, "stream://hls: invalid hex path: " + first_chars(path, 40));
    const Query asked = read_query(query);
    if (!asked.sig || !base::constant_time_equal(*asked.sig, signature(*url_text, asked.referer))) {
        base::log::warn(log_target, "stream://hls refused an address this process did not make");
        return plain(403, "stream://hls: not an address this application made");
    }
    auto url = base::Url::parse(*url_text);
    if (!url) return plain(400, "Bad URL: " + url.error().message);
    if (url->scheme() != "http" && url->scheme() != "https") {
        base::log::warn(log_target, "stream://hls blocked scheme: {}", url->scheme());
        return plain(400, "Unsupported scheme: " + url->scheme());
    }
    if (running_.fetch_add(1) >= options_.max_fetches) {
        running_.fetch_sub(1);
        return plain(503, "stream://hls: too many streams at once");
    }
    auto range = request.header("Range");
    if (range && !is_plain_text(*range)) range.reset();
    auto answered = fetch(*url, range, asked.referer);
    running_.fetch_sub(1);
    return answered;
}

StreamResponse Proxy::fetch(const base::Url& url, std::optional<std::string_view> range,
                            std::optional<std::string_view> referer) {
    std::vector<std::pair<std::string, std::string>> headers{{"User-Agent", std::string(user_agent)},
                                                             {"Range", upstream_range(range)}};
    if (referer) {
        headers.emplace_back("Referer", std::string(*referer));
        if (auto origin = base::Url::parse(*referer)) headers.emplace_back("Origin", origin->scheme() + "://" + origin->hostname());
    }
    base::Url current = url;
    for (int hop = 0; hop <= max_redirects; ++hop) {
        const std::string host = current.hostname();
        auto addresses = fetchable_addresses(current, options_.allow_loopback);
        if (!addresses && addresses.error().kind == base::ErrorKind::invalid_input) {
            base::log::warn(log_target, "stream://hls refused {}", addresses.error().message);
            return plain(403, "stream://hls: " + addresses.error().message);
        }
        if (!addresses) return plain(502, "stream://hls: " + addresses.error().message);
        const std::string port = std::to_string(current.port().value_or(current.scheme() == "https" ? 443 : 80));
        const std::string& pinned = addresses->front();
        const std::string connect = pinned.find(':') == std::string::npos ? pinned : "[" + pinned + "]";

        Collected collected;
        std::optional<base::http::Response> head;
        base::http::Request asked{.url = current.href(),
                                  .headers = headers,
                                  // The sink cuts the body itself, also when the length is not told.
                                  .max_body_bytes = UINT64_MAX,
                                  .stall_limit = options_.stall_limit,
                                  .time_limit = options_.time_limit,
                                  .connect_limit = options_.connect_limit,
                                  .own_user_agent = false,
                                  .connect_to = {":" + port + ":" + connect + ":" + port},
                                  .on_head = [&head](const base::http::Response& r) -> base::Result<void> {
                                      head = r;
                                      return {};
                                  }};
        const auto sink = [&collected](std::string_view bytes) -> base::Result<void> {
            const std::size_t room = chunk_bytes - collected.body.size();
            collected.body.append(bytes.substr(0, room));
            if (bytes.size() <= room) return {};
            collected.cut = true;
            return base::fail(base::ErrorKind::cancelled, "cut");
        };
        auto fetched = base::http::fetch(asked, sink);
        if (!fetched && !(collected.cut && head)) {
            base::log::debug(log_target, "stream://hls upstream failed: {}", fetched.error().message);
            return plain(502, "stream://hls: " + fetched.error().message);
        }
        const base::http::Response& answer = fetched ? *fetched : *head;
        base::log::debug(log_target, "stream://hls upstream status={} for {}", answer.status, host);
        if (is_redirect(answer.status)) {
            const auto location = answer.header("location");
            auto next = location ? base::Url::parse(*location, &current) : base::fail(base::ErrorKind::invalid_input, "no Location");
            if (!next || (next->scheme() != "http" && next->scheme() != "https"))
                return plain(502, "stream://hls: a redirect to an address that cannot be followed");
            current = std::move(*next);
            continue;
        }
        const std::string content_type = header_of(answer, "content-type").value_or("application/octet-stream");
        std::optional<std::string> content_range = header_of(answer, "content-range");
        int status = answer.status >= 100 && answer.status <= 599 ? static_cast<int>(answer.status) : 500;
        std::string body = std::move(collected.body);
        if (collected.cut && (status == 200 || status == 206)) {
            content_range = cut_range(answer);
            status = 206;
        }
        if (content_type.find("mpegurl") != std::string::npos || current.href().ends_with(".m3u8")) {
            const std::size_t before = body.size();
            body = rewrite_m3u8(base::to_valid_utf8(body), current, referer);
            base::log::debug(log_target, "stream://hls rewrote playlist ({} bytes → {} bytes)", before, body.size());
        }
        StreamResponse response{status, {{"Content-Type", content_type}, {"Accept-Ranges", "bytes"}}, {}};
        response.headers.emplace_back("Content-Length", std::to_string(body.size()));
        if (content_range) response.headers.emplace_back("Content-Range", *content_range);
        response.body = std::move(body);
        return response;
    }
    return plain(502, "stream://hls: too many redirects");
}

}  // namespace velk_terminal::stream::hls
