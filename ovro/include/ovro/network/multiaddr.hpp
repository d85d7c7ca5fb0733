#pragma once
// Multiaddresses of the one form the node uses: "/ip4/A/tcp/P", optionally
// followed by "/p2p/<peer id text>", parsed strictly and written back the same,
// in text and in the binary form that identify carries.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "ovro/network/identity.hpp"

namespace ovro::network {

struct Multiaddr {
    boost::asio::ip::address_v4 ip;
    std::uint16_t port = 0;
    std::optional<PeerId> peer;

    static base::Result<Multiaddr> parse(std::string_view text);
    static Multiaddr from_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);
    boost::asio::ip::tcp::endpoint endpoint() const { return {ip, port}; }
    std::string to_text() const;

    // Protocol code varints and their values: 4 with 4 bytes, 6 with 2, 421
    // with a length-prefixed peer id.
    static base::Result<Multiaddr> from_bytes(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> to_bytes() const;

    bool operator==(const Multiaddr&) const = default;
};

}  // namespace ovro::network
