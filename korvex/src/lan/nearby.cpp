/*
 * Lists the file servers announced on the local network, turns typed addresses into URLs, and
 * opens such URLs with an outside program. For the list, nearby browses once per share kind,
 * collects the sources of mounted network volumes, and hands both to nearby_from, which touches
 * neither network nor disk and does all the filtering. Hosts are compared in lower case without
 * trailing dots, so both sides of a comparison must go through the same steps.
 */
#include "korvex/lan/nearby.hpp"

#include <algorithm>
#include <array>

#include <unistd.h>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "korvex/lan/bonjour.hpp"
#include "velk_text/chars.hpp"

namespace korvex::lan {

namespace {

// Fully qualified names end in a dot: "nas.local." and "nas.local" have to compare equal.
std::string_view without_trailing_dots(std::string_view text) {
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return text;
}

// "%20" -> " "; a "%" without two hex digits after it stays as it is.
std::string percent_decoded(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: in "%20" the last index is 2 and the size 3, so it
        // decodes, while a final "%2" is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex(text[i + 1]);
            const int low = hex(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string this_host_name() {
    std::array<char, 257> name{};
    // Passing one byte less than the zeroed buffer holds keeps a final NUL even if the system cuts
    // the name off. On failure the name is empty.
    if (::gethostname(name.data(), name.size() - 1) != 0) return {};
    return base::to_valid_utf8(std::string_view(name.data()));
}

// The colon and brackets admit ports and IPv6 literals such as "[fe80::1]:445".
bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '[' || c == ']' || c == '_';
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The time-out is tested first, so it is what gets reported even when the process also ended by a
// signal.
std::string words_of(const base::process::Output& output) {
    if (output.timed_out) return "timed out";
    if (output.exit_code < 0) return fmt::format("killed by signal {}", output.term_signal);
    return fmt::format("exit status: {}", output.exit_code);
}

}  // namespace

// The ordered type keeps the keys in the order written here.
nlohmann::ordered_json to_json(const Share& share) {
    return {{"name", share.name}, {"host", share.host}, {"kind", share.kind}, {"url", share.url}};
}

// Drops this machine, hosts already mounted and entries without a host, then keeps one share per
// host. The result is sorted by name without regard to case.
std::vector<Share> nearby_from(const std::vector<Found>& found, std::string_view me,
                               const std::vector<std::string>& mounted_from) {
    std::vector<Share> shares;
    if (found.empty()) return shares;
    const std::string own = velk_text::lower_text(without_trailing_dots(me));
    std::vector<std::string> mounted_hosts;
    for (const auto& source : mounted_from) {
        if (auto host = host_of_mount(source)) mounted_hosts.push_back(std::move(*host));
    }
    const auto is_mounted = [&](std::string_view name) { return std::ranges::find(mounted_hosts, name) != mounted_hosts.end(); };

    // The table's order is a preference: a host offering two kinds is listed under whichever row
    // comes first, because the later one finds its host already taken.
    for (const ShareKind& row : share_kinds) {
        for (const Found& service : found) {
            if (service.kind != row.kind) continue;
            const std::string host = velk_text::lower_text(without_trailing_dots(service.host));
            // A mount source may name the server by its host or by its service name, so both forms
            // are tried. The service form is tried with every type, so a host mounted over one
            // kind is not offered again under another.
            const bool mounted = is_mounted(host) || std::ranges::any_of(share_kinds, [&](const ShareKind& any) {
                                     return is_mounted(velk_text::lower_text(
                                         fmt::format("{}.{}.local", service.name, any.service_type)));
                                 });
            // The system's own name may come with or without ".local": "den" matches both "den"
            // and "den.local".
            if (mounted || host == own || host == own + ".local" || host.empty()) continue;
            if (std::ranges::any_of(shares, [&](const Share& taken) { return taken.host == host; })) continue;
            const bool plain_port = service.port == 0 || service.port == row.default_port;
            std::string url = plain_port ? fmt::format("{}://{}", row.kind, host)
                                         : fmt::format("{}://{}:{}", row.kind, host, service.port);
            shares.push_back(Share{.name = service.name, .host = host, .kind = std::string(row.kind), .url = std::move(url)});
        }
    }
    std::ranges::stable_sort(shares, {}, [](const Share& share) { return velk_text::lower_text(share.name); });
    return shares;
}

std::vector<Share> nearby(std::chrono::milliseconds browse_time, const places::Volumes& volumes) {
    std::vector<Found> found;
    // The kinds are browsed one after another, so the total time grows by at least browse_time for
    // each row when the browses run their full length.
    for (const ShareKind& row : share_kinds) {
        for (auto& service : bonjour::browse(row.service_type, bonjour::any_interface, browse_time)) {
            found.push_back(Found{.name = std::move(service.name),
                                  .host = std::move(service.host),
                                  .kind = std::string(row.kind),
                                  .port = service.port});
        }
    }
    std::vector<std::string> mounted_from;
    for (const auto& volume : volumes.volumes()) {
        const auto mount = volumes.mount_info(volume);
        if (mount && places::is_network_fs(mount->fs_type)) mounted_from.push_back(mount->mounted_from);
    }
    return nearby_from(found, this_host_name(), mounted_from);
}

// Reads the server from a mount source: "//ann@NAS/pub" gives "nas" and "nas:/export" gives "nas",
// while a local device path such as "/dev/sda1" gives nothing.
std::optional<std::string> host_of_mount(std::string_view mounted_from) {
    std::string_view host;
    if (mounted_from.starts_with("//")) {
        host = mounted_from.substr(2);
        // The share path is cut off before the search for "@", so an "@" in a folder name is not
        // taken for the end of the user part.
        host = host.substr(0, host.find('/'));
        if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    } else if (const auto colon = mounted_from.find(":/"); colon != std::string_view::npos) {
        host = mounted_from.substr(0, colon);
    } else {
        return std::nullopt;
    }
    // Decoding can produce bytes that are not valid UTF-8, so the repair comes after it. The dot
    // trimming returns a view into a temporary, which is why the lowering has to happen within the
    // same expression.
    std::string decoded = velk_text::lower_text(without_trailing_dots(base::to_valid_utf8(percent_decoded(host))));
    if (decoded.empty()) return std::nullopt;
    return decoded;
}

std::optional<std::string> address(std::string_view typed) {
    const std::string text = velk_text::trim_space(typed);
    std::string scheme = "smb";
    std::string rest;
    if (text.starts_with("\\\\")) {
        rest = text.substr(2);
        std::ranges::replace(rest, '\\', '/');
    } else if (const auto mark = text.find("://"); mark != std::string::npos) {
        scheme = base::ascii_lower(std::string_view(text).substr(0, mark));
        if (scheme == "cifs") scheme = "smb";
        if (scheme != "smb" && scheme != "afp" && scheme != "nfs") return std::nullopt;
        rest = text.substr(mark + 3);
    } else {
        rest = text;
    }
    const auto slash = rest.find('/');
    const std::string_view server = std::string_view(rest).substr(0, slash);
    const std::string_view path = slash == std::string::npos ? std::string_view{} : std::string_view(rest).substr(slash + 1);
    // The last "@" ends the user part, so an earlier one may belong to a password. Only the host
    // after it must pass is_host_char; the whole server part is still checked for spaces.
    const auto at = server.rfind('@');
    const std::string_view host = at == std::string_view::npos ? server : server.substr(at + 1);

    if (host.empty() || host.front() == '-' || host.front() == '.' || host.front() == ':') return std::nullopt;
    if (!std::ranges::all_of(host, is_host_char)) return std::nullopt;
    if (std::ranges::any_of(velk_text::to_chars(server), velk_text::is_space)) return std::nullopt;
    if (std::ranges::any_of(velk_text::to_chars(rest), is_control)) return std::nullopt;

    if (path.empty()) return fmt::format("{}://{}", scheme, server);
    std::string escaped;
    for (char c : path) {
        // Only the space is escaped. A "%20" already typed passes unchanged instead of turning
        // into "%2520".
        if (c == ' ') {
            escaped += "%20";
        } else {
            escaped += c;
        }
    }
    return fmt::format("{}://{}/{}", scheme, server, escaped);
}

base::Result<void> connect(const std::string& address, const Opener& opener) {
    base::process::Command command{.program = opener.program, .args = opener.leading_args, .time_limit = opener.time_limit};
    command.args.push_back(address);
    auto output = base::process::run(command);
    // This is a failure to run the program at all; a program that ran and failed is handled below,
    // with time-outs kept as their own kind.
    if (!output) return base::failed(output);
    if (!output->success()) {
        const auto kind = output->timed_out ? base::ErrorKind::timeout : base::ErrorKind::internal;
        return base::fail(kind, fmt::format("open {}: {}", address, words_of(*output)));
    }
    return {};
}

}  // namespace korvex::lan
