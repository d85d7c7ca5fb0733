#pragma once
// Browsing: the companion browsers and the pages they save, the browser
// extension, and the web tabs (in the desktop's window; served mode answers
// for them).

#include <memory>

#include "base/error.hpp"
#include "velk_terminal/core/app_state.hpp"
#include "velk_terminal/browser/manager.hpp"
#include "velk_terminal/commands/web_content.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::startup {

// The companion browsers' manager, set into the state with its event loop running.
std::shared_ptr<browser::manager::BrowserManager> start_browsers(AppState& state);
// Saved pages: the commands and the companion browser's extracted pages share
// one pool of reader processes.
const base::Result<commands::web_content::Services>& web_content_services();

struct CommandContext;
base::Result<void> browser_area(router::Router& routes, const CommandContext& c);
base::Result<void> extension_area(router::Router& routes, const CommandContext& c);
base::Result<void> web_tab_area(router::Router& routes, const CommandContext& c);

}  // namespace velk_terminal::startup
