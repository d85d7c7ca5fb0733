#include "velk_terminal/startup/vault_lock_signals.hpp"

#include <string>

#include "base/clock.hpp"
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

bool lock_if_idle(platform::shell::Shell& shell, SharedVault& vault, std::int64_t now) {
    const auto locked = vault.with([now](drusk::manager::VaultManager& manager) {
        return manager.enforce_auto_lock(now);
    });
    if (!locked || !*locked) return false;
    base::log::info(log_target, "[vault] locked: idle");
    (void)shell.emit("vault_locked", platform::shell::Json("idle"));
    return true;
}

std::jthread keep_locking_when_idle(platform::shell::Shell& shell, std::shared_ptr<SharedVault> vault,
                                    std::chrono::milliseconds period, std::function<std::int64_t()> clock) {
    return std::jthread([&shell, vault = std::move(vault), period, clock = std::move(clock)](std::stop_token stop) {
        while (base::system_clock().sleep_for(period, stop)) lock_if_idle(shell, *vault, clock());
    });
}

}  // namespace velk_terminal::vault_lock_signals
