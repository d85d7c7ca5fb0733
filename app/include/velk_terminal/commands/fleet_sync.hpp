#pragma once
// The sync group's eight commands: fleet_start, fleet_start_fresh,
// fleet_create_offer, fleet_join, fleet_home_server, fleet_devices,
// fleet_unlink and fleet_reset. Each works on a blocking thread with a
// courier state of its own, opened per call; only the fleet-sync thread
// outlives a call.
//
// A relay address is used only when it is https, or plain http to this
// machine's loopback: from VELK_SYNC_SERVER, the stored home server, or an
// offer. Offers and recovery phrases are never logged.
//
// A new group's identity is stored only once this device registered and its
// escrow is on the relay, and the phrase is answered whenever the escrow was
// published. An unlink changes the roster and the file rows first; what the
// relay could not be told waits in courier.db for the fleet-sync thread, and
// a new key epoch is kept only once its rotation is published. A reset ends
// the running loop before it deletes anything.
//
// A device that holds a profile identity starts sync again at start-up, as
// fleet_start would; a standalone one starts nothing and logs nothing.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "tamsel/state.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/fleet/driver.hpp"
#include "velk_terminal/fleet/fleet_loop.hpp"

namespace velk_terminal::commands::fleet_sync {

inline constexpr std::string_view log_target = "velk_terminal::commands::fleet_sync";
inline constexpr std::string_view default_server = "http://127.0.0.1:7900";
inline constexpr std::int64_t offer_lifetime = 300;

inline constexpr std::string_view already_member = "this device already belongs to a portfolio";
inline constexpr std::string_view invite_needs_group = "start fresh or join before inviting devices";
inline constexpr std::string_view offer_missing = "offer not found or expired";
inline constexpr std::string_view not_member = "not part of a portfolio";
inline constexpr std::string_view no_roster = "no roster yet — sync once first";
inline constexpr std::string_view unlink_self =
    "refusing to unlink THIS device from itself — do it from another device";

struct Services {
    velk_terminal::fleet::fleet_loop::FleetHost host;
    std::filesystem::path data_root;
    std::filesystem::path korvex_db;
};

std::filesystem::path state_db_path(const Services& services);
// VELK_SYNC_SERVER (trimmed, blanks ignored), else the stored home server,
// else the loopback default; refused unless https or loopback http.
base::Result<std::string> resolve_server(tamsel::state::CourierState& state);
velk_terminal::fleet::driver::FleetConfig cfg(const Services& services, std::string server);
std::uint64_t now();
// Logs "fleet: <text>" at error level and answers the text.
std::string err(std::string text);

// Starts the one fleet-sync thread, whether a command or start-up asks.
class Starter {
public:
    explicit Starter(Services services) : services_(std::move(services)) {}

    // True when the thread runs (already or now), false on a standalone device.
    base::Result<bool> start();
    // Ends the running loop and empties the wake slot.
    void stop();
    const Services& services() const { return services_; }

private:
    Services services_;
    // Spans the check and the spawn, so one thread starts.
    std::mutex lock_;
    std::optional<velk_terminal::fleet::fleet_loop::Running> running_;
};

// Start-up's fleet_start, on a thread of its own: when courier.db holds a
// profile identity, sync starts; a failure is logged and tried again after
// the loop's back-off until it starts, the device is found standalone, or
// the thread is dropped.
[[nodiscard]] std::jthread resume_at_start(std::shared_ptr<Starter> starter);

base::Result<void> register_fleet_sync_commands(router::Router& router, std::shared_ptr<Starter> starter);

}  // namespace velk_terminal::commands::fleet_sync
