/*
 * Starts the local services of a session and passes vault nudges on to the interface. The vault
 * routes are built once and served twice, on a socket of their own and as part of the service bus.
 * What starts is kept in the session's running part; what fails is logged, and the rest carries
 * on.
 */
#include "velk_terminal/startup/service_bus_wiring.hpp"

#include <chrono>
#include <optional>
#include <string_view>

#include "base/log.hpp"
#include "velk_terminal/browser_bridge/manifests.hpp"
#include "velk_terminal/core/ollama.hpp"
#include "velk_terminal/service_bus/llm.hpp"
#include "velk_terminal/service_bus/search.hpp"
#include "velk_terminal/service_bus/socket.hpp"
#include "velk_terminal/service_bus/vault.hpp"
#include "velk_terminal/startup/process.hpp"
#include "velk_terminal/startup/session.hpp"

namespace velk_terminal::startup {

namespace {

// Sends nothing while there is no config to tell.
void announce_bus(platform::shell::Shell& shell, const AppState& state) {
    const auto config = service_bus::get_internal_api_config(state);
    if (!config) return;
    for (const std::string_view label : {"main", "layer"}) {
        (void)shell.emit("internal_api_config_updated", config->to_json(), label);
    }
}

}  // namespace

// Ends when recv gives nothing, as on a stop request. Shell and host are held by reference and
// must outlive the thread.
std::jthread start_nudge_thread(platform::shell::Shell& shell, shell::PlatformShellHost& host,
                                base::Receiver<service_bus::Nudge> nudges) {
    return std::jthread([&shell, &host, nudges = std::move(nudges)](std::stop_token stop) mutable {
        std::optional<service_bus::vault::Instant> last;
        for (;;) {
            auto nudge = nudges.recv(stop);
            if (!nudge) return;
            // Handled before the nudge_due test, so changed entries are announced even when a
            // prompt would be held back.
            if (*nudge == service_bus::Nudge::entries_changed) {
                if (auto emitted = shell.emit("vault_entries_changed", nullptr); !emitted) {
                    base::log::warn(log_target, "emit vault_entries_changed: {}", emitted.error().message);
                }
                continue;
            }
            // A nudge that is not due is dropped, not kept for later. This loop does not set last
            // itself; it only hands it to nudge_due.
            if (!service_bus::vault::nudge_due(last, std::chrono::steady_clock::now())) continue;
            const bool unlock = *nudge == service_bus::Nudge::unlock;
            // Unlocking brings the main window forward before the event is raised; a step-up
            // leaves the windows alone.
            if (unlock) host.show_and_focus_window("main");
            const std::string_view event = unlock ? "vault_unlock_requested" : "vault_step_up_requested";
            base::log::info(log_target, "vault: {} raised for a browser request", event);
            if (auto emitted = shell.emit(event, nullptr); !emitted) {
                base::log::warn(log_target, "emit {}: {}", event, emitted.error().message);
            }
        }
    });
}

void start_services(Session& s) {
    const auto vault_routes = service_bus::vault::routes(s.bus_state);
    if (auto socket = service_bus::socket::VaultSocket::serve(vault_routes, service_bus::socket::socket_path())) {
        s.running.socket.emplace(std::move(*socket));
    } else {
        base::log::error(log_target, "{}", socket.error().message);
    }
    browser_bridge::manifests::install_at_start();
    auto& state = *s.core.state;
    const auto& model_server = ollama::server_from_environment();
    // Without a usable model server an empty router takes the place of the llm routes, so search
    // and vault are served all the same.
    const auto routes = service_bus::build_router(
        service_bus::search::routes(s.bus_state), vault_routes,
        model_server ? service_bus::llm::routes({.server = *model_server}) : service_bus::Router{});
    if (auto bus = service_bus::ServiceBus::start(state.token(), routes)) {
        // Stored before announce_bus, which reads the config it sends from this state.
        state.set_service_port(bus->port());
        s.running.bus.emplace(std::move(*bus));
        announce_bus(s.shell, state);
    } else {
        base::log::error(log_target, "{}", bus.error().message);
    }
}

}  // namespace velk_terminal::startup
