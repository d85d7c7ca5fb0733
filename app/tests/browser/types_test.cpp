/*
 * Pins two text forms of the browser types: the JSON that to_json writes, and the log text from
 * debug_text, debug_url and host_for_log. Both are compared as whole strings, so a renamed,
 * reordered or added member fails here. The log cases carry passwords, a token and script text on
 * purpose, to check that none of it reaches the output.
 */
#include "velk_terminal/browser/types.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace velk_terminal::browser::types;

TEST(BrowserTypes, InfoIsWrittenInDeclarationOrderWithNulls) {
    const BrowserInfo info{.id = "b1",
                           .pid = std::nullopt,
                           .status = BrowserStatus::shutting_down,
                           .config = {.url = std::nullopt,
                                      .headless = true,
                                      .width = 1280,
                                      .height = 800,
                                      .devtools = false,
                                      .user_agent = "UA",
                                      .proxy = std::nullopt,
                                      .auto_extract = true,
                                      .lang = "en-US"},
                           .current_url = std::nullopt,
                           .started_at = 1700000000};
    EXPECT_EQ(to_json(info).dump(),
              R"({"id":"b1","pid":null,"status":"ShuttingDown","config":{"url":null,"headless":true,"width":1280,)"
              R"("height":800,"devtools":false,"user_agent":"UA","proxy":null,"auto_extract":true,"lang":"en-US"},)"
              R"("current_url":null,"started_at":1700000000})");
    // The position in this list is the number cast to BrowserStatus below, so the enumerators must
    // keep the values 0 to 4 in this order; ShuttingDown, for example, has to be 3.
    const std::vector<std::string> names = {"Idle", "Starting", "Running", "ShuttingDown", "Terminated"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(to_string(static_cast<BrowserStatus>(i)), names[static_cast<std::size_t>(i)]);
}

TEST(BrowserTypes, LogFormsShowHostsAndSizesButNeverSecrets) {
    // A URL is cut to its host, or to its scheme where it has no host, as about:blank gives
    // about:. A script is shown only by its length: fill('hunter2') is 15 bytes. The tab id is
    // printed whole, with a quote in it escaped.
    const std::vector<std::pair<BrowserCommand, std::string>> cases = {
        {command::Navigate{"t", "https://user:pw@example.com/reset?token=s3cret"},
         R"(Navigate { tab_id: "t", url: "example.com" })"},
        {command::ExecuteJs{"t", "fill('hunter2')"}, R"(ExecuteJs { tab_id: "t", script: <15 bytes> })"},
        {command::CreateTab{"t\"1", "about:blank"}, R"(CreateTab { tab_id: "t\"1", url: "about:" })"},
        {command::Screenshot{"t"}, R"(Screenshot { tab_id: "t" })"},
        {command::Shutdown{}, "Shutdown"},
    };
    for (const auto& [command, text] : cases) EXPECT_EQ(debug_text(command), text);

    const BrowserConfig config{.url = "https://example.com/?q=private", .headless = false, .width = 1280,
                               .height = 800, .devtools = false, .user_agent = std::nullopt,
                               .proxy = "http://me:pw@proxy.local:3128", .auto_extract = true, .lang = "zh-CN"};
    EXPECT_EQ(debug_text(config),
              R"(BrowserConfig { url: Some("example.com"), headless: false, width: 1280, height: 800, )"
              R"(devtools: false, user_agent: None, proxy: Some("proxy.local"), auto_extract: true, )"
              R"(lang: Some("zh-CN") })");
    EXPECT_EQ(debug_url(std::nullopt), "None");
    EXPECT_EQ(host_for_log("not a url"), "(not a URL)");
}

}  // namespace
