#pragma once
// Identify: each side of a connection tells the other its public key, listen
// addresses, protocols, the address it sees the other at, its protocol
// version and agent. A node asks on every new connection and again every
// interval, answers whoever asks, and pushes its information to every
// connected peer when its listen addresses change. A message is one
// length-prefixed protobuf, capped before a byte of it is kept; a report
// whose key is not the connection's peer is dropped.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ovro/network/manager.hpp"

namespace ovro::network::identify {

inline constexpr std::string_view protocol_id = "/ipfs/id/1.0.0";
inline constexpr std::string_view push_protocol_id = "/ipfs/id/push/1.0.0";
inline constexpr std::string_view protocol_version = "/ovro/identify/1.0.0";
inline constexpr std::string_view agent_version = "ovro/1.0.0";

struct Caps {
    std::size_t max_message = 8192;  // what js-libp2p and rust-libp2p also allow
    std::size_t max_addresses = 128;
    std::size_t max_protocols = 128;
};

struct Info {
    std::vector<std::uint8_t> public_key;  // the protobuf form
    std::vector<Multiaddr> listen_addresses;
    std::vector<std::string> protocols;
    std::optional<Multiaddr> observed;
    std::string protocol_version;
    std::string agent_version;
};

std::vector<std::uint8_t> encode(const Info& info);
// Unknown fields are skipped; addresses of kinds other than /ip4 are left
// out, while a malformed /ip4 address refuses the whole message.
base::Result<Info> decode(std::span<const std::uint8_t> bytes, const Caps& caps = {});

// What the node loop hears.
struct Received {
    PeerId peer;
    Info info;
    bool pushed = false;  // by the peer, unasked
};
struct Sent {
    PeerId peer;
};
struct Pushed {
    PeerId peer;
};
struct Failed {
    PeerId peer;
    base::Error error;
};
using Event = std::variant<Received, Sent, Pushed, Failed>;

struct Options {
    std::chrono::milliseconds interval{30'000};
    std::size_t cache_peers = 100;  // peers whose listen addresses are kept
    Caps caps;
    std::function<void(const Event&)> on_event;
};

class Service {
public:
    Service(const Keypair& keypair, Options options);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Before the manager starts: serves both protocols.
    void add_handlers(ManagerOptions& options);
    // Once it has started: every event of the manager goes to on_manager_event.
    void attach(Manager& manager);
    void on_manager_event(const network::Event& event);

    // From any thread, once attached; a change is pushed to every connected peer. Until it
    // is called the manager's listen address is told.
    void set_listen_addresses(std::vector<Multiaddr> addresses);
    // On the manager's executor: one exchange with the connection's peer,
    // reported as the periodic ones are.
    net::awaitable<base::Result<Info>> ask(std::shared_ptr<Connection> connection);
    // The cached listen addresses of a peer, from any thread but the manager's.
    std::vector<Multiaddr> addresses_of(const PeerId& peer);

private:
    Info own_info(const Connection* connection) const;
    net::awaitable<void> ask_repeatedly(std::shared_ptr<Connection> connection,
                                        std::shared_ptr<net::steady_timer> timer);
    net::awaitable<void> serve(std::shared_ptr<yamux::Stream> stream, PeerId peer);
    net::awaitable<void> serve_push(std::shared_ptr<yamux::Stream> stream, PeerId peer);
    net::awaitable<void> push(std::shared_ptr<Connection> connection);
    net::awaitable<base::Result<Info>> read_info(Duplex& stream, const PeerId& peer, bool pushed);
    void received(const PeerId& peer, base::Result<Info> info, bool pushed);
    void remember(const PeerId& peer, const std::vector<Multiaddr>& addresses);
    void emit(Event event);

    std::vector<std::uint8_t> public_key_;
    Options options_;
    Manager* manager_ = nullptr;
    std::optional<std::vector<Multiaddr>> listen_;
    std::map<std::uint64_t, std::shared_ptr<net::steady_timer>> timers_;  // connection id -> next ask
    std::map<PeerId, std::vector<Multiaddr>> cache_;
    std::deque<PeerId> cache_order_;  // oldest first
};

}  // namespace ovro::network::identify
