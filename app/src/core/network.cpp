/*
 * Joins the node to the peer network and keeps the shared peer state in step with its events.
 * start_network creates the client with the sending end of a bounded channel, stores the client
 * and the local peer id in the state, seeds the trusted peers, and only then starts the thread
 * that reads the receiving end. That thread gives the events one by one to handle_event, which
 * changes the state inside peers.with() and emits after leaving it.
 */
#include "velk_terminal/core/network.hpp"

#include <array>
#include <cstdlib>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "ovro/network/identity.hpp"

namespace velk_terminal::network {
namespace {

constexpr std::string_view log_target = "velk_terminal::network";
namespace client = ovro::network::client;

void emit_or_warn(const Emit& emit, std::string_view event, const nlohmann::ordered_json& payload) {
    // A failed emit is only logged: the state change behind it has already been made and stays,
    // and the event loop goes on.
    if (auto emitted = emit(event, payload); !emitted)
        base::log::warn(log_target, "network: failed to emit {}: {}", event, emitted.error().message);
}

// The node's key pair from the identity's 32 secret bytes; none, with the
// warning, when the identity has no usable key.
std::optional<ovro::network::Keypair> node_keypair(const Services& services) {
    // A missing key does not stop the node: the empty result goes on to the client, and
    // local_peer_id stays unset.
    auto key = services.signing_key();
    if (!key) {
        base::log::warn(log_target, "network: could not load identity key ({}); using ephemeral keypair",
                        key.error().message);
        return std::nullopt;
    }
    std::array<std::uint8_t, 32> secret = key->seed();
    auto keypair = ovro::network::keypair_from_secret_bytes(secret);  // wipes `secret`
    base::log::info(log_target, "network: swarm keypair derived from persisted identity key");
    return keypair;
}

void run_events(SharedPeerState& peers, const Emit& emit, base::Receiver<client::OvroEvent>& events,
                std::stop_token stop) {
    for (;;) {
        auto event = events.recv(stop);
        if (!event) {
            if (event.error() == base::RecvFailure::closed)
                base::log::info(log_target, "network: swarm event channel closed");
            return;
        }
        handle_event(peers, emit, *event);
    }
}

}  // namespace

nlohmann::ordered_json ConnectedPeer::to_json() const {
    return {{"fingerprint", fingerprint}, {"address", address}, {"alias", alias}};
}

nlohmann::ordered_json DiscoveredPeer::to_json() const {
    return {{"peer_id", peer_id}, {"address", address}, {"alias", alias}};
}

bool enabled() {
    const char* value = std::getenv(switch_variable);
    // Unset counts as on, and only the exact text "off" turns the network off; "OFF", "0" and an
    // empty value leave it on.
    return value == nullptr || std::string_view(value) != "off";
}

void seed_trust(SharedPeerState& peers, const TrustedPeers& trusted) {
    peers.with([&](PeerState& state) {
        for (const auto& [peer, alias] : trusted) {
            // A trusted peer sits in `connected` with an empty address until its PeerConnected
            // event fills it in. try_emplace leaves an existing entry, and so its address and
            // alias, untouched.
            state.connected.try_emplace(peer, ConnectedPeer{peer, "", alias});
            // Without a client the peer is recorded but not trusted in the network, so the client
            // must be in the state before seeding.
            if (state.client) state.client->trust_peer_str(peer);
        }
        base::log::info(log_target, "network: seeded {} trusted peer(s) into TrustGate", trusted.size());
    });
}

// Looks first at the current entry, then at the alias kept from an earlier connection, and last
// makes one from the id's final eight characters: "12D3KooWAbCdEfGh" gives "peer_AbCdEfGh". An id
// of eight characters or fewer is used whole.
std::string connected_alias(const PeerState& state, const std::string& peer) {
    if (const auto found = state.connected.find(peer); found != state.connected.end()) return found->second.alias;
    if (const auto found = state.aliases.find(peer); found != state.aliases.end()) return found->second;
    return "peer_" + (peer.size() > 8 ? peer.substr(peer.size() - 8) : peer);
}

void handle_event(SharedPeerState& peers, const Emit& emit, const client::OvroEvent& event) {
    if (const auto* connected = std::get_if<client::PeerConnected>(&event)) {
        base::log::info(log_target, "network: trusted peer connected peer={} addr={}", connected->peer,
                        connected->address);
        const auto record = peers.with([&](PeerState& state) {
            // The alias is looked up before the entry is replaced, since it may come from that
            // very entry.
            ConnectedPeer peer{connected->peer, connected->address, connected_alias(state, connected->peer)};
            state.connected.insert_or_assign(connected->peer, peer);
            state.discovered.erase(connected->peer);
            return peer;
        });
        emit_or_warn(emit, "peer_connected", record.to_json());
        return;
    }
    if (const auto* discovered = std::get_if<client::PeerDiscovered>(&event)) {
        base::log::info(log_target, "network: peer discovered peer={} addr={}", discovered->peer, discovered->address);
        const auto record = peers.with([&](PeerState& state) -> std::optional<DiscoveredPeer> {
            // `connected` also holds seeded peers that have not connected yet, so a trusted peer
            // found nearby is neither listed nor emitted as a discovery.
            if (state.connected.contains(discovered->peer)) return std::nullopt;
            DiscoveredPeer peer{discovered->peer, discovered->address, ""};
            state.discovered.insert_or_assign(discovered->peer, peer);
            return peer;
        });
        if (record) emit_or_warn(emit, "peer_discovered", record->to_json());
        return;
    }
    if (const auto* gone = std::get_if<client::PeerDisconnected>(&event)) {
        base::log::info(log_target, "network: peer disconnected peer={}", gone->peer);
        // The alias stays for the peer's next connection.
        const auto removed = peers.with([&](PeerState& state) -> std::optional<ConnectedPeer> {
            // An unknown peer, or a second disconnect of the same one, gives an empty handle and
            // emits nothing.
            auto entry = state.connected.extract(gone->peer);
            if (!entry) return std::nullopt;
            state.aliases.insert_or_assign(gone->peer, entry.mapped().alias);
            return entry.mapped();
        });
        if (removed) emit_or_warn(emit, "peer_disconnected", removed->to_json());
        return;
    }
    // The last alternative is taken without a test, and std::get throws on any other, so a new
    // event type needs its own branch above.
    const auto& lost = std::get<client::PeerLost>(event);
    base::log::info(log_target, "network: peer lost peer={}", lost.peer);
    const bool was_discovered = peers.with([&](PeerState& state) { return state.discovered.erase(lost.peer) > 0; });
    if (was_discovered) emit_or_warn(emit, "peer_lost", lost.peer);
}

Network start_network(Services services, std::shared_ptr<SharedPeerState> peers, TrustedPeers trusted) {
    auto [event_tx, event_rx] = base::bounded_channel<client::OvroEvent>(event_capacity);
    const auto keypair = node_keypair(services);
    std::optional<std::string> local_peer_id;
    if (keypair) {
        local_peer_id = ovro::network::peer_id_from_keypair(*keypair);
        base::log::info(log_target, "network: local peer_id = {}", *local_peer_id);
    }
    auto created = client::Client::create(keypair, 0, std::move(event_tx), services.node);
    if (!created) {
        base::log::error(log_target, "network: failed to start swarm: {}", created.error().message);
        // A failed start leaves the peer state as it was: no client and no seeded peers.
        return {};
    }
    // Read now, because the next step moves created->first away.
    const std::string listening = created->first.listen_address().to_text();
    base::log::info(log_target, "network: listening on {}", listening);
    auto node = client::start_network_service(std::move(created->first));
    peers->with([&](PeerState& state) {
        state.client.emplace(std::move(created->second));
        state.local_peer_id = local_peer_id;
    });
    seed_trust(*peers, trusted);
    // The thread's callable owns the state pointer, the emitter, the receiver and the node, so the
    // node lives until run_events returns.
    return Network(listening,
                   std::jthread([peers = std::move(peers), emit = std::move(services.emit),
                                 events = std::move(event_rx), node = std::move(node)](std::stop_token stop) mutable {
                       run_events(*peers, emit, events, stop);
                   }));
}

}  // namespace velk_terminal::network
