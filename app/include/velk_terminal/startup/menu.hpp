#pragma once
// The application menu: its fixed tree of items and accelerators, the texts it
// shows in the interface's language, and what choosing an item does.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "velk_terminal/core/app_state.hpp"
#include "platform/shell.hpp"

namespace velk_terminal::menu {

// The built-in English texts, used until the interface sends its dictionary.
extern const std::string_view builtin_menu_texts;

class MenuTranslations {
public:
    // Reads the "menu" member of a JSON document: every text member of every
    // object section, keyed "section.member". Without a "menu" object the map is
    // empty; only a JSON syntax error fails.
    static base::Result<MenuTranslations> from_json(std::string_view json_text);

    // The text for the key, or the key itself when there is none.
    std::string get(std::string_view key) const;

private:
    std::map<std::string, std::string, std::less<>> texts_;
};

platform::shell::Menu build_menu(const MenuTranslations& translations);

// What the application does beyond telling the interface.
struct MenuHooks {
    std::function<void()> open_browser;
    std::function<void()> new_tab;
    std::function<void()> quit_browsers;
};

// The shell's menu callback: interface items become "menu:" events to every
// application webview; the browser items run the hooks.
void handle_menu_event(platform::shell::Shell& shell, const std::string& item_id, const MenuHooks& hooks);

// The companion browser's language for the menu language: "zh" -> "zh-CN",
// "en" -> "en-US", others unchanged.
std::string browser_language(std::string_view menu_language);

// The companion-browser items: open a browser in the menu's language, open a
// new tab, close every browser. Each runs as a task on `tasks`, never on the
// GUI thread (starting or stopping a browser takes seconds).
MenuHooks browser_hooks(base::TaskPool& tasks, std::shared_ptr<AppState> state);

}  // namespace velk_terminal::menu
