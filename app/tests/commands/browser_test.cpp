#include "velk_terminal/commands/browser.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser_support.hpp"
#include "command_harness.hpp"
#include "velk_testing/support.hpp"

namespace {

using velk_terminal::browser::manager::BrowserManager;
using velk_terminal::browser::manager::ManagerOptions;
using velk_terminal::commands::browser::map_browser_language;
using velk_terminal::commands::browser::register_browser_commands;
using velk_testing::CommandHarness;
using velk_testing::ok;
using velk_testing::browser::patience;
using json = nlohmann::json;

// The interface's commands over a manager of the stand-in browser; the
// pages it extracts are kept so a test can read what the browser was given.
struct BrowserCommandsTest : ::testing::Test {
    std::pair<base::Sender<std::string>, base::Receiver<std::string>> pages = base::unbounded_channel<std::string>();
    std::shared_ptr<BrowserManager> manager = std::make_shared<BrowserManager>(ManagerOptions{
        .save_web_content = [sender = pages.first](const std::string&, const std::string&,
                                                   const std::string& html) mutable -> base::Result<void> {
            return sender.send(html);
        },
        .locate = velk_testing::browser::stand_in});
    CommandHarness h;

    void SetUp() override {
        ok(register_browser_commands(h.router, {.manager = manager}));
        manager->start_event_loop();
    }

    // The arguments the running browser was started with, read back from a
    // page it extracted.
    json browser_arguments(const std::string& id) {
        EXPECT_EQ(h.value("browser_extract_content", {{"browserId", id}}), nullptr);
        const auto html = pages.second.recv_until(base::system_clock(), base::system_clock().now() + patience);
        if (!html) return json();
        const auto start = html->find("<!-- ") + 5;
        return json::parse(html->substr(start, html->rfind(" -->") - start));
    }
};

TEST_F(BrowserCommandsTest, OpenedBrowsersAreDescribedWithTheManagersSettings) {
    const auto tab = h.value("new_tab");
    ASSERT_TRUE(tab.is_string());
    EXPECT_EQ(tab.get<std::string>().size(), 36u);
    const auto plain = h.value("open_browser", {{"headless", true}});

    const auto info = h.value("get_browser_info", {{"browserId", tab}});
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "pid", "status", "config", "current_url", "started_at"}));
    EXPECT_EQ(info["current_url"], "chrome://new-tab-page/");
    EXPECT_EQ(info["status"], "Running");
    EXPECT_TRUE(info["started_at"].is_number_integer());
    EXPECT_EQ(info["config"].dump(),
              R"({"url":null,"headless":true,"width":1280,"height":800,"devtools":false,"user_agent":null,)"
              R"("proxy":null,"auto_extract":true,"lang":null})");
    EXPECT_EQ(h.value("get_browser_info", {{"browserId", plain}})["current_url"], nullptr);

    const auto listed = h.value("list_browsers");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["pid"], listed[1]["pid"]);
    // The first browser's settings started the process: not headless, the new-tab page.
    const auto args = browser_arguments(tab);
    EXPECT_EQ(std::find(args.begin(), args.end(), "--headless"), args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), "chrome://new-tab-page/"), args.end());
}

TEST_F(BrowserCommandsTest, OpenBrowserPassesTheMappedLanguage) {
    const auto id = h.value("open_browser", {{"lang", "en"}, {"url", "https://example.com/"}});
    const auto args = browser_arguments(id);
    const auto lang = std::find(args.begin(), args.end(), "--lang");
    ASSERT_NE(lang, args.end());
    EXPECT_EQ(*(lang + 1), "en-US");

    const std::vector<std::pair<std::string, std::string>> mapping = {{"en", "en-US"}, {"zh", "zh-CN"},    {"ja", "ja"},
                                                                      {"fr", "fr"},    {"en-GB", "en-GB"}, {"", ""}};
    for (const auto& [given, mapped] : mapping) EXPECT_EQ(map_browser_language(given), mapped);
}

TEST_F(BrowserCommandsTest, SendsToKnownBrowsersAndNamesTheUnknownOnes) {
    const auto id = h.value("new_tab", {{"url", "https://example.com/"}});
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"browser_navigate", {{"browserId", id}, {"url", "https://example.com/next"}}},
             {"browser_execute_js", {{"browserId", id}, {"script", "1 + 1"}}},
             {"browser_screenshot", {{"browserId", id}}},
         }) {
        EXPECT_EQ(h.value(name, args), nullptr) << name;
    }

    struct Refusal {
        std::string command;
        json args;
        std::string text;
    };
    const std::vector<Refusal> refusals = {
        {"browser_navigate", {{"browserId", "nope"}, {"url", "https://example.com/"}}, "Tab not found: nope"},
        {"browser_execute_js", {{"browserId", "nope"}, {"script", "x"}}, "Tab not found: nope"},
        {"browser_extract_content", {{"browserId", "nope"}}, "Tab not found: nope"},
        {"browser_screenshot", {{"browserId", "nope"}}, "Tab not found: nope"},
        {"close_browser", {{"browserId", "nope"}}, "Browser process not running"},
        {"get_browser_info", {{"browserId", "nope"}}, "Browser not found"},
    };
    for (const auto& r : refusals) EXPECT_EQ(h.error(r.command, r.args), r.text) << r.command;
    EXPECT_NE(h.error("browser_navigate", {{"url", "x"}}).find("browserId"), std::string::npos);
    EXPECT_NE(h.error("open_browser", {{"headless", "yes"}}).find("headless"), std::string::npos);
}

TEST_F(BrowserCommandsTest, ClosingLeavesNothingOpen) {
    EXPECT_EQ(h.value("close_all_browsers"), nullptr);
    const auto first = h.value("new_tab");
    h.value("new_tab");
    EXPECT_EQ(h.value("close_browser", {{"browserId", first}}), nullptr);
    EXPECT_EQ(h.value("list_browsers").size(), 1u);
    EXPECT_EQ(h.value("close_all_browsers"), nullptr);
    EXPECT_EQ(h.value("list_browsers"), nlohmann::ordered_json::array());
}

TEST(BrowserCommands, AMissingBrowserProgramIsNamedAndOpensNothing) {
    CommandHarness h;
    const auto manager =
        std::make_shared<BrowserManager>(ManagerOptions{.locate = velk_testing::browser::not_installed});
    ok(register_browser_commands(h.router, {.manager = manager}));
    EXPECT_EQ(h.error("new_tab"), "Browser binary not found at: Velk Browser");
    EXPECT_EQ(h.error("open_browser"), "Browser binary not found at: Velk Browser");
    EXPECT_EQ(h.value("list_browsers"), nlohmann::ordered_json::array());
    EXPECT_FALSE(register_browser_commands(h.router, {}));
}

}  // namespace
