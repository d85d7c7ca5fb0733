#pragma once
// The node's composed behaviour: identify, mDNS, Kademlia, the
// request-response protocol, the trust gate and the connection limits, in
// that order. The trust gate admits only peers of the trust set, asked once
// a connection is established (after Noise has proved the peer) and before
// any protocol runs on it; what it refuses counts in no limit. The trust set
// is also asked for every inbound request, so a peer untrusted while still
// connected is answered nothing.

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <variant>

#include "ovro/network/identify.hpp"
#include "ovro/network/kademlia.hpp"
#include "ovro/network/mdns.hpp"
#include "ovro/network/req_res.hpp"

namespace ovro::network::behaviour {

// Peer ids behind a reader-writer lock, shared by the gate and the handle.
class TrustSet {
public:
    bool contains(const PeerId& peer) const;
    void insert(const PeerId& peer);
    void erase(const PeerId& peer);

private:
    mutable std::shared_mutex mutex_;
    std::set<PeerId> peers_;
};

class TrustGate {
public:
    // A gate over a new, empty trust set.
    TrustGate() : trusted(std::make_shared<TrustSet>()) {}
    bool is_allowed(const PeerId& peer) const { return trusted->contains(peer); }
    // Asked for an established connection: refuses with "peer <id> not trusted".
    base::Result<void> check(const PeerId& peer, Direction direction) const;

    std::shared_ptr<TrustSet> trusted;
};

struct RequestResponseOptions {
    req_res::Folders folders;
    // The whole exchange of a request that is not a file.
    std::chrono::milliseconds request_timeout{10'000};
    // A file transfer may last as long as bytes keep coming within this.
    std::chrono::milliseconds stall_timeout{10'000};
    std::size_t max_streams = 100;  // concurrent exchanges with one peer, each way
    std::function<bool(const PeerId&)> is_allowed;
    std::function<void(req_res::Event)> on_event;
};

// Runs the request-response protocol over the manager's connections.
class RequestResponse {
public:
    explicit RequestResponse(RequestResponseOptions options);
    RequestResponse(const RequestResponse&) = delete;
    RequestResponse& operator=(const RequestResponse&) = delete;

    // Before the manager starts: serves the protocol.
    void add_handlers(ManagerOptions& options);
    void attach(Manager& manager) { manager_ = &manager; }
    // From any thread: sends the request over a connection to the peer,
    // dialling one of `addresses` when there is none. The outcome arrives as
    // a Response or an OutboundFailure with the id answered here.
    std::uint64_t send_request(const PeerId& peer, std::vector<Multiaddr> addresses, req_res::RRequest request);

private:
    net::awaitable<void> outbound(std::uint64_t id, PeerId peer, std::vector<Multiaddr> addresses,
                                  req_res::RRequest request);
    net::awaitable<void> inbound(std::shared_ptr<yamux::Stream> stream, PeerId peer);
    net::awaitable<base::Result<std::shared_ptr<Connection>>> connection_to(const PeerId& peer,
                                                                            const std::vector<Multiaddr>& addresses);
    std::uint64_t connection_id(const PeerId& peer) const;
    void emit(req_res::Event event);

    RequestResponseOptions options_;
    req_res::RCodec codec_;
    Manager* manager_ = nullptr;
    std::atomic<std::uint64_t> next_id_{1};
    std::map<PeerId, std::size_t> inbound_open_;  // on the manager's executor
    std::map<PeerId, std::size_t> outbound_open_;
};

// What the behaviour reports to the node loop, each part's own event unchanged.
using Event = std::variant<identify::Event, mdns::Event, req_res::Event>;

struct Behaviour {
    // The request-response part asks the gate's set for every inbound request.
    Behaviour(const Keypair& keypair, TrustGate gate, identify::Options identify_options,
              RequestResponseOptions request_options);

    identify::Service identify;
    std::shared_ptr<mdns::Service> mdns;  // null when mDNS is off
    kademlia::Service kademlia;
    RequestResponse request_response;
    TrustGate trust_gate;
    ConnectionLimits limits;
};

}  // namespace ovro::network::behaviour
