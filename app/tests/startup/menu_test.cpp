/*
 * Follows the native menu from its texts to its clicks. Translations are read from a JSON document
 * into section.key entries, build_menu lays out four submenus with them, and handle_menu_event
 * turns the id of a chosen item into an interface event or a hook. A key without a text comes back
 * as itself, so a missing translation shows as its key and not as an empty label. The ids in the
 * built items are the ones the handler matches, so both must change together.
 */
#include "velk_terminal/startup/menu.hpp"

#include <gtest/gtest.h>

#include "platform/shell_fake.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace menu = velk_terminal::menu;
using platform::shell::MenuItem;
using platform::shell::MenuRole;

TEST(MenuTranslations, KeysComeFromTextMembersOfSections) {
    const auto texts = velk_testing::ok(menu::MenuTranslations::from_json(R"({
        "menu": {
            "view": {"title": "显示", "newTab": "新标签页", "count": 3, "nested": {"deep": "x"}},
            "app": "not a section",
            "browser": {"title": "first", "title": "second"}
        },
        "other": {"title": "ignored"}
    })"));
    // Only strings directly inside a section object count. The number, the nested object and the
    // section that is itself a string leave their keys untranslated, as does everything outside
    // "menu". Of two equal keys the later wins, hence "second".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"view.title", "显示"},
        {"view.newTab", "新标签页"},
        {"view.count", "view.count"},
        {"view.nested", "view.nested"},
        {"view.nested.deep", "view.nested.deep"},
        {"app.title", "app.title"},
        {"browser.title", "second"},
        {"other.title", "other.title"},
    };
    for (const auto& [key, text] : cases) EXPECT_EQ(texts.get(key), text) << key;
}

TEST(MenuTranslations, DocumentsWithoutMenuAreEmptyAndBrokenJsonFails) {
    // JSON that parses but has no menu object is a valid, empty set of texts; only text that does
    // not parse is an error.
    for (const char* text : {R"({"title": "x"})", R"({"menu": 3})", "[1, 2]", "null"}) {
        EXPECT_EQ(velk_testing::ok(menu::MenuTranslations::from_json(text)).get("app.title"), "app.title") << text;
    }
    EXPECT_FALSE(menu::MenuTranslations::from_json("{\"menu\": "));
}

TEST(Menu, BuiltInTextsLeaveInterfaceOnlyKeysShowing) {
    const auto built = menu::build_menu(velk_testing::ok(menu::MenuTranslations::from_json(menu::builtin_menu_texts)));
    ASSERT_EQ(built.submenus.size(), 4u);
    EXPECT_EQ(built.submenus[0].title, "Velk Terminal");
    EXPECT_EQ(built.submenus[1].title, "Edit");
    EXPECT_EQ(built.submenus[2].title, "view.title");
    EXPECT_EQ(built.submenus[3].title, "Velk Browser");

    // The columns are role, id, text and shortcut. Quit has no id, as its role alone says what it
    // does.
    const std::vector<MenuItem> app_items{
        {MenuRole::item, "about", "About Velk Terminal", ""},
        {MenuRole::separator, "", "", ""},
        {MenuRole::item, "preferences", "Preferences...", "CmdOrCtrl+,"},
        {MenuRole::separator, "", "", ""},
        {MenuRole::quit, "", "Quit Velk Terminal", ""},
    };
    EXPECT_EQ(built.submenus[0].items, app_items);
    const std::vector<MenuItem> view_items{
        {MenuRole::item, "new_velk_tab", "view.newTab", "CmdOrCtrl+T"},
        {MenuRole::item, "open_box", "view.openBox", "CmdOrCtrl+L"},
        {MenuRole::separator, "", "", ""},
        {MenuRole::item, "sidebar", "view.sidebar", "CmdOrCtrl+Shift+L"},
    };
    EXPECT_EQ(built.submenus[2].items, view_items);
    // Texts are looked up item by item: quit_browser shows its key although its neighbours in the
    // same submenu have texts.
    const std::vector<MenuItem> browser_items{
        {MenuRole::item, "open_browser", "Open Velk Browser", "CmdOrCtrl+B"},
        {MenuRole::item, "new_tab", "New Tab", ""},
        {MenuRole::separator, "", "", ""},
        {MenuRole::item, "quit_browser", "browser.quitBrowser", "CmdOrCtrl+Shift+Q"},
    };
    EXPECT_EQ(built.submenus[3].items, browser_items);
}

TEST(Menu, InterfaceItemsEmitAndBrowserItemsRunHooks) {
    platform::shell::FakeShell shell;
    std::vector<std::string> hooks_run;
    const menu::MenuHooks hooks{
        .open_browser = [&] { hooks_run.push_back("open"); },
        .new_tab = [&] { hooks_run.push_back("tab"); },
        .quit_browsers = [&] { hooks_run.push_back("quit"); },
    };
    // The event name cannot be derived from the id: new_velk_tab emits "menu:new-tab", while the
    // id new_tab runs a browser hook and emits nothing.
    const std::vector<std::pair<std::string, std::string>> emitting{
        {"about", "menu:about"},       {"preferences", "menu:preferences"}, {"new_velk_tab", "menu:new-tab"},
        {"open_box", "menu:box"},      {"sidebar", "menu:sidebar"},
    };
    for (const auto& [id, event] : emitting) {
        menu::handle_menu_event(shell, id, hooks);
        // Stops the test here, since back() on an empty list is undefined.
        ASSERT_FALSE(shell.emitted().empty());
        EXPECT_EQ(shell.emitted().back().event, event);
        EXPECT_EQ(shell.emitted().back().payload, nullptr);
        EXPECT_FALSE(shell.emitted().back().label) << "to every application webview";
    }
    // The last two ids match nothing and must neither emit nor run a hook, so five calls leave
    // three hook entries, in the order of this list.
    for (const char* id : {"new_tab", "open_browser", "quit_browser", "unknown", ""}) menu::handle_menu_event(shell, id, hooks);
    EXPECT_EQ(shell.emitted().size(), emitting.size()) << "browser items do not tell the interface";
    EXPECT_EQ(hooks_run, (std::vector<std::string>{"tab", "open", "quit"}));
}

TEST(Menu, BrowserLanguageFromMenuLanguage) {
    // zh and en gain a region; the other codes pass through unchanged.
    const std::vector<std::pair<std::string, std::string>> cases{{"zh", "zh-CN"}, {"en", "en-US"}, {"ja", "ja"}, {"fr", "fr"}};
    for (const auto& [menu_language, browser] : cases) EXPECT_EQ(menu::browser_language(menu_language), browser);
}

}  // namespace
