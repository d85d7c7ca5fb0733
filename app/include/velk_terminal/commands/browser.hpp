#pragma once
// The interface's ten companion-browser commands: thin wrappers around the
// one BrowserManager. They only send; what the browser reports back arrives
// later as events.

#include <memory>
#include <string>

#include "base/error.hpp"
#include "velk_terminal/browser/manager.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::browser {

// The page that "new_tab" opens when it is given none.
inline constexpr std::string_view new_tab_page = "chrome://new-tab-page/";

// "en" -> "en-US", "zh" -> "zh-CN"; every other tag unchanged.
std::string map_browser_language(std::string lang);

struct Services {
    std::shared_ptr<velk_terminal::browser::manager::BrowserManager> manager{};
};

// Installs new_tab, open_browser, browser_navigate, browser_execute_js,
// browser_extract_content, browser_screenshot, get_browser_info,
// list_browsers, close_browser and close_all_browsers.
// The manager is required.
base::Result<void> register_browser_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::browser
