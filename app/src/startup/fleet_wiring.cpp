/*
 * Connects the fleet loop and the peer network to the shell, the vault, the identity and the
 * application database. fleet_starter bundles what the loop needs into a Starter, and fleet_area
 * registers the commands that work on the one in the context. start_peer_network and peer_area
 * share core.peers, so the commands see the peers the running network works with.
 */
#include "velk_terminal/startup/fleet_wiring.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "velk_terminal/commands/fleet.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/fleet/keychain.hpp"
#include "velk_terminal/core/identity.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_terminal/startup/command_areas.hpp"
#include "velk_terminal/startup/process.hpp"

namespace velk_terminal::startup {

// The closures refer to the shell and the secret store, so both must outlive the Starter.
std::shared_ptr<commands::fleet_sync::Starter> fleet_starter(const Core& core, platform::shell::Shell& shell,
                                                             platform::SecretStore& secrets) {
    velk_terminal::fleet::fleet_loop::FleetHost host{
        .state = core.state,
        .vault = core.vault,
        .emit =
            [&shell](std::string_view event, const nlohmann::ordered_json& payload) {
                // This callback returns nothing, so a failure is logged here; the peer network's
                // emit below returns its result to the caller instead.
                if (auto emitted = shell.emit(event, payload); !emitted)
                    base::log::error(log_target, "emit {}: {}", event, emitted.error().message);
            },
        .secrets = [&secrets] { return std::make_unique<velk_terminal::fleet::KeychainStore>(secrets); }};
    return std::make_shared<commands::fleet_sync::Starter>(commands::fleet_sync::Services{
        .host = std::move(host), .data_root = paths::data_root(), .korvex_db = db::korvex_db_path()});
}

base::Result<void> fleet_area(router::Router& routes, const CommandContext& c) {
    return commands::fleet_sync::register_fleet_sync_commands(routes, c.fleet);
}

network::Network start_peer_network(platform::shell::Shell& shell, const Core& core) {
    if (!network::enabled()) {
        base::log::info(log_target, "network: the peer network is off ({}=off)", network::switch_variable);
        // An empty Network stands for a network that is switched off, so the caller handles one
        // type either way.
        return {};
    }
    auto trusted = commands::fleet::load_trusted_peers([] { return db::open_app_db(); });
    if (!trusted) {
        base::log::warn(log_target, "setup: could not load trusted peers: {}", trusted.error());
        // Replaces the error with an empty value, so the dereference below is valid. The network
        // then starts with no trusted peers instead of not starting.
        trusted.emplace();
    }
    return network::start_network(
        {.signing_key = [] { return identity::get_signing_key(); },
         .node = {.data_folder = paths::data_root() / "peer"},
         .emit = [&shell](std::string_view event,
                          const nlohmann::ordered_json& payload) { return shell.emit(event, payload); }},
        core.peers, std::move(*trusted));
}

base::Result<void> peer_area(router::Router& routes, const CommandContext& c) {
    return commands::fleet::register_fleet_commands(
        routes, {.open_app_db = [] { return db::open_app_db(); }, .peers = c.core.peers, .emit = c.emitter()});
}

}  // namespace velk_terminal::startup
