/*
 * Carries scanner and stage updates from broadcast receivers to the shell as named events. A start
 * function moves its receiver into a jthread, pump hands the updates to a forward function, and
 * that function builds the payload and emits it. An emit failure is logged and not reported back
 * to pump. The shell is captured by reference, so it must outlive the returned threads.
 */
#include "velk_terminal/startup/bridges.hpp"

namespace velk_terminal::bridges {

namespace service = korvex::scanner::service;

types::common::IndexStageEvent index_stage_event(std::string_view stage, const StageUpdate& update) {
    types::common::IndexStageEvent event;
    event.stage = std::string(stage);
    if (const auto* progress = std::get_if<korvex::stage::Progress>(&update)) {
        event.kind = "progress";
        event.selected = progress->selected;
        event.processed = progress->processed;
        event.errors = progress->errors;
    } else if (const auto* complete = std::get_if<korvex::stage::Complete>(&update)) {
        event.kind = "complete";
        // Complete fills both counts from processed: 40 processed with 2 errors gives selected 40,
        // processed 40, errors 2.
        event.selected = complete->processed;
        event.processed = complete->processed;
        event.errors = complete->errors;
    } else {
        event.kind = "error";
        // std::get throws when another alternative is held, so a new kind of update needs its own
        // branch above.
        event.message = std::get<korvex::stage::Failed>(update).message;
    }
    return event;
}

void forward_scanner_event(platform::shell::Shell& shell, const service::ScannerEvent& event) {
    std::string_view name;
    platform::shell::Json payload;
    if (const auto* progress = std::get_if<service::Progress>(&event)) {
        name = "file_scan_progress";
        payload = types::common::FileScanProgress::from(progress->metrics).to_json();
    } else if (std::holds_alternative<service::Complete>(event)) {
        // The payload stays a default Json here; the event name alone carries the news.
        name = "file_scan_complete";
    } else {
        name = "file_scan_error";
        payload = std::get<service::Error>(event).message;
    }
    if (auto emitted = shell.emit(name, payload); !emitted) {
        base::log::error(log_target, "Failed to emit {}: {}", name, emitted.error().message);
    }
}

void forward_stage_update(platform::shell::Shell& shell, std::string_view stage, const StageUpdate& update) {
    if (auto emitted = shell.emit("index_stage_event", index_stage_event(stage, update).to_json()); !emitted) {
        base::log::error(log_target, "emit index_stage_event ({}): {}", stage, emitted.error().message);
    }
}

std::jthread start_scanner_bridge(platform::shell::Shell& shell,
                                  base::BroadcastReceiver<service::ScannerEvent> events) {
    // Destroying the returned jthread requests stop through the token and then joins, so it waits
    // until pump returns.
    return std::jthread([&shell, events = std::move(events)](std::stop_token stop) mutable {
        pump(events, stop, "scanner", [&](const service::ScannerEvent& event) { forward_scanner_event(shell, event); });
    });
}

std::jthread start_stage_forwarder(platform::shell::Shell& shell, base::BroadcastReceiver<StageUpdate> events,
                                   std::string stage) {
    // The stage name is owned by the closure because the thread outlives this call, and the views
    // passed on point into it.
    return std::jthread([&shell, events = std::move(events), stage = std::move(stage)](std::stop_token stop) mutable {
        pump(events, stop, stage, [&](const StageUpdate& update) { forward_stage_update(shell, stage, update); });
    });
}

}  // namespace velk_terminal::bridges
