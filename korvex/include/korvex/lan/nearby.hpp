#pragma once
// File servers nearby and typed server addresses. `nearby` lists the SMB and
// AFP servers announced on the local network, one per host, leaving out this
// machine and servers already mounted, each with an address to open.
// `address` turns what a person types (a UNC path, an address with a scheme,
// a bare server name) into a normalised smb, afp or nfs address, or refuses
// it; `connect` hands one to the desktop's opener, which mounts the share.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "korvex/places.hpp"

namespace korvex::lan {

struct ShareKind {
    std::string_view kind;
    std::string_view service_type;
    std::uint16_t default_port;
};

// SMB first: a server offering both is listed once, as SMB.
inline constexpr ShareKind share_kinds[] = {
    {"smb", "_smb._tcp", 445},
    {"afp", "_afpovertcp._tcp", 548},
};

// One service the browse found.
struct Found {
    std::string name;
    std::string host;  // as resolved, maybe with a trailing "."
    std::string kind;  // "smb" or "afp"
    std::uint16_t port = 0;
};

struct Share {
    std::string name;
    std::string host;  // lower case, no trailing "."
    std::string kind;
    std::string url;   // kind://host, with ":port" unless 0 or the kind's default
    bool operator==(const Share&) const = default;
};

// Keys "name", "host", "kind", "url".
nlohmann::ordered_json to_json(const Share& share);

// The pure part of `nearby`: drops services of mounted servers (by host or by
// service name), of this machine (`me`, alone or with ".local") and without a
// host, keeps the first per host (SMB rows before AFP), sorts stably by the
// lower-cased name.
std::vector<Share> nearby_from(const std::vector<Found>& found, std::string_view me,
                               const std::vector<std::string>& mounted_from);

// Browses each kind for `browse_time`, one after the other.
std::vector<Share> nearby(std::chrono::milliseconds browse_time, const places::Volumes& volumes = places::Volumes());

// The host of a mount source: "//user@host/share" and "host:/export" give
// the host, percent-decoded, trailing dots dropped, lower case; none for a
// device or an empty host.
std::optional<std::string> host_of_mount(std::string_view mounted_from);

// "\\nas\photos" -> "smb://nas/photos"; "CIFS://nas" -> "smb://nas";
// "nas" -> "smb://nas". Refuses other schemes, hosts beginning with "-",
// "." or ":", hosts with characters outside [A-Za-z0-9-.:[]_], white space
// in the server part and control characters anywhere.
std::optional<std::string> address(std::string_view typed);

// The program that opens a server address, as an argument vector: the
// program, fixed leading arguments, then the address. Tests swap in a stub.
struct Opener {
    std::filesystem::path program = "/usr/bin/gio";
    std::vector<std::string> leading_args = {"open"};
    std::chrono::milliseconds time_limit{60'000};
};

// Runs the opener and waits for it. A failure status or the time limit is
// "open {address}: {what happened}".
base::Result<void> connect(const std::string& address, const Opener& opener = {});

}  // namespace korvex::lan
