#pragma once
// The engine's broadcasts turned into interface events: one bridge per
// broadcast, each on its own thread, until its channel closes. A bridge that
// falls behind logs how much it missed and goes on; nothing is kept.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/broadcast.hpp"
#include "base/log.hpp"
#include "korvex/stage.hpp"
#include "korvex/scanner/service.hpp"
#include "platform/shell.hpp"
#include "velk_terminal/core/types_common.hpp"

namespace velk_terminal::bridges {

inline constexpr std::string_view log_target = "velk_terminal::bridges";

// What every stage service (extraction, recognition, enrichment, embedding)
// reports.
using StageUpdate = korvex::stage::Event;

types::common::IndexStageEvent index_stage_event(std::string_view stage, const StageUpdate& update);

// "file_scan_progress", "file_scan_complete" or "file_scan_error".
void forward_scanner_event(platform::shell::Shell& shell, const korvex::scanner::service::ScannerEvent& event);
void forward_stage_update(platform::shell::Shell& shell, std::string_view stage, const StageUpdate& update);

// Receives until the channel closes (or the bridge is dropped); the shell must
// outlive the bridge.
std::jthread start_scanner_bridge(platform::shell::Shell& shell,
                                  base::BroadcastReceiver<korvex::scanner::service::ScannerEvent> events);

// Hands each value to `on_event` until the channel closes; a lag is logged
// and skipped.
template <class Event, class OnEvent>
void pump(base::BroadcastReceiver<Event>& events, std::stop_token stop, std::string_view name, OnEvent&& on_event) {
    for (;;) {
        auto event = events.recv(stop);
        if (event) {
            on_event(*event);
            continue;
        }
        if (const auto* lag = std::get_if<base::Lagged>(&event.error())) {
            base::log::warn(log_target, "{} event receiver lagged by {} messages", name, lag->missed);
            continue;
        }
        if (std::get<base::RecvFailure>(event.error()) == base::RecvFailure::closed) {
            base::log::info(log_target, "{} event channel closed", name);
        }
        return;
    }
}

std::jthread start_stage_forwarder(platform::shell::Shell& shell, base::BroadcastReceiver<StageUpdate> events,
                                   std::string stage);

// Wakes the fleet sync after each pass that ends with a `Finished` event (a
// stage's or the scanner's), when it runs. A lag may have hidden a pass's
// end, so it wakes it then too; ends when the channel closes.
template <class Finished, class Event>
std::jthread start_pass_signal(base::BroadcastReceiver<Event> events, std::function<void()> wake_fleet_sync) {
    return std::jthread([events = std::move(events), wake = std::move(wake_fleet_sync)](std::stop_token stop) mutable {
        for (;;) {
            auto update = events.recv(stop);
            if (update ? std::holds_alternative<Finished>(*update) : base::lagged(update.error())) {
                wake();
            } else if (!update) {
                return;
            }
        }
    });
}

}  // namespace velk_terminal::bridges
