#pragma once
// Served mode has no desktop window for web pages to lie over, so no tab
// opens there: the list stays empty, placing, showing and hiding do nothing,
// and every command that would open, read or drive a page says why. No page
// can be filled and no login is ever caught. The reading memory's commands
// that need no page are the same as on the desktop (web_tab/memory.hpp).

#include <string_view>

#include "base/error.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::web_tab::served {

inline constexpr std::string_view desktop_only = "Web pages open only in the desktop window.";

base::Result<void> register_served_commands(router::Router& router);

}  // namespace velk_terminal::web_tab::served
