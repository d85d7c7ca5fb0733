#pragma once
// Between this person's devices: the fleet (catalogues and vaults through the
// relay, resumed at start) and the peer network with its trusted peers.

#include <memory>

#include "base/error.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/secret_store.hpp"
#include "velk_terminal/commands/fleet_sync.hpp"
#include "velk_terminal/core/network.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/startup/engine_wiring.hpp"

namespace velk_terminal::startup {

// The fleet commands and the start-up's resume share it.
std::shared_ptr<commands::fleet_sync::Starter> fleet_starter(const Core& core, platform::shell::Shell& shell,
                                                             platform::SecretStore& secrets);
// The trusted peers first, then the node under this installation's identity.
network::Network start_peer_network(platform::shell::Shell& shell, const Core& core);

struct CommandContext;
base::Result<void> peer_area(router::Router& routes, const CommandContext& c);
base::Result<void> fleet_area(router::Router& routes, const CommandContext& c);

}  // namespace velk_terminal::startup
