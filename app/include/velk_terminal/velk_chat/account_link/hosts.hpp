#pragma once
// Where the messaging client connects and what it calls this machine.
//
// The host list is one comma-separated setting; every entry must be a service
// URL of the form ws[s]://authority/v0/ws. Whether a plain ws:// host is a
// loopback one is the client's own check when it connects, not this one's.
// The machine's name is what the person sees in their list of devices.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk_terminal::velk_chat::account_link::hosts {

// The local development services, tried in this order when nothing is set.
inline constexpr std::string_view development_hosts[] = {"ws://127.0.0.1:8081/v0/ws", "ws://127.0.0.1:8082/v0/ws"};

inline constexpr std::string_view fallback_machine_name = "Linux";

// The entries of `list`, split at every ",", trimmed, empty ones dropped; the
// development hosts when none is left. The first entry that is not a service
// URL fails the whole list with "VELK_MORVA_HOSTS: not a morva host URL: {entry}".
std::expected<std::vector<std::string>, std::string> hosts(std::string_view list);

// `name` trimmed, without any trailing ".local" (case-sensitive, however many),
// trimmed again; fallback_machine_name when nothing is left.
std::string machine_name(std::optional<std::string_view> name);

// The pretty host name (PRETTY_HOSTNAME in /etc/machine-info) when it is set,
// valid UTF-8 and not blank, else the host name; through machine_name. Read
// at every call; never fails.
std::string this_machine();
// The same with the machine-info file at `machine_info`.
std::string this_machine(const std::filesystem::path& machine_info);

}  // namespace velk_terminal::velk_chat::account_link::hosts
