#include "velk_terminal/vault_lock_signals.hpp"

#include <string>

#include "base/log.hpp"

namespace velk_terminal::vault_lock_signals {

namespace {
constexpr std::string_view log_target = "velk_terminal::vault_lock_signals";
}

void lock_for(platform::shell::Shell& shell, SharedVault& vault, std::string_view reason) {
    const auto was_unlocked = vault.with([](drusk::manager::VaultManager& manager) {
        const bool unlocked = manager.is_unlocked();
        manager.lock();
        return unlocked;
    });
    // A broken lock, or a vault that was closed already: nothing to tell.
    if (!was_unlocked || !*was_unlocked) return;
    base::log::info(log_target, "[vault] locked: {}", reason);
    (void)shell.emit("vault_locked", platform::shell::Json(std::string(reason)));
}

base::Result<platform::LockSignals> install(platform::shell::Shell& shell, std::shared_ptr<SharedVault> vault,
                                            const platform::SignalBuses& buses) {
    auto watching = platform::LockSignals::watch(
        buses, [&shell, vault = std::move(vault)](std::string_view reason) { lock_for(shell, *vault, reason); });
    if (watching) base::log::info(log_target, "[vault] locking on sleep, screen lock and screensaver");
    return watching;
}

}  // namespace velk_terminal::vault_lock_signals
