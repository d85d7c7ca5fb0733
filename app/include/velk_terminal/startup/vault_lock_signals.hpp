#pragma once
// The vault does not stay open while the machine sleeps or its screen is
// locked: logind's sleep, the session's lock and the screen saver each lock
// it, and the interface is told why with "vault_locked". Nor does it stay
// open past its idle time or lifetime when no page asks: a core timer
// enforces the session's limits as every vault operation does ("idle").

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "platform/lock_signals.hpp"
#include "platform/shell.hpp"
#include "velk_terminal/core/shared_vault.hpp"

namespace velk_terminal::vault_lock_signals {

// Locks the vault for `reason`; only a vault that was open is reported.
void lock_for(platform::shell::Shell& shell, SharedVault& vault, std::string_view reason);

// Watches the three signals until the returned watcher is dropped; the shell
// must outlive it.
base::Result<platform::LockSignals> install(platform::shell::Shell& shell, std::shared_ptr<SharedVault> vault,
                                            const platform::SignalBuses& buses = {});

// Locks a vault whose session is past its limits at `now`, and tells the
// interface; true when it did.
bool lock_if_idle(platform::shell::Shell& shell, SharedVault& vault, std::int64_t now);

// Runs lock_if_idle every `period` until the thread is dropped.
std::jthread keep_locking_when_idle(platform::shell::Shell& shell, std::shared_ptr<SharedVault> vault,
                                    std::chrono::milliseconds period = std::chrono::seconds(30),
                                    std::function<std::int64_t()> clock = drusk::vault::unix_now);

}  // namespace velk_terminal::vault_lock_signals
