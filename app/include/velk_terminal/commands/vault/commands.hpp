#pragma once
// The web interface's vault commands: state, set-up and locking; step-up,
// auto-lock and biometric unlock; logins; history, import, audit,
// verification, migration and sync. Each runs synchronously in the router's
// dispatch and holds the one vault lock only around its vault work; fleet
// sync is woken after the lock is released.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/secret_store.hpp"
#include "velk_terminal/core/app_state.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/core/shared_vault.hpp"
#include "velk_terminal/core/vault_keychain.hpp"

namespace velk_terminal::commands::vault {

inline constexpr std::string_view poisoned = "vault state mutex poisoned";
inline constexpr std::string_view step_up_required = "step_up_required";
// A biometric enrolment lasts 14 days.
inline constexpr std::int64_t biometric_lifetime_secs = 1'209'600;

struct Services {
    // Keeps the biometric key; outlives the router.
    platform::SecretStore& secrets;
    std::shared_ptr<SharedVault> vault{};
    // The fleet-sync wake and the service bus's port and token.
    std::shared_ptr<AppState> app{};
    // Why the vault file could not be opened at start, if it could not.
    std::optional<std::string> open_error{};
    std::shared_ptr<vault_keychain::PresenceCheck> presence{};
    // Only with a real presence check: a key released without one would be
    // unlock without a password.
    bool biometric_supported = false;
    std::function<std::int64_t()> clock = drusk::vault::unix_now;
};

// Wakes fleet sync after a change to the vault; never waits and never
// fails: before fleet sync starts there is no one to wake.
void nudge_fleet(const AppState* app);

// Installs the 39 vault commands and get_internal_api_config; the vault and
// the presence check are required.
base::Result<void> register_vault_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::vault
