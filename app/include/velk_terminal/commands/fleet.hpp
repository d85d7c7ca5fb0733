#pragma once
// The peer commands: pairing (remember, trust and dial a peer), reconnecting,
// forgetting and disconnecting peers, and the lists of trusted, connected
// and discovered peers, over velk.db's trusted_peers (FleetStore, a new
// connection per command) and the peer network's shared PeerState.
//
// pair_peer and reconnect_peer dial after letting go of the lock; a peer
// that is disconnected stays trusted, a forgotten one is untrusted and its
// connections closed.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/commands/fleet_store.hpp"
#include "velk_terminal/core/network.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::fleet {

struct Services {
    std::function<base::Result<base::sqlite::Connection>()> open_app_db;
    std::shared_ptr<network::SharedPeerState> peers;
    network::Emit emit;  // a failure to emit is ignored
};

// pair_peer, reconnect_peer, forget_peer, disconnect_peer,
// list_trusted_peers, list_connected_peers, list_discovered_peers.
base::Result<void> register_fleet_commands(router::Router& router, Services services);

// The active trusted peers that have a peer id, for the network's start;
// the error is the text a command would answer.
std::expected<network::TrustedPeers, std::string> load_trusted_peers(
    const std::function<base::Result<base::sqlite::Connection>()>& open_app_db);

}  // namespace velk_terminal::commands::fleet
