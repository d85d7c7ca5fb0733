/*
 * Handles the page's commands for pairing, reconnecting, forgetting, disconnecting and listing
 * peers. Each peer can live in two places: the trusted_peers table, reached through FleetStore on
 * a connection opened per command, and the shared in-memory PeerState, which also holds the
 * network client. Commands that change trust write the table first and touch the memory and the
 * network only once that has worked. Events tell the page what changed. The last function gives
 * other code the stored peers that can be dialled.
 */
#include "velk_terminal/commands/fleet.hpp"

#include <fmt/core.h>

#include "base/log.hpp"

namespace velk_terminal::commands::fleet {
namespace {

constexpr std::string_view log_target = "velk_terminal::commands::fleet";
using fleet_store::FleetStore;
using network::PeerState;

std::unexpected<std::string> open_failed(const base::Error& error) {
    return std::unexpected("Failed to open db: " + error.message);
}

nlohmann::ordered_json connecting(const std::string& peer_id, const std::string& fingerprint,
                                  const std::string& alias) {
    return {{"peer_id", peer_id}, {"fingerprint", fingerprint}, {"alias", alias}};
}

// Copies the client out under the lock, so that callers can dial after the lock is released. The
// result is empty while no client is set.
std::optional<ovro::network::client::ClientHandle> client_of(network::SharedPeerState& peers) {
    return peers.with([](PeerState& state) { return state.client; });
}

// The connected entry's key an argument names: "peer_" and a key, else the
// first entry whose fingerprint is the whole argument.
std::optional<std::string> connected_key(const PeerState& state, const std::string& argument) {
    constexpr std::string_view prefix = "peer_";
    // "peer_abc" looks for the key "abc". If that key isn't connected, the whole argument goes on
    // to the fingerprint scan, so a fingerprint that starts with the prefix is still found.
    if (argument.size() > 4 && argument.starts_with(prefix)) {
        const std::string rest = argument.substr(prefix.size());
        if (state.connected.contains(rest)) return rest;
    }
    for (const auto& [key, peer] : state.connected)
        if (peer.fingerprint == argument) return key;
    return std::nullopt;
}

// The handlers share this one object and its Services. They call open_app_db, peers and emit
// without checking them; registration has refused empty ones.
class Commands {
public:
    explicit Commands(Services services) : s_(std::move(services)) {}

    // Stores the peer as trusted, then connects if the page gave a peer id. The answer is the
    // stored row, whatever becomes of the dial.
    router::Answer pair(const router::Args& args) {
        router::ArgReader read(args);
        const auto fingerprint = read.required<std::string>("fingerprint");
        const auto alias = read.required<std::string>("alias");
        const auto last_known_ip = read.optional<std::string>("lastKnownIp");
        const auto peer_id = read.optional<std::string>("peerId");
        if (read.failed()) return read.error();
        auto db = s_.open_app_db();
        if (!db) return open_failed(db.error());
        auto stored = FleetStore(*db).upsert_peer(alias, fingerprint, last_known_ip, peer_id);
        if (!stored) return std::unexpected("Failed to upsert peer: " + stored.error().message);
        (void)s_.emit("peer_trusted", stored->to_json());
        // Without a peer id there is nothing to dial, so the peer is only stored and announced as
        // trusted.
        if (!peer_id) return stored->to_json();

        // One lock covers all three steps, so no reader of the state sees the peer as both
        // connected and discovered.
        s_.peers->with([&](PeerState& state) {
            if (state.client) state.client->trust_peer_str(*peer_id);
            // try_emplace leaves an entry that is already there untouched, so pairing again
            // doesn't overwrite a live peer's details.
            state.connected.try_emplace(*peer_id, network::ConnectedPeer{*peer_id, "", alias});
            state.discovered.erase(*peer_id);
        });
        (void)s_.emit("peer_connecting", connecting(*peer_id, fingerprint, alias));
        if (auto client = client_of(*s_.peers)) {
            // The peer is stored by now, so a failed dial is a warning; the page can try again
            // through reconnect.
            if (auto dialled = client->dial_peer(*peer_id); !dialled)
                base::log::warn(log_target, "pair_peer: dial failed: {}", dialled.error().message);
        }
        return stored->to_json();
    }

    // Dials a peer that is already trusted. Unlike pair, it writes nothing to the table, and a
    // missing client or a failed dial is an error, because connecting is all it was asked to do.
    router::Answer reconnect(const router::Args& args) {
        router::ArgReader read(args);
        const auto fingerprint = read.required<std::string>("fingerprint");
        if (read.failed()) return read.error();
        auto db = s_.open_app_db();
        if (!db) return open_failed(db.error());
        auto found = FleetStore(*db).reconnect_lookup(fingerprint);
        if (!found) return router::answer_error(found.error());
        // Three outcomes are kept apart: the lookup failed, no active row has this fingerprint, or
        // a peer id and alias were found.
        if (!*found)
            return std::unexpected("No active trusted peer with fingerprint " + fingerprint + " \u2014 pair first");
        const auto& [peer_id, alias] = **found;
        base::log::info(log_target, "reconnect_peer: dialing {} ({})", fingerprint, peer_id);
        s_.peers->with([&](PeerState& state) {
            // The client is told of the trust again before the dial, so the dial doesn't depend on
            // what it was told earlier.
            if (state.client) state.client->trust_peer_str(peer_id);
        });
        (void)s_.emit("peer_connecting", connecting(peer_id, fingerprint, alias));
        auto client = client_of(*s_.peers);
        if (!client) return std::unexpected(std::string("ovro network not started"));
        if (auto dialled = client->dial_peer(peer_id); !dialled)
            return std::unexpected("Dial failed: " + dialled.error().message);
        return nullptr;
    }

    // Deletes the row first and then clears the client's trust and the peer's entries in memory.
    // If the delete fails, the peer stays as it was everywhere.
    router::Answer forget(const router::Args& args) {
        router::ArgReader read(args);
        const auto fingerprint = read.required<std::string>("fingerprint");
        if (read.failed()) return read.error();
        auto db = s_.open_app_db();
        if (!db) return open_failed(db.error());
        auto deleted = FleetStore(*db).delete_by_fingerprint(fingerprint);
        if (!deleted) return router::answer_error(deleted.error());
        // Empty when no row matched or the row had no peer id. Memory is keyed by peer id, so
        // there is nothing to clear, and the command still succeeds and sends its event.
        if (const auto& peer_id = *deleted) {
            s_.peers->with([&](PeerState& state) {
                if (state.client) {
                    // Untrusting closes the peer's connections through the node's own queue.
                    state.client->untrust_peer_str(*peer_id);
                    state.client->disconnect_peer(*peer_id);
                }
                state.connected.erase(*peer_id);
                state.discovered.erase(*peer_id);
                state.aliases.erase(*peer_id);
            });
        }
        (void)s_.emit("peer_forgotten", fingerprint);
        base::log::info(log_target, "forget_peer: forgotten {}", fingerprint);
        return nullptr;
    }

    // Drops the connection but leaves the trusted row alone, so the same peer can be reconnected
    // without pairing.
    router::Answer disconnect(const router::Args& args) {
        router::ArgReader read(args);
        const auto fingerprint = read.required<std::string>("fingerprint");
        if (read.failed()) return read.error();
        // The whole command, its emission included, runs under the lock.
        return s_.peers->with([&](PeerState& state) -> router::Answer {
            const auto key = connected_key(state, fingerprint);
            if (!key) return std::unexpected("No connected peer with fingerprint " + fingerprint);
            if (state.client) state.client->disconnect_peer(*key);
            // The key was found under this same lock, so extract can't come back empty. The entry
            // is copied out because the log and the event need it after removal.
            const auto removed = state.connected.extract(*key).mapped();
            base::log::info(log_target, "disconnect_peer: disconnected '{}'", removed.alias);
            (void)s_.emit("peer_disconnected", removed.to_json());
            return nullptr;
        });
    }

    router::Answer list_trusted(const router::Args&) {
        auto db = s_.open_app_db();
        if (!db) return open_failed(db.error());
        auto peers = FleetStore(*db).list_active();
        if (!peers) return router::answer_error(peers.error());
        auto out = nlohmann::ordered_json::array();
        for (const auto& peer : *peers) out.push_back(peer.to_json());
        return out;
    }

    router::Answer list_connected(const router::Args&) {
        // The JSON is built under the lock and returned as a value, so nothing refers to the
        // shared map afterwards.
        return s_.peers->with([](PeerState& state) {
            auto out = nlohmann::ordered_json::array();
            for (const auto& [key, peer] : state.connected) out.push_back(peer.to_json());
            return out;
        });
    }

    router::Answer list_discovered(const router::Args&) {
        return s_.peers->with([](PeerState& state) {
            auto out = nlohmann::ordered_json::array();
            for (const auto& [key, peer] : state.discovered) out.push_back(peer.to_json());
            return out;
        });
    }

private:
    Services s_;
};

constexpr router::Binding<Commands> bindings[] = {
    {"pair_peer", &Commands::pair},
    {"reconnect_peer", &Commands::reconnect},
    {"forget_peer", &Commands::forget},
    {"disconnect_peer", &Commands::disconnect},
    {"list_trusted_peers", &Commands::list_trusted},
    {"list_connected_peers", &Commands::list_connected},
    {"list_discovered_peers", &Commands::list_discovered},
};

}  // namespace

base::Result<void> register_fleet_commands(router::Router& router, Services services) {
    // Checked once here because the handlers use all three unguarded; an empty function or null
    // pointer would otherwise fail on the first command.
    if (!services.open_app_db || !services.peers || !services.emit)
        return base::fail(base::ErrorKind::invalid_input, "the peer commands need velk.db, the peer state and events");
    return router::handle_all(router, std::make_shared<Commands>(std::move(services)), bindings);
}

// Gives peer id and alias for each active peer that has a peer id. Errors come back as plain text,
// and only a failed open gains a prefix.
std::expected<network::TrustedPeers, std::string> load_trusted_peers(
    const std::function<base::Result<base::sqlite::Connection>()>& open_app_db) {
    auto db = open_app_db();
    if (!db) return open_failed(db.error());
    auto pairs = FleetStore(*db).load_active_peer_ids();
    if (!pairs) return std::unexpected(pairs.error().message);
    return std::move(*pairs);
}

}  // namespace velk_terminal::commands::fleet
