/*
 * Installs the program's commands by running a fixed table of registration functions over one
 * router and one context. They run in table order, and the first failure goes to fatal with the
 * area's own message. A new area needs the same signature and an entry in the table.
 */
#include "velk_terminal/startup/command_areas.hpp"

#include "velk_terminal/startup/ask_wiring.hpp"
#include "velk_terminal/startup/browser_wiring.hpp"
#include "velk_terminal/startup/fleet_wiring.hpp"
#include "velk_terminal/startup/mail_wiring.hpp"
#include "velk_terminal/startup/media_wiring.hpp"
#include "velk_terminal/startup/process.hpp"
#include "velk_terminal/startup/shell_wiring.hpp"
#include "velk_terminal/startup/team_wiring.hpp"
#include "velk_terminal/startup/vault_wiring.hpp"
#include "velk_terminal/startup/velk_chat_wiring.hpp"

namespace velk_terminal::startup {

namespace {

using Registration = base::Result<void> (*)(router::Router&, const CommandContext&);

// Every command area, in the order they are installed.
constexpr Registration command_areas[] = {
    shell_area,   vault_area,  file_search_area, data_source_area, box_area,     dashboard_area, home_area,
    browser_area, crash_area,  photos_area,      extension_area,   chat_area,    team_area,      ask_area,
    peer_area,    models_area, llm_area,         mail_area,        web_tab_area, media_area,     fleet_area};

}  // namespace

// Handlers run after this returns, so whatever an area captures by reference from the context must
// outlive them; dashboard_area, for one, keeps a reference to the engine.
void register_commands(router::Router& routes, const CommandContext& context) {
    for (const Registration area : command_areas) {
        if (auto registered = area(routes, context); !registered) {
            fatal("the application could not be built: " + registered.error().message);
        }
    }
}

}  // namespace velk_terminal::startup
