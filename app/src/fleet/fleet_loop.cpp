#include "velk_terminal/fleet/fleet_loop.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <variant>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

namespace velk_terminal::fleet::fleet_loop {
namespace {

constexpr std::string_view log_target = "fleet";

using Wakes = base::Receiver<std::monostate>;
using OwnSender = std::weak_ptr<base::Sender<std::monostate>>;

// Empties the wake slot while it holds `own`: a later loop's sender stays.
void release_slot(AppState& state, const OwnSender& own) {
    const auto sender = own.lock();
    if (sender && state.fleet_signal.get() == sender) state.fleet_signal.set(nullptr);
}

// The catalogue, then the vault; failures are only logged, the publish mark
// makes the next try cheap.
void publish(driver::FleetDriver& fleet, SharedVault& vault, std::string_view when) {
    if (auto published = fleet.publish_own_partition(); !published)
        base::log::warn(log_target, "[fleet] {}publish failed: {}", when, published.error().message);
    if (auto published = fleet.publish_vault(vault); !published)
        base::log::warn(log_target, "[fleet] {}vault publish failed: {}", when, published.error().message);
}

void emit_count(const FleetHost& host, std::string_view event, std::uint64_t count) {
    if (count > 0) host.emit(event, nlohmann::ordered_json(count));
}

class Loop {
public:
    Loop(FleetHost host, driver::FleetDriver fleet, Wakes wakes, OwnSender own_sender)
        : host_(std::move(host)),
          fleet_(std::move(fleet)),
          wakes_(std::move(wakes)),
          own_sender_(std::move(own_sender)) {}

    void run(std::stop_token stop) {
        std::stop_callback follow(stop, [this] { ending_.request_stop(); });
        fleet_.stop_on(ending_.get_token());
        // The wake channel is watched for its whole life, so its end stops
        // even a pass waiting on the relay.
        std::jthread watcher([this](std::stop_token watching) {
            base::name_this_thread("fleet-wake");
            watch(std::move(watching));
        });
        if (!host_.vault) {
            base::log::error(log_target, "[fleet] no vault manager: fleet sync does not run");
            release_slot();
            return;
        }
        publish(fleet_, *host_.vault, "initial ");
        while (!ending_.stop_requested()) {
            if (!pass()) return;
        }
    }

private:
    void watch(std::stop_token watching) {
        for (;;) {
            auto signal = wakes_.recv(watching);
            if (signal) {
                woken_ = true;
                continue;
            }
            if (signal.error() == base::RecvFailure::closed) ending_.request_stop();
            return;
        }
    }

    // False once the loop has ended for good.
    bool pass() {
        const bool woken = woken_.exchange(false);
        if (woken || rotated_) publish(fleet_, *host_.vault, "");
        const std::uint64_t wait = woken && waiting_ ? 0 : long_poll_secs;
        auto report = fleet_.sync_once(event_, wait, host_.vault.get());
        if (ending_.stop_requested()) return false;
        if (!report) {
            if (report.error().code == 403 && refusal_confirmed()) {
                end_unlinked();
                return false;
            }
            base::log::warn(log_target, "[fleet] sync round failed: {}", report.error().message);
            rotated_ = false;
            host_.clock->sleep_for(back_off, ending_.get_token());
            return true;
        }
        event_ = report->event;
        emit_count(host_, fleet_synced, report->applied);
        emit_count(host_, vault_synced, report->vaults_merged);
        if (report->vaults_deferred > 0 && !waiting_) {
            base::log::info(log_target, "[fleet] {} vault snapshot(s) waiting: unlock the vault to merge them",
                            report->vaults_deferred);
            host_.emit(vault_sync_deferred, nlohmann::ordered_json(report->vaults_deferred));
        }
        waiting_ = report->vaults_deferred > 0;
        rotated_ = report->key_rotated;
        return true;
    }

    // A 403 alone may be a clock or a relay fault; only the signed roster
    // says this device was removed.
    bool refusal_confirmed() {
        auto removed = fleet_.removal_confirmed();
        if (removed && *removed) return true;
        base::log::warn(log_target, "[fleet] the relay refused this device, but the roster does not show it removed");
        return false;
    }

    void end_unlinked() {
        if (same_profile_stored()) {
            if (auto healed = fleet_.self_heal(); !healed)
                base::log::warn(log_target, "[fleet] self-heal failed: {}", healed.error().message);
        }
        release_slot();
        host_.emit(fleet_unlinked, nullptr);
    }

    // The device may have joined another group meanwhile: that one is left alone.
    bool same_profile_stored() const {
        auto state = open_state(host_, fleet_.config().state_path);
        if (!state) return false;
        auto identity = state->load_profile_identity();
        return identity && *identity && (*identity)->profile_id() == fleet_.profile_id();
    }

    // Empties the wake slot while it holds this loop's sender.
    void release_slot() { fleet_loop::release_slot(*host_.state, own_sender_); }

    FleetHost host_;
    driver::FleetDriver fleet_;
    Wakes wakes_;
    OwnSender own_sender_;
    std::stop_source ending_;
    std::atomic<bool> woken_ = false;
    std::uint64_t event_ = 0;
    bool rotated_ = false;
    bool waiting_ = false;
};

[[noreturn]] void cannot_spawn() {
    std::fputs("spawn fleet-sync thread\n", stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

base::Result<tamsel::state::CourierState> open_state(const FleetHost& host, const std::filesystem::path& path) {
    return tamsel::state::CourierState::open_with_secrets(path, host.secrets());
}

Running::~Running() {
    if (state_) release_slot(*state_, sender_);
}

Running spawn_fleet_loop(FleetHost host, driver::FleetDriver driver) {
    auto [sender, wakes] = base::unbounded_channel<std::monostate>();
    auto shared_sender = std::make_shared<base::Sender<std::monostate>>(std::move(sender));
    auto state = host.state;
    const OwnSender own = shared_sender;
    auto loop = std::make_shared<Loop>(std::move(host), std::move(driver), std::move(wakes), own);
    state->fleet_signal.set(std::move(shared_sender));
    try {
        return Running(state, own, std::jthread([loop = std::move(loop)](std::stop_token stop) {
                           base::name_this_thread("fleet-sync");
                           loop->run(std::move(stop));
                       }));
    } catch (const std::system_error&) {
        cannot_spawn();
    }
}

}  // namespace velk_terminal::fleet::fleet_loop
