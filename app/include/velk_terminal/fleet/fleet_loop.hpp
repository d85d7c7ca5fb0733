#pragma once
// The "fleet-sync" thread: it owns one opened FleetDriver while this device
// stays in its sync group, publishes this device's catalogue and vault,
// runs passes back to back on the relay's long-poll, tells the interface
// what changed and backs off after a failed pass.
//
// Wake signals reach it through AppState::fleet_signal; any number between
// two passes count as one. A loop ends once its wake channel is gone (a
// later spawn, a reset, the process ending), its relay call stopped at
// once, so two loops never share courier.db. A refusal (403) ends it only
// when the roster shows this device removed; then the device is healed to
// standalone, the wake slot emptied and "fleet_unlinked" emitted. Any other
// failure is logged and retried after the back-off.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "tamsel/state.hpp"
#include "velk_terminal/core/app_state.hpp"
#include "velk_terminal/core/shared_vault.hpp"
#include "velk_terminal/fleet/driver.hpp"

namespace velk_terminal::fleet::fleet_loop {

inline constexpr std::uint64_t long_poll_secs = 25;
inline constexpr std::chrono::seconds back_off{30};

inline constexpr std::string_view fleet_synced = "fleet_synced";
inline constexpr std::string_view vault_synced = "vault_synced";
inline constexpr std::string_view vault_sync_deferred = "vault_sync_deferred";
inline constexpr std::string_view fleet_unlinked = "fleet_unlinked";

// Sends an event to every application webview.
using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
using SecretsFactory = std::function<std::unique_ptr<tamsel::state::SecretStore>()>;

// What the loop and the fleet commands reach of the application.
struct FleetHost {
    std::shared_ptr<AppState> state;
    // The application's vault manager; the loop does not run without it.
    std::shared_ptr<SharedVault> vault;
    Emit emit;
    // The store every opening of courier.db uses.
    SecretsFactory secrets;
    const base::Clock* clock = &base::system_clock();
    // Shared by every copy: see FleetConfig::unlinking.
    std::shared_ptr<std::mutex> unlinking = std::make_shared<std::mutex>();
};

base::Result<tamsel::state::CourierState> open_state(const FleetHost& host, const std::filesystem::path& path);

// The thread of one loop. Dropping it empties the wake slot (when it still
// holds this loop's sender), asks the loop to end and waits for it.
class Running {
public:
    Running(std::shared_ptr<AppState> state, std::weak_ptr<base::Sender<std::monostate>> sender, std::jthread thread)
        : state_(std::move(state)), sender_(std::move(sender)), thread_(std::move(thread)) {}
    Running(Running&&) = default;
    Running& operator=(Running&&) = delete;
    ~Running();

private:
    std::shared_ptr<AppState> state_;
    std::weak_ptr<base::Sender<std::monostate>> sender_;
    std::jthread thread_;
};

// Puts a new wake sender in AppState::fleet_signal (the sender there before
// goes, so a loop started earlier ends) and starts "fleet-sync" with
// `driver`. Fatal ("spawn fleet-sync thread") when the thread cannot start.
[[nodiscard]] Running spawn_fleet_loop(FleetHost host, driver::FleetDriver driver);

}  // namespace velk_terminal::fleet::fleet_loop
