#pragma once
// Kademlia "/ipfs/kad/1.0.0" as this node needs it: a routing table that only
// the node loop fills (nothing is bootstrapped), answering FIND_NODE and PING
// from it when in server mode; every other kind of message gets an empty
// answer, and nothing is stored on another node's behalf. In client mode
// the protocol is not offered. Messages are length-prefixed protobufs,
// capped before a byte of them is kept.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "ovro/network/manager.hpp"

namespace ovro::network::kademlia {

inline constexpr std::string_view protocol_id = "/ipfs/kad/1.0.0";
inline constexpr std::size_t max_message = 64 * 1024;
inline constexpr std::size_t bucket_size = 20;  // k

enum class Kind : std::uint64_t {
    put_value = 0,
    get_value = 1,
    add_provider = 2,
    get_providers = 3,
    find_node = 4,
    ping = 5,
};

struct Peer {
    PeerId id;
    std::vector<Multiaddr> addresses;
    bool operator==(const Peer&) const = default;
};

struct Message {
    std::uint64_t kind = 0;  // a Kind, or one unknown here
    std::vector<std::uint8_t> key;
    std::vector<Peer> closer;
};

std::vector<std::uint8_t> encode(const Message& message);
// Unknown fields are skipped; closer peers with an id that is not ours to
// read are left out.
base::Result<Message> decode(std::span<const std::uint8_t> bytes);

// Peers in 256 buckets by the length of the prefix their key's SHA-256
// shares with ours, at most k each; a full bucket keeps its older peers.
class RoutingTable {
public:
    explicit RoutingTable(const PeerId& local);
    // False when its bucket is full or it is the local peer.
    bool add(Peer peer);
    void remove(const PeerId& peer);
    std::size_t size() const { return peers_.size(); }
    // The `count` peers closest to `key` (hashed), nearest first.
    std::vector<Peer> closest(std::span<const std::uint8_t> key, std::size_t count) const;

private:
    using Hash = std::array<std::uint8_t, 32>;
    static Hash hash(std::span<const std::uint8_t> bytes);
    std::size_t bucket_of(const Hash& hashed) const;

    Hash local_;
    std::map<PeerId, Peer> peers_;
    std::array<std::size_t, 257> bucket_counts_{};
};

// The answer to one request, from the table.
Message answer(const RoutingTable& table, const Message& request, const PeerId& asker);

class Service {
public:
    explicit Service(const PeerId& local) : table_(local) {}
    // On the manager's executor, as the node loop does it.
    RoutingTable& table() { return table_; }
    // On the manager's executor: server mode offers the protocol, and ping.
    void set_server_mode(Manager& manager, bool server);

private:
    net::awaitable<void> serve(std::shared_ptr<yamux::Stream> stream, PeerId peer);
    RoutingTable table_;
};

}  // namespace ovro::network::kademlia
