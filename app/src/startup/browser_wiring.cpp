/*
 * Connects browsers, the extension, the web archive and web tabs to the router and to the services
 * they need. start_browsers publishes one shared manager in AppState and starts its event loop,
 * and pages it extracts come back through save_extracted_page. The area functions register
 * commands and hand the first failure back to their caller. web_tab_area takes one of two paths,
 * depending on whether the program is being served or runs with its own window.
 */
#include "velk_terminal/startup/browser_wiring.hpp"

#include <expected>
#include <string>

#include "base/log.hpp"
#include "velk_terminal/browser_bridge/commands.hpp"
#include "velk_terminal/commands/browser.hpp"
#include "velk_terminal/commands/velk_chat/outbox.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/commands/web_archive.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_terminal/startup/activity_wiring.hpp"
#include "velk_terminal/startup/command_areas.hpp"
#include "velk_terminal/startup/helper_programs.hpp"
#include "velk_terminal/startup/process.hpp"
#include "velk_terminal/web_tab/keep.hpp"
#include "velk_terminal/web_tab/manager.hpp"
#include "velk_terminal/web_tab/memory.hpp"
#include "velk_terminal/web_tab/served.hpp"

namespace velk_terminal::startup {

namespace {

// Without the reader program the services hold an error, which is returned here before anything is
// saved. What a successful save yields is dropped, since the manager's callback only reports
// success or failure.
base::Result<void> save_extracted_page(const std::string& url, const std::string& title, const std::string& html) {
    const auto& services = web_content_services();
    if (!services) return std::unexpected(services.error());
    if (auto saved = commands::web_content::save_web_content(*services, url, title, html); !saved)
        return std::unexpected(saved.error());
    return {};
}

}  // namespace

// The result is built on the first call and kept for the life of the process, a failure included:
// a reader installed later is noticed only after a restart. Initialisation of a function's static
// is thread-safe, so simultaneous first calls build it once.
const base::Result<commands::web_content::Services>& web_content_services() {
    static const base::Result<commands::web_content::Services> services =
        []() -> base::Result<commands::web_content::Services> {
        const auto reader = reader_program();
        if (!reader)
            return base::fail(base::ErrorKind::unavailable, "the file reader program korvex-reader is not installed");
        return commands::web_content::Services{.open_app_db = [] { return db::open_app_db(); },
                                               .content_dir = paths::data_root() / "web_content",
                                               .read = commands::web_content::reader_processes(*reader)};
    }();
    return services;
}

std::shared_ptr<browser::manager::BrowserManager> start_browsers(AppState& state) {
    base::log::info(log_target, "Initializing BrowserManager...");
    auto browsers = std::make_shared<browser::manager::BrowserManager>(
        browser::manager::ManagerOptions{.save_web_content = save_extracted_page});
    // The manager is published before init and the event loop, so code they reach can already find
    // it in the state.
    state.browsers.set(browsers);
    browsers->init();
    browsers->start_event_loop();
    base::log::info(log_target, "BrowserManager initialized successfully");
    return browsers;
}

base::Result<void> browser_area(router::Router& routes, const CommandContext& c) {
    if (auto installed = commands::browser::register_browser_commands(routes, {.manager = c.core.browsers});
        !installed)
        return installed;
    return commands::web_archive::register_web_archive_commands(routes);
}

base::Result<void> extension_area(router::Router& routes, const CommandContext&) {
    return browser_bridge::extension::register_extension_commands(routes,
                                                                  browser_bridge::extension::desktop_services());
}

base::Result<void> web_tab_area(router::Router& routes, const CommandContext& c) {
    // This is a factory because the memory commands, the tab manager and the keep commands each
    // take their own set of services.
    const auto reading_memory = [chat = c.chat] {
        return web_tab::memory::desktop_services([chat] { return tell_activity_now(chat); });
    };
    if (auto memory = web_tab::memory::register_memory_commands(routes, reading_memory()); !memory) return memory;
    // A served run ends here with the memory and served commands; no tab manager is built and the
    // keep commands are not registered.
    if (c.served) return web_tab::served::register_served_commands(routes);
    namespace manager = web_tab::manager;
    // A passage kept as a thought goes into the outbox like any thrown thought.
    auto thought = [chat = c.chat](const std::string& text,
                                   const std::string& came_from) -> std::expected<void, std::string> {
        auto kept =
            commands::velk_chat::keep_thought({.holder = chat,
                                               .open_app_db = [] { return db::open_app_db(); },
                                               .now_ms = [] { return commands::velk_chat::settings::now_ms(); }},
                                              text, came_from);
        // The callback's error type is a plain string, so only the message of the outbox error is
        // passed on.
        if (!kept) return std::unexpected(std::move(kept.error().message));
        return {};
    };
    // The window is asked for through the host when it is needed. The host is held by reference
    // and must outlive the manager.
    auto tabs = std::make_shared<manager::Manager>(manager::desktop_services(
        c.shell, [&host = c.host] { return host.main_window(); }, c.runtime, c.core.vault, reading_memory(),
        std::move(thought)));
    // The closure copies tabs before the last statement moves it away. In the opposite order it
    // would hold a null pointer.
    if (auto keeping = web_tab::keep::register_keep_commands(
            routes, {.active_view = [tabs] { return tabs->active_view(); }, .store = reading_memory()});
        !keeping)
        return keeping;
    return manager::register_desktop_commands(routes, std::move(tabs));
}

}  // namespace velk_terminal::startup
