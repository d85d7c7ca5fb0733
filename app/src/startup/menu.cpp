/*
 * Builds the application menu from translated texts and acts on the ids of chosen items. An id
 * either becomes an event for the interface or runs one of the MenuHooks, which work on the
 * browser manager as tasks in the pool. The ids are plain strings shared by build_menu,
 * interface_events and handle_menu_event, so renaming one means changing it in each place that
 * uses it.
 */
#include "velk_terminal/startup/menu.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "velk_terminal/browser/manager.hpp"

namespace velk_terminal::menu {
namespace {

using platform::shell::MenuItem;
using platform::shell::MenuRole;

constexpr std::string_view log_target = "velk_terminal::menu";

MenuItem item(std::string id, const MenuTranslations& texts, std::string_view key, std::string accelerator = {}) {
    return {MenuRole::item, std::move(id), texts.get(key), std::move(accelerator)};
}

// Leaves id and accelerator empty, so a role item has no id for handle_menu_event to match.
MenuItem role(MenuRole kind, std::string text = {}) { return {kind, {}, std::move(text), {}}; }

struct InterfaceEvent {
    std::string_view item_id;
    std::string_view event;
};

// Items that only tell the interface something. "new_velk_tab" belongs here, while the similar
// "new_tab" opens a browser through a hook.
constexpr std::array<InterfaceEvent, 5> interface_events{{
    {"about", "menu:about"},
    {"preferences", "menu:preferences"},
    {"new_velk_tab", "menu:new-tab"},
    {"open_box", "menu:box"},
    {"sidebar", "menu:sidebar"},
}};

// Calling an empty std::function throws, so a hook that was not set is skipped.
void run(const std::function<void()>& hook) {
    if (hook) hook();
}

}  // namespace

const std::string_view builtin_menu_texts = R"({
  "menu": {
    "app": {
      "title": "Velk Terminal",
      "about": "About Velk Terminal",
      "preferences": "Preferences...",
      "quit": "Quit Velk Terminal"
    },
    "browser": {
      "title": "Velk Browser",
      "openBrowser": "Open Velk Browser",
      "newTab": "New Tab"
    }
  }
})";

// Flattens two levels into dotted keys: {"menu":{"app":{"quit":"Q"}}} gives "app.quit" with the
// text "Q". Only text that is not JSON is an error; sections that are not objects and values that
// are not strings are skipped.
base::Result<MenuTranslations> MenuTranslations::from_json(std::string_view json_text) {
    const auto parsed = base::parse_json(json_text);
    if (!parsed) return base::fail(base::ErrorKind::invalid_input, "not valid JSON");
    const auto& json = *parsed;
    MenuTranslations translations;
    const auto menu = json.is_object() ? json.find("menu") : json.end();
    // Valid JSON without a "menu" object gives an empty set, for which get() returns the keys
    // themselves.
    if (menu == json.end() || !menu->is_object()) return translations;
    for (const auto& [section, members] : menu->items()) {
        if (!members.is_object()) continue;
        for (const auto& [name, text] : members.items()) {
            // Names may contain dots, so "a.b" with "c" and "a" with "b.c" meet in the same key;
            // the one visited later wins.
            if (text.is_string()) translations.texts_.insert_or_assign(section + "." + name, text.get<std::string>());
        }
    }
    return translations;
}

// A missing text shows up in the menu as its key, for instance "app.about", rather than as an
// empty label.
std::string MenuTranslations::get(std::string_view key) const {
    const auto found = texts_.find(key);
    return found == texts_.end() ? std::string(key) : found->second;
}

platform::shell::Menu build_menu(const MenuTranslations& texts) {
    const MenuItem separator = role(MenuRole::separator);
    return {{
        {texts.get("app.title"),
         {item("about", texts, "app.about"), separator, item("preferences", texts, "app.preferences", "CmdOrCtrl+,"),
          separator, role(MenuRole::quit, texts.get("app.quit"))}},
        {"Edit",
         {role(MenuRole::undo), role(MenuRole::redo), separator, role(MenuRole::cut), role(MenuRole::copy),
          role(MenuRole::paste), role(MenuRole::select_all)}},
        {texts.get("view.title"),
         {item("new_velk_tab", texts, "view.newTab", "CmdOrCtrl+T"), item("open_box", texts, "view.openBox", "CmdOrCtrl+L"),
          separator, item("sidebar", texts, "view.sidebar", "CmdOrCtrl+Shift+L")}},
        {texts.get("browser.title"),
         {item("open_browser", texts, "browser.openBrowser", "CmdOrCtrl+B"), item("new_tab", texts, "browser.newTab"),
          separator, item("quit_browser", texts, "browser.quitBrowser", "CmdOrCtrl+Shift+Q")}},
    }};
}

// Tries the event table first, then the hooks. An id found in neither is only logged.
void handle_menu_event(platform::shell::Shell& shell, const std::string& item_id, const MenuHooks& hooks) {
    base::log::info(log_target, "Menu event received: {:?}", item_id);
    for (const auto& [id, event] : interface_events) {
        if (id == item_id) {
            (void)shell.emit(event, nullptr);
            return;
        }
    }
    if (item_id == "new_tab") {
        base::log::info(log_target, "Menu: New Tab");
        run(hooks.new_tab);
    } else if (item_id == "open_browser") {
        base::log::info(log_target, "Menu: Open Browser");
        run(hooks.open_browser);
    } else if (item_id == "quit_browser") {
        base::log::info(log_target, "Menu: Quit Browser");
        run(hooks.quit_browsers);
    }
}

// Adds a region to the two bare codes and passes the rest through: "en" becomes "en-US", while
// "de" and "en-GB" stay as they are.
std::string browser_language(std::string_view menu_language) {
    if (menu_language == "zh") return "zh-CN";
    if (menu_language == "en") return "en-US";
    return std::string(menu_language);
}

namespace {

using browser::manager::BrowserManager;

// Runs `act` on the manager as a task; nothing when there is none.
std::function<void()> with_browsers(base::TaskPool& tasks, std::shared_ptr<AppState> state,
                                    std::function<void(AppState&, BrowserManager&)> act) {
    // The task copies state and act instead of moving them, because the same menu item can be
    // chosen again. The pool is held by reference and must outlive the hooks.
    return [&tasks, state = std::move(state), act = std::move(act)] {
        tasks.spawn([state, act] {
            // Looked up when the task runs, so a manager that appears after the hooks were built
            // is still found.
            if (const auto browsers = state->browsers.get()) act(*state, *browsers);
        });
    };
}

}  // namespace

// The hooks return nothing to the menu, so their success or failure goes to the log. The menu
// language is read at each click and follows a later change.
MenuHooks browser_hooks(base::TaskPool& tasks, std::shared_ptr<AppState> state) {
    MenuHooks hooks;
    hooks.open_browser = with_browsers(tasks, state, [](AppState& app, BrowserManager& browsers) {
        const std::string language = app.menu_language();
        const std::string chosen = browser_language(language);
        base::log::info(log_target, "Opening browser with language: {} -> {}", language, chosen);
        if (auto opened = browsers.create_browser(browser::types::extracting_browser(std::nullopt, false, chosen))) {
            base::log::info(log_target, "Opened browser from menu: {}", *opened);
        } else {
            base::log::error(log_target, "Failed to open browser from menu: {}", opened.error().text());
        }
    });
    hooks.new_tab = with_browsers(tasks, state, [](AppState&, BrowserManager& browsers) {
        if (auto opened = browsers.create_browser(browser::types::extracting_browser("chrome://new-tab-page/", false, std::nullopt))) {
            base::log::info(log_target, "Created new tab from menu: {}", *opened);
        } else {
            base::log::error(log_target, "Failed to create new tab from menu: {}", opened.error().text());
        }
    });
    hooks.quit_browsers = with_browsers(tasks, std::move(state), [](AppState&, BrowserManager& browsers) {
        if (auto closed = browsers.close_all()) {
            base::log::info(log_target, "All browsers closed from menu");
        } else {
            base::log::error(log_target, "Failed to close browsers from menu: {}", closed.error().text());
        }
    });
    return hooks;
}

}  // namespace velk_terminal::menu
