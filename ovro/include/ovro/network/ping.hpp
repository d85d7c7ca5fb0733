#pragma once
// The ping protocol "/ipfs/ping/1.0.0": each 32 bytes the peer sends are
// sent back, until it closes. Kademlia peers ping a contact this way before
// they keep it in their routing table.

#include <memory>
#include <string_view>

#include "ovro/network/identity.hpp"
#include "ovro/network/yamux.hpp"

namespace ovro::network::ping {

inline constexpr std::string_view protocol_id = "/ipfs/ping/1.0.0";
inline constexpr std::size_t payload_size = 32;

net::awaitable<void> serve(std::shared_ptr<yamux::Stream> stream, PeerId peer);

}  // namespace ovro::network::ping
