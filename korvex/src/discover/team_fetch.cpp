/*
 * Finds the team file published for the domain of an email address. look_up asks DNS for TXT lines
 * under "_velk.", turns them into candidate addresses behind the fixed well-known one, and
 * downloads them in turn until one yields a file that parses and names the domain. Addresses from
 * DNS and hops on the way are held to https hosts within that domain. Each DNS query opens and
 * closes its own resolver state, so queries share nothing. Failures along the way are logged at
 * debug level and reach the caller only through none_published.
 */
#include "korvex/discover/team_fetch.hpp"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/http.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "korvex/discover/source.hpp"
#include "velk_text/chars.hpp"

namespace korvex::discover::team {

namespace {

constexpr std::string_view record_version = "v=velk1";
constexpr std::string_view url_key = "url=";

// res_ninit allocates; res_nclose gives it back.
struct ResolverState {
    struct __res_state state {};
    // Set only once res_ninit has succeeded, so the destructor never closes a state that was not
    // opened.
    bool ready = false;
    ResolverState() = default;
    // A copy would make two destructors close the same resolver state.
    ResolverState(const ResolverState&) = delete;
    ResolverState& operator=(const ResolverState&) = delete;
    ~ResolverState() {
        if (ready) res_nclose(&state);
    }
};

base::Result<void> start_resolver(ResolverState& resolver, const ResolverOptions& options) {
    if (res_ninit(&resolver.state) != 0) return base::fail(base::ErrorKind::internal, "the resolver could not start");
    resolver.ready = true;
    // retrans counts whole seconds, and a wait of 0 or less is raised to 1.
    resolver.state.retrans = static_cast<int>(std::max<std::chrono::seconds::rep>(options.wait.count(), 1));
    resolver.state.retry = 1;
    if (options.name_server) {
        // Comes after res_ninit, which fills the server list from the system's settings and would
        // overwrite this one. With nscount at 1, only the given server is asked.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(options.name_server->port);
        // inet_pton gives 1 only for a dotted IPv4 address, so host names and IPv6 addresses end
        // here. The state is still closed, since ready is already set.
        if (inet_pton(AF_INET, options.name_server->ipv4.c_str(), &address.sin_addr) != 1) {
            return base::fail(base::ErrorKind::invalid_input,
                              fmt::format("{} is no IPv4 address", options.name_server->ipv4));
        }
        resolver.state.nsaddr_list[0] = address;
        resolver.state.nscount = 1;
    }
    return {};
}

// One TXT record's character-strings, quoted and escaped the way dig shows them.
std::string shown_as_dig_shows(const unsigned char* data, std::size_t size) {
    std::string line;
    std::size_t at = 0;
    while (at < size) {
        // Each string is preceded by one length byte. The minimum below stops a length that claims
        // more than the record holds from reading past its end. The bytes 2, h, i, 1, x come out
        // as "hi" "x", each in its own quotes.
        const std::size_t length = data[at++];
        const std::size_t end = std::min(size, at + length);
        if (!line.empty()) line += ' ';
        line += '"';
        for (; at < end; ++at) {
            const unsigned char byte = data[at];
            if (byte < 0x20 || byte >= 0x7f) {
                // Three decimal digits, padded with zeros: a tab becomes \009 and the byte 0xC3
                // becomes \195. Text outside ASCII therefore appears as escapes, byte by byte.
                line += fmt::format("\\{:03d}", byte);
            } else {
                if (byte == '"' || byte == '\\') line += '\\';
                line += static_cast<char>(byte);
            }
        }
        line += '"';
    }
    return line;
}

// The answer's records of `type` in class IN, each shown by `show`; aliases
// on the way are not records of the name's own.
template <typename Show>
std::vector<std::string> records_of(const unsigned char* answer, int size, ns_type type, Show show) {
    std::vector<std::string> lines;
    ns_msg message;
    // An answer that cannot be parsed gives an empty list, which the caller sees as success
    // without records.
    if (ns_initparse(answer, size, &message) != 0) return lines;
    const int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr record;
        // A damaged record ends the walk, because the start of the next one is unknown. Lines read
        // before it are kept.
        if (ns_parserr(&message, ns_s_an, i, &record) != 0) break;
        if (ns_rr_type(record) != type || ns_rr_class(record) != ns_c_in) continue;
        if (auto line = show(message, record)) lines.push_back(std::move(*line));
    }
    return lines;
}

std::optional<std::string> txt_line(const ns_msg&, const ns_rr& record) {
    // Always gives a line, even an empty one; the optional is there because records_of lets a show
    // function skip a record, as mx_line does.
    return shown_as_dig_shows(ns_rr_rdata(record), ns_rr_rdlen(record));
}

// "10 mx.example.com.": the preference, then the exchanger's name.
std::optional<std::string> mx_line(const ns_msg& message, const ns_rr& record) {
    // Two bytes of preference and at least one byte of name are needed before either is read.
    if (ns_rr_rdlen(record) < 3) return std::nullopt;
    const unsigned char* data = ns_rr_rdata(record);
    std::array<char, NS_MAXDNAME> name{};
    // Names in a DNS message may point back to earlier parts of it, so expanding one needs the
    // bounds of the whole message and not just this record.
    if (ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), data + 2, name.data(), name.size()) < 0) {
        return std::nullopt;
    }
    return fmt::format("{} {}.", ns_get16(data), name.data());
}

// One query of `name` for `type`, one try within the options' wait.
template <typename Show>
base::Result<std::vector<std::string>> query(std::string_view name, ns_type type, const ResolverOptions& options, Show show) {
    ResolverState resolver;
    if (auto ready = start_resolver(resolver, options); !ready) return base::failed(ready);
    // The largest DNS message: a truncated UDP answer is asked again over TCP.
    std::vector<unsigned char> answer(65535);
    // The resolver wants a null-terminated string, which a string_view does not promise.
    const std::string wanted(name);
    const int size =
        res_nquery(&resolver.state, wanted.c_str(), ns_c_in, type, answer.data(), static_cast<int>(answer.size()));
    // The resolver may report a reply longer than the buffer, so the size is cut to what was
    // really stored.
    if (size >= 0) return records_of(answer.data(), std::min(size, static_cast<int>(answer.size())), type, show);
    // Time-outs, SERVFAIL and REFUSED all come back as TRY_AGAIN: the
    // resolver moves on to the next server for each.
    const int reason = resolver.state.res_h_errno;
    // A name that does not exist, or has no records of this type, is a proper answer: an empty
    // list, not an error. look_up relies on this to tell "nothing published" from "could not ask".
    if (reason == HOST_NOT_FOUND || reason == NO_DATA) return std::vector<std::string>{};
    return base::fail(base::ErrorKind::network, fmt::format("the name server gave no answer for {}", name));
}

std::string trimmed(std::string_view text) { return velk_text::trim_space(text); }

std::string_view without_quotes_around(std::string_view text) {
    while (text.starts_with('"')) text.remove_prefix(1);
    while (text.ends_with('"')) text.remove_suffix(1);
    return text;
}

// Gives at least one field, even for empty text, so url_in_txt may call front() unchecked. "a;b;"
// gives "a", "b" and an empty field. The fields are views and live only as long as the text behind
// them.
std::vector<std::string_view> fields_of(std::string_view text) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto semicolon = text.find(';');
        fields.push_back(text.substr(0, semicolon));
        if (semicolon == std::string_view::npos) return fields;
        text.remove_prefix(semicolon + 1);
    }
}

// The URL parser decides the host, as it will when the address is fetched:
// "https://acme.test@evil.test/" is a login for evil.test and
// "https://evil.test#.acme.test/" is evil.test with a fragment.
bool is_team_https_address(std::string_view value, std::string_view domain) {
    if (!value.starts_with("https://") || value.find('#') != std::string_view::npos) return false;
    const auto url = base::Url::parse(value);
    if (!url || url->scheme() != "https") return false;
    // A login part is refused even when the host is the team's own.
    if (!url->username().empty() || !url->password().empty()) return false;
    return is_teams(url->hostname(), domain);
}

// Leaves path and query out, so error messages show only where the request was going.
std::string host_only(const base::Url& url) { return url.scheme() + "://" + url.host(); }

// Asked of every hop before it connects.
base::Result<void> inside(const base::Url& url, std::string_view domain) {
    // The scheme is tested on its own, so a redirect from https to http is refused even when it
    // stays on the same host.
    if (url.scheme() != "https") {
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("{} is refused: a team file comes over https only", host_only(url)));
    }
    if (!is_teams(url.hostname(), domain)) {
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("{} is refused: it lies outside {}", host_only(url), domain));
    }
    return {};
}

}  // namespace

// The domain is pasted unescaped into a URL and a DNS name, where "/", ":" or "@" would change
// what is addressed. Only ASCII letters, digits, hyphens and dots pass, so an international name
// must come in its "xn--" form.
bool is_plain_domain(std::string_view domain) {
    if (domain.empty() || domain.starts_with('-')) return false;
    return std::ranges::all_of(domain, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

// Expects a domain that is_plain_domain has accepted; addresses checks that first.
std::string fixed_address(std::string_view domain) {
    return fmt::format("https://{}/.well-known/velk-team.json", domain);
}

base::Result<std::vector<std::string>> txt_lines(std::string_view name, const ResolverOptions& options) {
    return query(name, ns_t_txt, options, txt_line);
}

base::Result<std::vector<std::string>> mx_lines(std::string_view name, const ResolverOptions& options) {
    return query(name, ns_t_mx, options, mx_line);
}

std::optional<std::string> url_in_txt(std::string_view line, std::string_view domain) {
    if (!is_plain_domain(domain)) return std::nullopt;
    // Kept in a variable because the fields below are views into it.
    const std::string text = trimmed(line);
    const auto fields = fields_of(without_quotes_around(text));
    if (trimmed(fields.front()) != record_version) return std::nullopt;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const std::string field = trimmed(fields[i]);
        if (!field.starts_with(url_key)) continue;
        // The first "url=" decides, even when it is refused.
        std::string value = trimmed(std::string_view(field).substr(url_key.size()));
        if (value.empty() || !is_team_https_address(value, domain)) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// The fixed address comes first and so wins over any from DNS; the others follow in the order of
// the TXT lines. A domain that is not plain gives no candidates at all.
std::vector<std::string> addresses(std::string_view domain, const std::vector<std::string>& txt_lines) {
    if (!is_plain_domain(domain)) return {};
    std::vector<std::string> candidates{fixed_address(domain)};
    for (const auto& line : txt_lines) {
        if (auto address = url_in_txt(line, domain)) candidates.push_back(std::move(*address));
    }
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return candidates;
}

base::Result<TeamFile> download(const std::string& address, std::string_view domain, const FetchOptions& options) {
    std::string body;
    // may_reach holds a view of the domain, so the caller's string must outlive the fetch. The
    // stall limit is rounded up to whole seconds: a time limit of 2500 ms gives 3 s, and 300 ms
    // gives 1 s.
    const base::http::Request request{
        .url = address,
        .max_body_bytes = options.max_body_bytes,
        // The time limit is the one that counts; the stall limit only must not cut it shorter.
        .stall_limit = std::max(std::chrono::ceil<std::chrono::seconds>(options.time_limit), std::chrono::seconds(1)),
        .time_limit = options.time_limit,
        .follow_redirects = true,
        .may_reach = [domain](const base::Url& url) { return inside(url, domain); },
        .connect_to = options.connect_to,
        .trusted_roots = options.trusted_roots,
    };
    auto response = base::http::fetch(request, [&body](std::string_view bytes) -> base::Result<void> {
        body += bytes;
        return {};
    });
    if (!response) return base::failed(response);
    // Taken from the final address, so messages name the host that answered after redirects, not
    // the one first asked.
    const std::string host = base::http::host_of(response->final_url);
    // The status is also passed as the error's code, where look_up reads it to recognise 404 and
    // 410.
    if (response->status < 200 || response->status > 299) {
        return base::fail(base::ErrorKind::network, fmt::format("{} answered {}", host, response->status),
                          static_cast<int>(response->status));
    }
    auto file = parse(base::to_valid_utf8(body));
    if (!file) return base::fail(base::ErrorKind::invalid_input, fmt::format("{}: {}", host, file.error()));
    // An exact comparison works because parse has cleaned the file's domains the way domain_of
    // cleans this one. Subdomains are not covered: a file listing only acme.test is refused for
    // mail.acme.test.
    if (std::ranges::find(file->domains, domain) == file->domains.end()) {
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("{}: the team file does not name {}", host, domain));
    }
    return std::move(*file);
}

LookedUp look_up(std::string_view email, const FetchOptions& options) {
    const auto domain = domain_of(email);
    if (!domain) return {};
    if (!is_plain_domain(*domain)) {
        base::log::debug(fetch_log_target, "no team file looked for: the mail domain is not a plain DNS name");
        return {};
    }
    std::vector<std::string> lines;
    bool answered = true;
    if (auto found = txt_lines("_velk." + *domain, options.resolver)) {
        lines = std::move(*found);
    } else {
        // A failed DNS query does not end the search, as the fixed address can still be tried. It
        // does rule out reporting that none is published.
        answered = false;
        base::log::debug(fetch_log_target, "{}", found.error().message);
    }
    // Starting at true is sound because the domain is plain here, so at least the fixed address is
    // tried.
    bool all_not_found = true;
    for (const auto& candidate : addresses(*domain, lines)) {
        auto file = download(candidate, *domain, options);
        if (file) {
            base::log::debug(fetch_log_target, "team file of {} taken from {}", *domain,
                             base::http::host_of(candidate));
            return {.file = std::move(*file), .none_published = false};
        }
        const int status = file.error().code;
        // Only 404 and 410 say that no file is there. One candidate with 404 and another with 500
        // leave the question open, so none_published ends up false.
        all_not_found = all_not_found && (status == 404 || status == 410);
        base::log::debug(fetch_log_target, "team file candidate {} passed over: {}", base::http::host_of(candidate),
                         file.error().message);
    }
    return {.file = std::nullopt, .none_published = answered && all_not_found};
}

std::optional<TeamFile> fetch(std::string_view email, const FetchOptions& options) {
    return look_up(email, options).file;
}

std::optional<TeamFile> fetch(std::string_view email) { return fetch(email, FetchOptions{}); }

}  // namespace korvex::discover::team
