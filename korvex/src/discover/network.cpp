#include "korvex/discover/network.hpp"

#include <algorithm>
#include <array>

#include <net/if.h>

#include <fmt/format.h>

#include "base/device_words.hpp"
#include "base/fs.hpp"
#include "velk_text/chars.hpp"

namespace korvex::discover::network {

namespace {

constexpr std::size_t most_resolv_conf_bytes = 1024 * 1024;

void add_domain(Resolver& resolver, std::string_view name) {
    while (name.ends_with('.')) name.remove_suffix(1);
    std::string lowered = velk_text::lower_text(name);
    if (lowered.empty() || std::ranges::find(resolver.domain_names, lowered) != resolver.domain_names.end()) return;
    resolver.domain_names.push_back(std::move(lowered));
}

std::optional<std::string> name_of_interface(int index) {
    std::array<char, IF_NAMESIZE> name{};
    if (index <= 0 || ::if_indextoname(static_cast<unsigned>(index), name.data()) == nullptr) return std::nullopt;
    return std::string(name.data());
}

std::optional<std::string> via_of(const std::optional<std::string>& interface) {
    if (!interface) return std::nullopt;
    const bool tunnel = std::ranges::any_of(vpn_prefixes, [&](std::string_view prefix) { return interface->starts_with(prefix); });
    return tunnel ? fmt::format("the VPN ({})", *interface) : *interface;
}

}  // namespace

Resolver from_resolv_conf(std::string_view text) {
    Resolver resolver;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        const std::string line = velk_text::trim_space(text.substr(start, end - start));
        start = end + 1;
        if (line.starts_with('#') || line.starts_with(';')) continue;
        std::vector<std::string> words;
        std::string word;
        for (char c : line) {
            if (c == ' ' || c == '\t') {
                if (!word.empty()) words.push_back(std::exchange(word, {}));
            } else {
                word += c;
            }
        }
        if (!word.empty()) words.push_back(std::move(word));
        if (words.empty() || (words[0] != "search" && words[0] != "domain")) continue;
        for (std::size_t i = 1; i < words.size(); ++i) add_domain(resolver, words[i]);
    }
    return resolver;
}

std::vector<Resolver> from_links(const std::vector<LinkDomain>& domains,
                                 const std::function<std::optional<std::string>(int)>& interface_name) {
    std::vector<std::pair<int, Resolver>> links;
    for (const LinkDomain& domain : domains) {
        auto link = std::ranges::find(links, domain.interface_index, &std::pair<int, Resolver>::first);
        if (link == links.end()) {
            Resolver resolver;
            if (domain.interface_index != 0) resolver.interface = interface_name(domain.interface_index);
            links.emplace_back(domain.interface_index, std::move(resolver));
            link = std::prev(links.end());
        }
        add_domain(link->second, domain.domain);
    }
    std::vector<Resolver> resolvers;
    for (auto& [index, resolver] : links) resolvers.push_back(std::move(resolver));
    return resolvers;
}

std::vector<Source> networks_from(const std::vector<Resolver>& resolvers, std::optional<std::string_view> domain) {
    std::vector<Source> places;
    for (const Resolver& resolver : resolvers) {
        if (resolver.mdns) continue;
        const auto via = via_of(resolver.interface);
        for (const std::string& name : resolver.domain_names) {
            if (name.find('.') == std::string::npos || name.ends_with(".arpa") || name.ends_with(".local")) continue;
            if (std::ranges::any_of(places, [&](const Source& place) { return place.at == name; })) continue;
            places.push_back(
                Source{.name = "Network · " + name,
                       .at = name,
                       .seen = via ? fmt::format("{}'s DNS names it, through {}", base::device_words::this_device, *via)
                                   : fmt::format("{}'s DNS names it", base::device_words::this_device),
                       .team = is_teams(name, domain),
                       .how = resolver.reachable ? How::ready : How::not_reachable,
                       .kind = Kind::network});
        }
    }
    return places;
}

Sources Sources::of_this_computer() {
    return Sources{.link_domains = [] { return platform::resolved::link_domains(); }};
}

std::vector<Source> on_this_mac(std::optional<std::string_view> domain, const Sources& sources) {
    std::vector<Resolver> resolvers;
    if (sources.link_domains) {
        if (auto links = sources.link_domains()) resolvers = from_links(*links, name_of_interface);
    }
    if (auto text = base::read_file(sources.resolv_conf, most_resolv_conf_bytes)) {
        resolvers.push_back(from_resolv_conf(*text));
    }
    return networks_from(resolvers, domain);
}

}  // namespace korvex::discover::network
