#pragma once
// The peer node: `Client::create` assembles the whole stack (TCP, Noise,
// Yamux, the composed behaviour with its trust gate, the connection limits)
// and listens; `Client::run` is the node's one loop, which owns every table
// of the node, takes the handles' commands before network events, and
// reports peers that connect, disconnect, appear and disappear to the application
// without ever waiting on it. `ClientHandle` trusts, untrusts and
// disconnects peers from any thread.
//
// Untrusting a peer closes its connections through a queue of its own, so
// the closing never depends on room in the 32-command channel.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/oneshot.hpp"
#include "ovro/network/behaviour.hpp"

namespace ovro::network::client {

inline constexpr std::size_t command_capacity = 32;
// What AskNews answers when no peer is known.
inline constexpr std::string_view no_news = "...........";

using Reply = base::OneshotSender<base::Result<req_res::RResponse>>;

struct AskNews {
    Reply reply;
};
struct AskFile {
    std::string peer;
    std::string name;
    Reply reply;
};
struct DialAddr {
    std::string address;
};
struct DialPeer {
    std::string peer;
};
struct ConnectedPeers {
    base::OneshotSender<std::vector<PeerId>> reply;
};
struct LocalPeerId {
    base::OneshotSender<std::string> reply;
};
struct DisconnectPeer {
    std::string peer;
};
struct Shutdown {};
using Command =
    std::variant<AskNews, AskFile, DialAddr, DialPeer, ConnectedPeers, LocalPeerId, DisconnectPeer, Shutdown>;

// What the loop tells the application; peers and addresses as text.
struct PeerConnected {
    std::string peer;
    std::string address;
};
struct PeerDiscovered {
    std::string peer;
    std::string address;
};
struct PeerLost {
    std::string peer;
};
// The last connection with the peer has closed.
struct PeerDisconnected {
    std::string peer;
};
using OvroEvent = std::variant<PeerConnected, PeerDiscovered, PeerLost, PeerDisconnected>;

// Everything the network stack reports to the loop.
using SwarmEvent = std::variant<network::Event, behaviour::Event>;
using EventSink = std::function<void(SwarmEvent)>;

// What the loop asks of the network stack: the real one, or a scripted one
// in tests of the loop's rules. Called on the loop's thread only.
class Swarm {
public:
    virtual ~Swarm() = default;
    virtual const PeerId& local_peer() const = 0;
    // The bound address, with the system's port when 0 was asked.
    virtual Multiaddr listen_address() const = 0;
    // Starts a dial; its outcome comes as events. An error when refused at once.
    virtual base::Result<void> dial(const Multiaddr& address) = 0;
    // Closes every connection with the peer and abandons its setups.
    virtual void disconnect(const PeerId& peer) = 0;
    virtual std::vector<PeerId> connected_peers() = 0;
    virtual void add_kad_address(const PeerId& peer, const Multiaddr& address) = 0;
    virtual void set_kad_server_mode() = 0;
    // The outcome comes as a Response or OutboundFailure with this id.
    virtual std::uint64_t send_request(const PeerId& peer, std::vector<Multiaddr> addresses,
                                       req_res::RRequest request) = 0;
};

namespace detail {
// Rung by everything that gives the loop work, so it sleeps on one thing.
class Doorbell {
public:
    void ring();
    std::uint64_t rings();
    void wait_past(std::uint64_t seen, std::stop_token stop);

private:
    std::mutex mutex_;
    std::condition_variable_any rung_;
    std::uint64_t rings_ = 0;
};
}  // namespace detail

class ClientHandle {
public:
    // Each writes its line to the log; none waits for the loop.
    void trust_peer(const PeerId& peer);
    void untrust_peer(const PeerId& peer);
    void trust_peer_str(std::string_view text);
    void untrust_peer_str(std::string_view text);
    // The text goes unchecked; the loop reports a bad one.
    void disconnect_peer(std::string text);
    // Waits for room; fails once the loop has ended.
    base::Result<void> dial_peer(std::string text);

    // Any command: waiting for room, or dropped when there is none.
    base::Result<void> send(Command command);
    bool offer(Command command);

    bool is_trusted(const PeerId& peer) const { return trusted_->contains(peer); }

private:
    friend class Client;
    ClientHandle(base::Sender<Command> command_tx, base::Sender<PeerId> revoked_tx,
                 std::shared_ptr<behaviour::TrustSet> trusted, std::shared_ptr<detail::Doorbell> doorbell)
        : command_tx_(std::move(command_tx)),
          revoked_tx_(std::move(revoked_tx)),
          trusted_(std::move(trusted)),
          doorbell_(std::move(doorbell)) {}

    base::Sender<Command> command_tx_;
    base::Sender<PeerId> revoked_tx_;
    std::shared_ptr<behaviour::TrustSet> trusted_;
    std::shared_ptr<detail::Doorbell> doorbell_;
};

// Where the node keeps its files and how far it reaches.
struct Settings {
    std::filesystem::path data_folder;  // "shared" and "downloads" are made inside, 0700
    std::string listen_host = "0.0.0.0";
    bool mdns = true;  // off in tests outside a network namespace of their own
};

class Client {
public:
    // Every step with the node's settings; a failing step's own text is the error.
    static base::Result<std::pair<Client, ClientHandle>> create(std::optional<Keypair> keypair,
                                                                std::optional<std::uint16_t> listen_port,
                                                                std::optional<base::Sender<OvroEvent>> event_tx,
                                                                const Settings& settings);
    // The loop over any stack: `make` is handed the sink its events go to.
    static std::pair<Client, ClientHandle> assemble(const std::function<std::unique_ptr<Swarm>(EventSink)>& make,
                                                    std::shared_ptr<behaviour::TrustSet> trusted,
                                                    std::optional<base::Sender<OvroEvent>> event_tx);

    Client(Client&&) noexcept = default;
    Client& operator=(Client&&) noexcept = default;
    ~Client();

    // Until Shutdown or a stop request; answers why it ended.
    std::string run(std::stop_token stop = {});

    // For the loop: GetNews to the first known peer; "No peers available" when none is known.
    base::Result<std::uint64_t> request_news();
    std::vector<PeerId> connected_peers();
    // Where the node listens, its peer id included.
    Multiaddr listen_address() const;

private:
    Client() = default;
    bool handle(Command command);  // true on Shutdown
    void handle(SwarmEvent event);
    void handle_manager(const network::Event& event);
    // A peer whose last connection this was is reported disconnected.
    void connection_closed(const PeerId& peer, std::uint64_t connection);
    void handle_identify(const identify::Event& event);
    void handle_mdns(const mdns::Event& event);
    void handle_request_response(req_res::Event event);
    // After a failed outgoing connection: a peer id's dial goes on at its next known address.
    void dial_next_address(const Multiaddr& failed);
    void emit(OvroEvent event);
    std::string known_table() const;

    std::unique_ptr<Swarm> swarm_;
    std::map<PeerId, std::vector<Multiaddr>> known_peers_;
    std::map<std::uint64_t, Reply> pending_requests_;
    std::map<PeerId, std::size_t> dialing_;  // peer ids being dialled: the known address tried
    std::map<PeerId, std::set<std::uint64_t>> open_connections_;
    std::optional<base::Receiver<Command>> command_rx_;
    std::optional<base::Receiver<PeerId>> revoked_rx_;
    std::optional<base::Receiver<SwarmEvent>> network_rx_;
    std::shared_ptr<detail::Doorbell> doorbell_;
    std::optional<base::Sender<OvroEvent>> event_tx_;
};

// Runs the loop on a thread of its own, logging "ovro: swarm exited: " and
// the reason when it ends; the thread is asked to stop when dropped.
std::jthread start_network_service(Client client);

}  // namespace ovro::network::client
