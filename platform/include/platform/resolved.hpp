#pragma once
// The DNS domains systemd-resolved keeps per network link, asked over the
// system bus. Where the service does not run (or the bus does not answer in
// time) there is no answer, and callers fall back to /etc/resolv.conf.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform::resolved {

struct LinkDomain {
    int interface_index = 0;  // 0: not tied to a link
    std::string domain;
    bool route_only = false;  // "~domain": used for routing queries, not searched
    bool operator==(const LinkDomain&) const = default;
};

// The Manager's Domains property. `bus_address` empty: the system bus
// (DBUS_SYSTEM_BUS_ADDRESS when set).
std::optional<std::vector<LinkDomain>> link_domains(const std::string& bus_address = {},
                                                    std::chrono::milliseconds wait = std::chrono::milliseconds{1000});

}  // namespace platform::resolved
