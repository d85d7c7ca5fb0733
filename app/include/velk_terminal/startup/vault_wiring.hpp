#pragma once
// The vault: its database, its commands, and its locking on the session's
// lock signals and on idleness.

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/core/shared_vault.hpp"

namespace velk_terminal::startup {

// The vault of the data folder; one that cannot be opened is replaced by an
// empty one in memory and its error kept for the commands to tell.
std::shared_ptr<SharedVault> open_vault(std::optional<std::string>& open_error);

struct CommandContext;
base::Result<void> vault_area(router::Router& routes, const CommandContext& c);

struct Session;
void watch_lock_signals(Session& s);

}  // namespace velk_terminal::startup
