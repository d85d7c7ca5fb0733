/*
 * Checks the tab commands as they answer where no real tabs exist. Commands that ask about or tidy
 * up tabs give an empty but valid answer, and those that need a page are refused with one shared
 * message.
 */
#include "velk_terminal/web_tab/served.hpp"

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace served = velk_terminal::web_tab::served;

TEST(ServedWebTabs, NoPageOpensAndTheListStaysEmpty) {
    velk_testing::CommandHarness harness;
    velk_testing::ok(served::register_served_commands(harness.router));
    // No shell or tab manager is set up; the router is all these commands are given.
    const nlohmann::json area = {{"x", 0}, {"y", 40}, {"width", 800}, {"height", 600}};
    EXPECT_EQ(harness.value("web_tabs").dump(), R"({"tabs":[],"active":null})");
    EXPECT_EQ(harness.value("web_restore", area), false);
    EXPECT_EQ(harness.value("web_show", area), false);
    // With nothing open, hiding, moving or closing succeeds and answers null.
    for (const auto* command : {"web_hide", "web_bounds", "web_close_tab", "layer_show", "layer_hide"})
        EXPECT_EQ(harness.value(command, area), nullptr) << command;
    const struct {
        const char* command;
        nlohmann::json args;
    } refused[] = {
        {"web_new_tab", area},
        {"web_open", {{"url", "https://example.com/"}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}},
        {"web_load", {{"id", 1}, {"url", "https://example.com/"}}},
        {"web_switch", {{"id", 1}}},
        {"web_go", {{"to", "back"}}},
        {"web_keep", {}},
        {"web_read", {}},
        {"web_show_passage", {{"quote", {{"exact", "x"}}}}},
        {"web_media", {{"id", 1}, {"play", true}}},
    };
    // Comparing the exact text also rules out an argument error passing as the refusal.
    for (const auto& c : refused)
        EXPECT_EQ(harness.error(c.command, c.args), served::desktop_only) << c.command;
    // The login commands differ: filling reports that no page is open, keeping answers the state
    // "gone", and dropping succeeds.
    EXPECT_EQ(harness.error("web_fill", {{"id", nullptr}}), "No page is open.");
    EXPECT_EQ(harness.value("web_keep_login").dump(), R"({"state":"gone"})");
    EXPECT_EQ(harness.value("web_drop_login"), nullptr);
}

}  // namespace
