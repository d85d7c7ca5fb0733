#pragma once
// The peer network of this run: one ovro node under this installation's
// identity, started once from the setup step and never stopped. `PeerState`
// is the application's view of it, shared with the peer commands behind one
// mutex: the peers trusted or seen connected, the peers found on the local
// network, and the node's handle once it runs. The event loop turns the
// node's reports into "peer_connected", "peer_discovered", "peer_lost" and
// "peer_disconnected".
//
// The lock is never held across a wait on the node, nor across an emit but
// disconnect_peer's, which runs whole under it.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "ovro/network/client.hpp"
#include "velk_terminal/core/identity.hpp"

namespace velk_terminal::network {

inline constexpr std::size_t event_capacity = 64;
// "off" starts no node at all: no socket, no multicast.
inline constexpr const char* switch_variable = "VELK_P2P";

struct ConnectedPeer {
    std::string fingerprint;  // the peer id, as the map's key
    std::string address;      // empty for a trusted peer not seen yet
    std::string alias;
    nlohmann::ordered_json to_json() const;
    bool operator==(const ConnectedPeer&) const = default;
};

struct DiscoveredPeer {
    std::string peer_id;
    std::string address;
    std::string alias;
    nlohmann::ordered_json to_json() const;
    bool operator==(const DiscoveredPeer&) const = default;
};

struct PeerState {
    std::optional<std::string> local_peer_id;  // none without a node or with a throw-away key
    std::map<std::string, ConnectedPeer> connected;
    std::map<std::string, DiscoveredPeer> discovered;
    std::map<std::string, std::string> aliases;  // of peers that disconnected, by peer id
    std::optional<ovro::network::client::ClientHandle> client;
};

// The process's one PeerState; `with` runs its work under the lock.
class SharedPeerState {
public:
    template <class F>
    auto with(F&& work) {
        const std::lock_guard lock(mutex_);
        return std::forward<F>(work)(state_);
    }

private:
    std::mutex mutex_;
    PeerState state_;
};

// (peer id, alias) of an active trusted peer.
using TrustedPeers = std::vector<std::pair<std::string, std::string>>;

using Emit = std::function<base::Result<void>(std::string_view event, const nlohmann::ordered_json& payload)>;

struct Services {
    std::function<base::Result<identity::SigningKey>()> signing_key;
    ovro::network::client::Settings node;
    Emit emit;
};

// Whether this run starts a node: not when the switch says "off".
bool enabled();

// Seeds each trusted peer into `connected` (an existing entry stays) and,
// with a node running, into its trust gate.
void seed_trust(SharedPeerState& peers, const TrustedPeers& trusted);

// The alias a peer connects under: its entry's, else the one it had when it
// last disconnected, else "peer_" and the id's last 8 characters.
std::string connected_alias(const PeerState& state, const std::string& peer);

// Applies one report of the node to `peers` and emits what the interface is told.
void handle_event(SharedPeerState& peers, const Emit& emit, const ovro::network::client::OvroEvent& event);

// The node and the loop over its events, on a thread of their own; dropping it
// stops both.
class Network {
public:
    Network() = default;
    Network(Network&&) noexcept = default;
    Network& operator=(Network&&) noexcept = default;

    bool running() const { return loop_.joinable(); }
    // Where the node listens, its peer id included; empty when it does not run.
    const std::string& listen_address() const { return listen_address_; }

private:
    friend Network start_network(Services services, std::shared_ptr<SharedPeerState> peers, TrustedPeers trusted);
    Network(std::string listen_address, std::jthread loop)
        : listen_address_(std::move(listen_address)), loop_(std::move(loop)) {}
    std::string listen_address_;
    std::jthread loop_;
};

// Starts the node and returns once it listens and the trusted peers are
// seeded; a node that cannot start is logged and nothing runs.
Network start_network(Services services, std::shared_ptr<SharedPeerState> peers, TrustedPeers trusted);

}  // namespace velk_terminal::network
