#include "velk_terminal/startup/vault_wiring.hpp"

#include <fmt/core.h>

#include "base/log.hpp"
#include "korvex/db/device.hpp"
#include "velk_terminal/commands/vault/commands.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_terminal/startup/command_areas.hpp"
#include "velk_terminal/startup/process.hpp"
#include "velk_terminal/startup/session.hpp"
#include "velk_terminal/core/vault_keychain.hpp"
#include "velk_terminal/startup/vault_lock_signals.hpp"

namespace velk_terminal::startup {

std::shared_ptr<SharedVault> open_vault(std::optional<std::string>& open_error) {
    const auto path = paths::vault_db();
    auto opened = drusk::manager::VaultManager::open_as(path, korvex::db::device::current_device_id());
    if (opened) return std::make_shared<SharedVault>(std::move(*opened));
    open_error = fmt::format("the vault at {} could not be opened: {}", path.string(), opened.error().text());
    base::log::error(log_target, "[vault] {}", *open_error);
    auto in_memory = drusk::manager::VaultManager::open_in_memory();
    if (!in_memory) fatal("an in-memory vault cannot fail to open");
    return std::make_shared<SharedVault>(std::move(*in_memory));
}

base::Result<void> vault_area(router::Router& routes, const CommandContext& c) {
    return commands::vault::register_vault_commands(routes, {.secrets = c.secrets,
                                                             .vault = c.core.vault,
                                                             .app = c.core.state,
                                                             .open_error = c.core.vault_error,
                                                             .presence = vault_keychain::system_presence_check()});
}

void watch_lock_signals(Session& s) {
    s.running.idle_lock = vault_lock_signals::keep_locking_when_idle(s.shell, s.core.vault);
    if (auto signals = vault_lock_signals::install(s.shell, s.core.vault)) {
        s.running.lock_signals.emplace(std::move(*signals));
    } else {
        base::log::warn(log_target, "[vault] lock signals not watched: {}", signals.error().message);
    }
}

}  // namespace velk_terminal::startup
