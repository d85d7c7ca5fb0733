#pragma once
// The DNS domains this computer's resolver configuration names: the
// networks of the office or of a VPN. The global search domains come from
// /etc/resolv.conf; when systemd-resolved answers on the system bus, each
// link's domains come with the link's name, so a VPN shows as "through the
// VPN (wg0)".

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/discover/source.hpp"
#include "platform/resolved.hpp"

namespace korvex::discover::network {

struct Resolver {
    std::vector<std::string> domain_names;  // lower case, no trailing ".", no repeats
    std::optional<std::string> interface;
    bool reachable = true;
    bool mdns = false;
    bool operator==(const Resolver&) const = default;
};

// Interface names that are tunnels: their domains are the VPN's.
inline constexpr std::string_view vpn_prefixes[] = {"utun", "ppp", "ipsec", "tun", "wg", "tap"};

// The "search" and "domain" lines of a resolv.conf text, as one resolver.
Resolver from_resolv_conf(std::string_view text);

using platform::resolved::LinkDomain;
// One resolver per link, in the order links first appear; names by index.
std::vector<Resolver> from_links(const std::vector<LinkDomain>& domains,
                                 const std::function<std::optional<std::string>(int)>& interface_name);

// One network place per domain holding a "." and not ending in ".arpa" or
// ".local", the first resolver naming it deciding; mDNS resolvers skipped.
std::vector<Source> networks_from(const std::vector<Resolver>& resolvers, std::optional<std::string_view> domain);

struct Sources {
    std::filesystem::path resolv_conf = "/etc/resolv.conf";
    // systemd-resolved's link domains; none when it does not answer.
    std::function<std::optional<std::vector<LinkDomain>>()> link_domains;
    static Sources of_this_computer();
};

std::vector<Source> on_this_mac(std::optional<std::string_view> domain, const Sources& sources = Sources::of_this_computer());

}  // namespace korvex::discover::network
