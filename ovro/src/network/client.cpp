#include "ovro/network/client.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/detached.hpp>

#include "base/fs.hpp"
#include "base/log.hpp"

namespace ovro::network::client {
namespace {

constexpr std::string_view log_target = "ovro::network::client";
constexpr std::string_view news_topic = "Hello from client";

std::string addresses_text(const std::vector<Multiaddr>& addresses) {
    std::string out = "[";
    for (const auto& address : addresses) {
        if (out.size() > 1) out += ", ";
        out += address.to_text();
    }
    return out + "]";
}

std::string_view direction_text(Direction direction) { return direction == Direction::inbound ? "Listener" : "Dialer"; }

// The IPv4 addresses of this machine's interfaces that a node listening on
// every interface is reached at; loopback only when there is nothing else.
std::vector<boost::asio::ip::address_v4> interface_addresses() {
    std::vector<boost::asio::ip::address_v4> found;
    std::vector<boost::asio::ip::address_v4> loopback;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return {boost::asio::ip::make_address_v4("127.0.0.1")};
    for (const ifaddrs* at = all; at; at = at->ifa_next) {
        if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET) continue;
        const auto* ip = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
        const boost::asio::ip::address_v4 address(ntohl(ip->sin_addr.s_addr));
        (address.is_loopback() ? loopback : found).push_back(address);
    }
    ::freeifaddrs(all);
    return found.empty() ? loopback : found;
}

// The real stack: the connection manager and the composed behaviour.
class NodeSwarm final : public Swarm {
public:
    NodeSwarm() = default;
    ~NodeSwarm() override {
        if (manager_ && behaviour_->mdns)
            manager_->run([](std::shared_ptr<mdns::Service> service) -> net::awaitable<void> {
                service->stop();
                co_return;
            }(behaviour_->mdns));
        manager_.reset();
    }
    NodeSwarm(const NodeSwarm&) = delete;
    NodeSwarm& operator=(const NodeSwarm&) = delete;

    base::Result<void> start(const Keypair& keypair, std::uint16_t port, const Settings& settings,
                             behaviour::TrustGate gate, const EventSink& sink);

    const PeerId& local_peer() const override { return manager_->local_peer(); }
    Multiaddr listen_address() const override { return manager_->listen_address(); }

    base::Result<void> dial(const Multiaddr& address) override {
        if (address.peer == manager_->local_peer())
            return base::fail(base::ErrorKind::invalid_input, "the address is this node's own");
        net::co_spawn(
            manager_->executor(),
            [](Manager& manager, Multiaddr to) -> net::awaitable<void> { (void)co_await manager.dial(to); }(*manager_,
                                                                                                            address),
            net::detached);
        return {};
    }

    void disconnect(const PeerId& peer) override { manager_->close_peer(peer); }

    std::vector<PeerId> connected_peers() override {
        return manager_->run([](Manager& manager) -> net::awaitable<std::vector<PeerId>> {
            std::vector<PeerId> peers;
            for (const auto& connection : manager.connections())
                if (std::find(peers.begin(), peers.end(), connection->peer()) == peers.end())
                    peers.push_back(connection->peer());
            co_return peers;
        }(*manager_));
    }

    void add_kad_address(const PeerId& peer, const Multiaddr& address) override {
        manager_->run([](kademlia::Service& kad, PeerId id, Multiaddr at) -> net::awaitable<void> {
            kad.table().add(kademlia::Peer{id, std::vector{at}});
            co_return;
        }(behaviour_->kademlia, peer, address));
    }

    void set_kad_server_mode() override {
        if (server_mode_) return;
        server_mode_ = true;
        manager_->run([](kademlia::Service& kad, Manager& manager) -> net::awaitable<void> {
            kad.set_server_mode(manager, true);
            co_return;
        }(behaviour_->kademlia, *manager_));
    }

    std::uint64_t send_request(const PeerId& peer, std::vector<Multiaddr> addresses,
                               req_res::RRequest request) override {
        return behaviour_->request_response.send_request(peer, std::move(addresses), std::move(request));
    }

private:
    // Declared first, so the manager, whose callbacks reach into it, stops before it goes.
    std::unique_ptr<behaviour::Behaviour> behaviour_;
    std::unique_ptr<Manager> manager_;
    bool server_mode_ = false;
};

base::Result<void> NodeSwarm::start(const Keypair& keypair, std::uint16_t port, const Settings& settings,
                                    behaviour::TrustGate gate, const EventSink& sink) {
    const req_res::Folders folders{settings.data_folder / "shared", settings.data_folder / "downloads"};
    for (const auto& folder : {folders.shared, folders.downloads})
        if (auto made = base::ensure_private_dir(folder); !made) return made;

    identify::Options identify_options;
    identify_options.on_event = [sink](const identify::Event& event) { sink(behaviour::Event{event}); };
    behaviour::RequestResponseOptions request_options;
    request_options.folders = folders;
    request_options.on_event = [sink](req_res::Event event) { sink(behaviour::Event{std::move(event)}); };
    behaviour_ = std::make_unique<behaviour::Behaviour>(keypair, std::move(gate), std::move(identify_options),
                                                        std::move(request_options));

    ManagerOptions options;
    options.listen = "/ip4/" + settings.listen_host + "/tcp/" + std::to_string(port);
    options.limits = behaviour_->limits;
    options.gate = [gate = &behaviour_->trust_gate](const PeerId& peer, const Multiaddr&, Direction direction) {
        return gate->check(peer, direction);
    };
    options.on_event = [sink, identify = &behaviour_->identify](const network::Event& event) {
        identify->on_manager_event(event);
        sink(event);
    };
    behaviour_->identify.add_handlers(options);
    behaviour_->request_response.add_handlers(options);
    auto manager = Manager::start(keypair, std::move(options));
    if (!manager) return base::failed(manager);
    manager_ = std::move(*manager);
    behaviour_->identify.attach(*manager_);
    behaviour_->request_response.attach(*manager_);

    // A node on every interface is told and announced at each interface's address.
    std::vector<Multiaddr> listening{manager_->listen_address()};
    if (manager_->listen_address().ip.is_unspecified()) {
        listening.clear();
        for (const auto& ip : interface_addresses())
            listening.push_back(Multiaddr{ip, manager_->listen_address().port, std::nullopt});
        behaviour_->identify.set_listen_addresses(listening);
    }
    if (settings.mdns) {
        mdns::Options mdns_options;
        for (auto address : listening) {
            address.peer = manager_->local_peer();
            mdns_options.addresses.push_back(address);
        }
        mdns_options.on_event = [sink](const mdns::Event& event) { sink(behaviour::Event{event}); };
        behaviour_->mdns = mdns::Service::start(manager_->executor(), manager_->local_peer(), std::move(mdns_options));
    }
    return {};
}

}  // namespace

namespace detail {

void Doorbell::ring() {
    {
        const std::lock_guard lock(mutex_);
        ++rings_;
    }
    rung_.notify_all();
}

std::uint64_t Doorbell::rings() {
    const std::lock_guard lock(mutex_);
    return rings_;
}

void Doorbell::wait_past(std::uint64_t seen, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    rung_.wait(lock, stop, [&] { return rings_ != seen; });
}

}  // namespace detail

void ClientHandle::trust_peer(const PeerId& peer) {
    trusted_->insert(peer);
    base::log::info(log_target, "TrustGate: added peer {} to allowlist", peer.to_text());
}

void ClientHandle::untrust_peer(const PeerId& peer) {
    trusted_->erase(peer);
    if (revoked_tx_.try_send(peer)) doorbell_->ring();
    (void)offer(DisconnectPeer{peer.to_text()});
    base::log::info(log_target, "TrustGate: removed peer {} from allowlist", peer.to_text());
}

void ClientHandle::trust_peer_str(std::string_view text) {
    auto peer = PeerId::from_text(text);
    if (!peer) {
        base::log::warn(log_target, "TrustGate: invalid PeerId string '{}' \u2014 not trusted", text);
        return;
    }
    trust_peer(*peer);
}

void ClientHandle::untrust_peer_str(std::string_view text) {
    auto peer = PeerId::from_text(text);
    if (!peer) {
        base::log::warn(log_target, "TrustGate: invalid PeerId string '{}' \u2014 cannot untrust", text);
        return;
    }
    untrust_peer(*peer);
}

void ClientHandle::disconnect_peer(std::string text) { (void)offer(DisconnectPeer{std::move(text)}); }

base::Result<void> ClientHandle::dial_peer(std::string text) { return send(DialPeer{std::move(text)}); }

base::Result<void> ClientHandle::send(Command command) {
    auto sent = command_tx_.send(std::move(command));
    if (sent) doorbell_->ring();
    return sent;
}

bool ClientHandle::offer(Command command) {
    if (!command_tx_.try_send(std::move(command))) return false;
    doorbell_->ring();
    return true;
}

base::Result<std::pair<Client, ClientHandle>> Client::create(std::optional<Keypair> keypair,
                                                             std::optional<std::uint16_t> listen_port,
                                                             std::optional<base::Sender<OvroEvent>> event_tx,
                                                             const Settings& settings) {
    const Keypair key = keypair ? *keypair : Keypair::generate();
    behaviour::TrustGate gate;
    const auto trusted = gate.trusted;
    base::Result<void> started;
    auto built = assemble(
        [&](EventSink sink) -> std::unique_ptr<Swarm> {
            auto swarm = std::make_unique<NodeSwarm>();
            started = swarm->start(key, listen_port.value_or(0), settings, std::move(gate), sink);
            return swarm;
        },
        trusted, std::move(event_tx));
    if (!started) return base::failed(started);
    return built;
}

std::pair<Client, ClientHandle> Client::assemble(const std::function<std::unique_ptr<Swarm>(EventSink)>& make,
                                                 std::shared_ptr<behaviour::TrustSet> trusted,
                                                 std::optional<base::Sender<OvroEvent>> event_tx) {
    auto doorbell = std::make_shared<detail::Doorbell>();
    auto [command_tx, command_rx] = base::bounded_channel<Command>(command_capacity);
    auto [revoked_tx, revoked_rx] = base::unbounded_channel<PeerId>();
    auto [network_tx, network_rx] = base::unbounded_channel<SwarmEvent>();
    Client client;
    client.doorbell_ = doorbell;
    client.command_rx_.emplace(std::move(command_rx));
    client.revoked_rx_.emplace(std::move(revoked_rx));
    client.network_rx_.emplace(std::move(network_rx));
    client.event_tx_ = std::move(event_tx);
    client.swarm_ = make([network_tx = std::move(network_tx), doorbell](SwarmEvent event) mutable {
        if (network_tx.try_send(std::move(event))) doorbell->ring();
    });
    return {std::move(client),
            ClientHandle(std::move(command_tx), std::move(revoked_tx), std::move(trusted), std::move(doorbell))};
}

Client::~Client() = default;

std::string Client::run(std::stop_token stop) {
    bool commands_open = true;
    for (;;) {
        if (stop.stop_requested()) return "stopped";
        const auto seen = doorbell_->rings();
        if (auto revoked = revoked_rx_->try_recv()) {
            base::log::debug(log_target, "closing the connections of untrusted peer {}", revoked->to_text());
            swarm_->disconnect(*revoked);
            continue;
        }
        if (commands_open) {
            auto command = command_rx_->try_recv();
            if (command) {
                if (handle(std::move(*command))) return "shut down by command";
                continue;
            }
            // Every handle is gone: the loop goes on with network events alone.
            commands_open = command.error() != base::RecvFailure::closed;
        }
        if (auto event = network_rx_->try_recv()) {
            handle(std::move(*event));
            continue;
        }
        doorbell_->wait_past(seen, stop);
    }
}

base::Result<std::uint64_t> Client::request_news() {
    if (known_peers_.empty()) {
        base::log::warn(log_target, "No peers available to send request");
        return base::fail(base::ErrorKind::not_found, "No peers available");
    }
    const auto& [peer, addresses] = *known_peers_.begin();
    req_res::RRequest request = req_res::GetNews{std::string(news_topic)};
    base::log::debug(log_target, "Sending request to peer {}: {}", peer.to_text(), req_res::debug_form(request));
    return swarm_->send_request(peer, addresses, std::move(request));
}

std::vector<PeerId> Client::connected_peers() { return swarm_->connected_peers(); }

Multiaddr Client::listen_address() const {
    auto address = swarm_->listen_address();
    address.peer = swarm_->local_peer();
    return address;
}

std::string Client::known_table() const {
    std::string out = "{";
    for (const auto& [peer, addresses] : known_peers_) {
        if (out.size() > 1) out += ", ";
        out += peer.to_text() + ": " + addresses_text(addresses);
    }
    return out + "}";
}

void Client::emit(OvroEvent event) {
    // Never waits: a full or closed channel loses the event.
    if (event_tx_) (void)event_tx_->try_send(std::move(event));
}

bool Client::handle(Command command) {
    return std::visit(
        [this](auto& asked) -> bool {
            using Kind = std::decay_t<decltype(asked)>;
            if constexpr (std::is_same_v<Kind, AskNews>) {
                base::log::info(log_target, "Received AskNews command");
                auto id = request_news();
                if (!id)
                    (void)std::move(asked.reply).send(req_res::ResponseNews{std::string(no_news)});
                else
                    pending_requests_.insert_or_assign(*id, std::move(asked.reply));
            } else if constexpr (std::is_same_v<Kind, AskFile>) {
                base::log::info(log_target, "Received AskFile command for file: {}", asked.name);
                auto peer = PeerId::from_text(asked.peer);
                if (!peer) {
                    base::log::warn(log_target, "AskFile: invalid PeerId string '{}'", asked.peer);
                    (void)std::move(asked.reply)
                        .send(base::fail(base::ErrorKind::invalid_input, "invalid PeerId string '" + asked.peer + "'"));
                    return false;
                }
                const auto known = known_peers_.find(*peer);
                auto addresses = known == known_peers_.end() ? std::vector<Multiaddr>{} : known->second;
                const auto id = swarm_->send_request(*peer, std::move(addresses), req_res::GetFile{asked.name});
                pending_requests_.insert_or_assign(id, std::move(asked.reply));
            } else if constexpr (std::is_same_v<Kind, DialAddr>) {
                auto address = Multiaddr::parse(asked.address);
                if (!address) {
                    base::log::warn(log_target, "DialAddr: invalid multiaddr '{}': {}", asked.address,
                                    address.error().message);
                    return false;
                }
                if (auto dialled = swarm_->dial(*address); !dialled)
                    base::log::warn(log_target, "DialAddr: dial failed for '{}': {}", asked.address,
                                    dialled.error().message);
            } else if constexpr (std::is_same_v<Kind, DialPeer>) {
                auto peer = PeerId::from_text(asked.peer);
                if (!peer) {
                    base::log::warn(log_target, "DialPeer: invalid PeerId string '{}'", asked.peer);
                    return false;
                }
                const auto known = known_peers_.find(*peer);
                if (known == known_peers_.end()) {
                    base::log::warn(log_target, "DialPeer: unknown peer {}", peer->to_text());
                    return false;
                }
                if (known->second.empty()) {
                    base::log::warn(log_target, "DialPeer: no addresses known for {}", peer->to_text());
                    return false;
                }
                const auto& first = known->second.front();
                if (auto dialled = swarm_->dial(first); !dialled) {
                    base::log::warn(log_target, "DialPeer: dial failed for {} -> {}: {}", peer->to_text(),
                                    first.to_text(), dialled.error().message);
                } else {
                    base::log::info(log_target, "DialPeer: dialing {} -> {}", peer->to_text(), first.to_text());
                    dialing_.insert_or_assign(*peer, 0);
                }
            } else if constexpr (std::is_same_v<Kind, ConnectedPeers>) {
                (void)std::move(asked.reply).send(connected_peers());
            } else if constexpr (std::is_same_v<Kind, LocalPeerId>) {
                (void)std::move(asked.reply).send(swarm_->local_peer().to_text());
            } else if constexpr (std::is_same_v<Kind, DisconnectPeer>) {
                auto peer = PeerId::from_text(asked.peer);
                if (!peer) {
                    base::log::warn(log_target, "DisconnectPeer: invalid PeerId string '{}'", asked.peer);
                    return false;
                }
                swarm_->disconnect(*peer);
                base::log::info(log_target, "Disconnected untrusted peer {}", asked.peer);
            } else {
                base::log::warn(log_target, "Shutting down client");
                return true;
            }
            return false;
        },
        command);
}

void Client::handle(SwarmEvent event) {
    if (auto* stack = std::get_if<network::Event>(&event)) return handle_manager(*stack);
    std::visit(
        [this](auto& part) {
            using Kind = std::decay_t<decltype(part)>;
            if constexpr (std::is_same_v<Kind, identify::Event>) handle_identify(part);
            if constexpr (std::is_same_v<Kind, mdns::Event>) handle_mdns(part);
            if constexpr (std::is_same_v<Kind, req_res::Event>) handle_request_response(std::move(part));
        },
        std::get<behaviour::Event>(event));
}

void Client::handle_manager(const network::Event& event) {
    std::visit(
        [this](const auto& happened) {
            using Kind = std::decay_t<decltype(happened)>;
            if constexpr (std::is_same_v<Kind, ConnectionEstablished>) {
                if (happened.peer == swarm_->local_peer()) return;
                base::log::info(log_target, "ConnectionEstablished: {} | {} | {} {{ address: {} }}",
                                happened.peer.to_text(), happened.connection, direction_text(happened.direction),
                                happened.remote.to_text());
                swarm_->add_kad_address(happened.peer, happened.remote);
                base::log::debug(log_target, "Added peer {} with address {} into Kademlia routing table",
                                 happened.peer.to_text(), happened.remote.to_text());
                swarm_->set_kad_server_mode();
                dialing_.erase(happened.peer);
                open_connections_[happened.peer].insert(happened.connection);
                emit(PeerConnected{happened.peer.to_text(), happened.remote.to_text()});
            } else if constexpr (std::is_same_v<Kind, ListeningOn>) {
                base::log::info(log_target, "NewListenAddr: 1 | {}", happened.address.to_text());
            } else if constexpr (std::is_same_v<Kind, ConnectionFailed>) {
                const auto peer = happened.peer ? happened.peer->to_text() : "None";
                if (happened.direction == Direction::inbound)
                    base::log::debug(log_target, "IncomingConnectionError: {} | {} | {}", happened.remote.to_text(),
                                     peer, happened.error.message);
                else {
                    base::log::debug(log_target, "OutgoingConnectionError: {} | {} | {}", peer,
                                     happened.remote.to_text(), happened.error.message);
                    dial_next_address(happened.remote);
                }
            } else {
                base::log::info(log_target, "ConnectionClosed: {} | {} | {}", happened.peer.to_text(),
                                happened.connection, happened.reason);
                connection_closed(happened.peer, happened.connection);
            }
        },
        event);
}

void Client::connection_closed(const PeerId& peer, std::uint64_t connection) {
    const auto open = open_connections_.find(peer);
    if (open == open_connections_.end() || open->second.erase(connection) == 0) return;
    // Another connection with the peer keeps it connected.
    if (!open->second.empty()) return;
    open_connections_.erase(open);
    emit(PeerDisconnected{peer.to_text()});
}

void Client::dial_next_address(const Multiaddr& failed) {
    for (auto at = dialing_.begin(); at != dialing_.end(); ++at) {
        const auto& [peer, index] = *at;
        const auto known = known_peers_.find(peer);
        if (known == known_peers_.end() || index >= known->second.size()) continue;
        const auto& tried = known->second[index];
        if (tried.ip != failed.ip || tried.port != failed.port) continue;
        // A peer that came back on another port is known at its old address
        // too: the next one is tried before the dial is given up.
        const std::size_t next = index + 1;
        if (next >= known->second.size() || !swarm_->dial(known->second[next])) {
            dialing_.erase(at);
            return;
        }
        base::log::info(log_target, "DialPeer: dialing {} -> {} (the address before failed)", peer.to_text(),
                        known->second[next].to_text());
        at->second = next;
        return;
    }
}

void Client::handle_identify(const identify::Event& event) {
    std::visit(
        [this](const auto& happened) {
            using Kind = std::decay_t<decltype(happened)>;
            if constexpr (std::is_same_v<Kind, identify::Received>) {
                base::log::debug(log_target, "IdentifyEvent:Received: {} | {} {}", happened.peer.to_text(),
                                 happened.info.protocol_version, addresses_text(happened.info.listen_addresses));
                known_peers_[happened.peer] = happened.info.listen_addresses;
                for (const auto& address : happened.info.listen_addresses) {
                    base::log::debug(log_target, "Adding address {} to kad", address.to_text());
                    swarm_->add_kad_address(happened.peer, address);
                }
                base::log::info(log_target, "IdentifyEvent::Received available peers: {}", known_table());
            } else if constexpr (std::is_same_v<Kind, identify::Sent>) {
                base::log::debug(log_target, "IdentifyEvent:Sent: {}", happened.peer.to_text());
            } else if constexpr (std::is_same_v<Kind, identify::Pushed>) {
                base::log::debug(log_target, "IdentifyEvent:Pushed: {}", happened.peer.to_text());
            } else {
                base::log::debug(log_target, "IdentifyEvent:Error {}: {}", happened.peer.to_text(),
                                 happened.error.message);
            }
        },
        event);
}

void Client::handle_mdns(const mdns::Event& event) {
    if (const auto* found = std::get_if<mdns::Discovered>(&event)) {
        base::log::debug(log_target, "mDNSEvent:Discovered: {} | {}", found->peer.to_text(), found->address.to_text());
        known_peers_[found->peer].push_back(found->address);
        emit(PeerDiscovered{found->peer.to_text(), found->address.to_text()});
        base::log::debug(log_target, "mDNSEvent::Discovered available peers: {}", known_table());
        return;
    }
    const auto& expired = std::get<mdns::Expired>(event);
    base::log::debug(log_target, "mDNSEvent:Expired: {}", expired.peer.to_text());
    known_peers_.erase(expired.peer);
    emit(PeerLost{expired.peer.to_text()});
    base::log::debug(log_target, "mDNSEvent::Expired available peers: {}", known_table());
}

void Client::handle_request_response(req_res::Event event) {
    auto outcome = req_res::handle_request_response_event(std::move(event));
    if (!outcome) return;
    auto pending = pending_requests_.find(outcome->first);
    if (pending == pending_requests_.end()) {
        base::log::warn(log_target, "No pending request found for id {}", outcome->first);
        return;
    }
    // A caller that has gone loses the reply without a word.
    (void)std::move(pending->second).send(std::move(outcome->second));
    pending_requests_.erase(pending);
}

std::jthread start_network_service(Client client) {
    return std::jthread([client = std::move(client)](std::stop_token stop) mutable {
        const auto reason = client.run(stop);
        base::log::info(log_target, "ovro: swarm exited: {}", reason);
    });
}

}  // namespace ovro::network::client
