/*
 * Works out which chat hosts to connect to and what to call this machine. hosts parses a
 * comma-separated list and falls back to the development hosts when it names none. this_machine
 * prefers the pretty name from machine-info, then the system's host name, then a fixed fallback,
 * and passes each through machine_name for the same clean-up.
 */
#include "velk_terminal/velk_chat/account_link/hosts.hpp"

#include <climits>
#include <cstddef>

#include <fmt/core.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::velk_chat::account_link::hosts {
namespace {

constexpr std::string_view service_path = "/v0/ws";
constexpr std::string_view local_suffix = ".local";
constexpr std::string_view pretty_key = "PRETTY_HOSTNAME";
// machine-info holds a few short lines; anything larger is not one.
constexpr std::size_t max_machine_info_bytes = 64 * 1024;

// Without White_Space characters at either end; the bytes between are kept as
// they are, so text that is not UTF-8 is not rewritten on the way.
std::string_view trimmed(std::string_view text) {
    // begin at the text's size means nothing but space was seen so far. For two spaces, "ab" and a
    // space, begin becomes 2 and end 4, which gives "ab"; for blank text end stays 0 and the
    // result is empty.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        if (velk_text::is_space(velk_text::next_char(text, at))) continue;
        if (begin == text.size()) begin = start;
        // next_char has moved at past the character, so end lies just behind the last one that is
        // not space, and spaces in the middle are kept.
        end = at;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

bool is_host_url(std::string_view entry) {
    for (const std::string_view scheme : {std::string_view("ws://"), std::string_view("wss://")}) {
        // The length check keeps "ws://v0/ws" from sharing its slash between scheme and path.
        if (!entry.starts_with(scheme) || !entry.ends_with(service_path) ||
            entry.size() <= scheme.size() + service_path.size()) {
            continue;
        }
        const auto authority = entry.substr(scheme.size(), entry.size() - scheme.size() - service_path.size());
        return authority.find_first_of("/ \t\n\v\f\r") == std::string_view::npos;
    }
    return false;
}

std::string_view without_leading_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

// A value as systemd's environment files quote it: '...' literally, "..." with
// backslash escapes of " \ ` $ only, and a backslash escaping anything outside quotes.
std::string unquoted(std::string_view value) {
    std::string out;
    // Holds the open quote character, or 0 outside quotes. Quoted and bare pieces join up, so
    // "a\"b"'c d' gives a"bc d. A quote left open simply runs to the end.
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quote == '\'' && c == '\'') {
            quote = 0;
        } else if (quote == '\'') {
            out += c;
        } else if (c == '\\' && i + 1 < value.size() &&
                   (quote == 0 || std::string_view("\"\\`$").find(value[i + 1]) != std::string_view::npos)) {
            out += value[++i];
        } else if (c == '"' && quote == '"') {
            quote = 0;
        } else if ((c == '"' || c == '\'') && quote == 0) {
            quote = c;
        } else {
            out += c;
        }
    }
    return out;
}

// The pretty name's last assignment in the file, when it is usable.
std::optional<std::string> pretty_name(const std::filesystem::path& machine_info) {
    const auto text = base::read_file(machine_info, max_machine_info_bytes);
    if (!text) return std::nullopt;
    std::optional<std::string> value;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        auto line = without_leading_blanks(rest.substr(0, end));
        // The last line may lack a newline; then everything is consumed, which ends the loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.starts_with(pretty_key)) continue;
        line = without_leading_blanks(line.substr(pretty_key.size()));
        // Requiring the equals sign here skips longer names that merely begin with the key. A
        // later assignment replaces an earlier one.
        if (line.starts_with('=')) value = unquoted(without_leading_blanks(line.substr(1)));
    }
    // Judged after the loop, so an empty or invalid last assignment gives no name even if an
    // earlier one was usable.
    if (!value || !base::is_valid_utf8(*value) || trimmed(*value).empty()) return std::nullopt;
    return value;
}

std::optional<std::string> host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte of the zeroed buffer is never offered to gethostname, so the name ends in a
    // zero even if it was cut short.
    if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return base::to_valid_utf8(name);
}

}  // namespace

// Keeps the order given and skips empty entries, so a trailing comma is harmless. One malformed
// entry fails the whole list, so a typing mistake is not hidden by the other hosts.
std::expected<std::vector<std::string>, std::string> hosts(std::string_view list) {
    std::vector<std::string> found;
    while (true) {
        const auto comma = list.find(',');
        const auto entry = trimmed(list.substr(0, comma));
        if (!entry.empty()) {
            if (!is_host_url(entry)) {
                return std::unexpected(fmt::format("VELK_MORVA_HOSTS: not a morva host URL: {}", entry));
            }
            found.emplace_back(entry);
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    if (found.empty()) found.assign(std::begin(development_hosts), std::end(development_hosts));
    return found;
}

std::string machine_name(std::optional<std::string_view> name) {
    auto rest = trimmed(name.value_or(std::string_view()));
    while (rest.ends_with(local_suffix)) rest.remove_suffix(local_suffix.size());
    // Removing the suffix can expose a space, as in "den .local", so the rest is trimmed again. A
    // name of just ".local" ends up empty and gets the fallback.
    rest = trimmed(rest);
    return std::string(rest.empty() ? fallback_machine_name : rest);
}

std::string this_machine() { return this_machine("/etc/machine-info"); }

std::string this_machine(const std::filesystem::path& machine_info) {
    // A usable pretty name is final: the host name is not consulted, even if the clean-up leaves
    // nothing of it.
    if (const auto pretty = pretty_name(machine_info)) return machine_name(*pretty);
    const auto name = host_name();
    return machine_name(name ? std::optional<std::string_view>(*name) : std::nullopt);
}

}  // namespace velk_terminal::velk_chat::account_link::hosts
