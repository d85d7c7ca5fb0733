#pragma once
// Finding an organisation's team file from a person's work mail address
// alone. The candidates are the fixed address under the mail domain, then
// every address a TXT record of "_velk.<domain>" announces; the first
// candidate that downloads as a version-1 team file naming the person's
// domain is the answer.
//
// A download goes over https only, on the first request and on every
// redirect hop, and never leaves the mail domain: each hop's host must be
// the domain or lie below it, checked before anything connects. It is held
// to a time limit for the whole download (5 s) and a body cap
// (1,000,000 bytes, counted as it arrives), and an answer outside 2xx is a
// failure. The body is never written to disk.
//
// fetch reports no error: every failure passes on to the next candidate and
// is logged at debug naming hosts, never whole addresses. All calls are
// synchronous and blocking, with no shared state.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "korvex/discover/team_file.hpp"

namespace korvex::discover::team {

inline constexpr const char* fetch_log_target = "korvex::discover::team";

// A name server reached over IPv4 UDP (TCP when an answer is truncated).
struct NameServer {
    std::string ipv4;  // dotted quad, "127.0.0.1"
    std::uint16_t port = 53;
};

struct ResolverOptions {
    std::optional<NameServer> name_server{};  // none: the system's resolver configuration
    std::chrono::seconds wait{3};             // for the one try
};

struct FetchOptions {
    ResolverOptions resolver{};
    // curl connect-to entries, "HOST:PORT:CONNECT-HOST:CONNECT-PORT", for
    // every hop of every download.
    std::vector<std::string> connect_to{};
    // A PEM file of the only roots trusted; none: the system's.
    std::optional<std::filesystem::path> trusted_roots{};
    std::chrono::milliseconds time_limit{5000};  // per download, redirects included
    std::uint64_t max_body_bytes = 1'000'000;
};

// Whether a mail domain may be looked up and asked at all: ASCII letters,
// digits, "-" and "." only, and no leading "-" (which a program could take
// for an option).
bool is_plain_domain(std::string_view domain);

// "https://" + domain + "/.well-known/velk-team.json".
std::string fixed_address(std::string_view domain);

// The TXT records of `name`, one line each, as `dig +short` shows them:
// every character-string in double quotes, one space between them, '"' and
// '\' escaped by '\', other bytes outside printable ASCII as "\DDD". A name
// that does not exist or has no TXT record gives no lines; a name server
// that fails or does not answer in time is an error naming `name`.
base::Result<std::vector<std::string>> txt_lines(std::string_view name, const ResolverOptions& options = {});
// The MX records of `name` the same way: "10 mx.example.com." each.
base::Result<std::vector<std::string>> mx_lines(std::string_view name, const ResolverOptions& options = {});

// The address a TXT line announces for `domain`: the line is trimmed and
// loses its surrounding double quotes, then split at ";" into trimmed
// fields. The first field must be exactly "v=velk1"; the first later field
// beginning "url=" decides, even when refused. Its value, as written, is the
// answer when it is an https address by the URL parser with no login and no
// "#" whose host lies in the domain. None for a domain that is not plain.
std::optional<std::string> url_in_txt(std::string_view line, std::string_view domain);

// The candidates in order: the fixed address, then url_in_txt of each line
// that gives one, with every address equal to the one just before it
// dropped. Empty for a domain that is not plain.
std::vector<std::string> addresses(std::string_view domain, const std::vector<std::string>& txt_lines);

// One candidate downloaded and checked: the team file when `parse` accepts
// the body and its domains hold `domain` exactly. Errors name hosts only.
base::Result<TeamFile> download(const std::string& address, std::string_view domain, const FetchOptions& options);

// The team file of the email's domain, or none (no mail domain, one that is
// not plain, or no candidate accepted). At most one DNS query, then one
// download per candidate, one after another.
std::optional<TeamFile> fetch(std::string_view email, const FetchOptions& options);

// A fetch that also says whether a missing file is the domain's own answer:
// its name server answered and every candidate's server answered "not found"
// (404 or 410). A name server that fails, a download that does not finish
// and a file refused are no such answer; nor is an address without a plain
// mail domain.
struct LookedUp {
    std::optional<TeamFile> file;
    bool none_published = false;
};
LookedUp look_up(std::string_view email, const FetchOptions& options);
std::optional<TeamFile> fetch(std::string_view email);

}  // namespace korvex::discover::team
