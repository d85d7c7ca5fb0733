// The core's replies name this machine and its file manager in this system's
// words, never in another system's: the commands that speak of the machine,
// called by name as the page calls them, signed out and without a Pictures
// folder.

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "account_link.hpp"
#include "command_harness.hpp"
#include "home_rows.hpp"
#include "velk_terminal/commands/history.hpp"
#include "velk_terminal/commands/photos.hpp"
#include "velk_terminal/commands/socket/endpoints.hpp"
#include "velk_terminal/commands/thoughts.hpp"
#include "velk_terminal/commands/today.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace commands = velk_terminal::commands;
using velk_testing::ok;

const std::regex other_system(R"(\bMac\b|macOS|Finder)");

class MachineWords : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    MachineWords() {
        const auto held = account_.held();  // never signed in
        ok(commands::history::register_history_commands(harness_.router,
                                                        {.held = held, .signed_in = [] { return true; }}));
        ok(commands::thoughts::register_thought_commands(
            harness_.router, {.open_app_db = rows_.app_db(),
                              .own = commands::thoughts::own_chat_of(held),
                              .account = [] { return std::expected<std::optional<std::string>, std::string>("acct"); },
                              .now_ms = [] { return std::int64_t{1'000'000}; }}));
        ok(commands::today::register_today_commands(
            harness_.router, {.open_app_db = rows_.app_db(),
                              .open_korvex_db_ro = rows_.engine_db(),
                              .channel = commands::today::own_chat(held),
                              .keep = commands::today::keep_in(rows_.app_db(), [] { return std::int64_t{77}; })}));
        ok(commands::photos::register_photos_commands(
            harness_.router, {.pictures_dir = [] { return std::optional<std::filesystem::path>(); },
                              .korvex_db_path = [] { return std::filesystem::path("/nowhere/korvex.db"); }}));
    }

    velk_testing::AccountLink account_{temp.path()};
    velk_testing::HomeRows rows_;
    velk_testing::CommandHarness harness_;
};

TEST_F(MachineWords, RepliesSayThisComputer) {
    const struct Case {
        const char* command;
        std::string says;
    } cases[] = {
        {"profile_lines", "This computer is not signed in."},
        {"velk_history", "This computer is not signed in."},
        {"thoughts_keep", "This computer is not signed in."},
        {"thoughts_lately", "This computer is not signed in."},
        {"photos_library_default", "This computer has no Pictures folder."},
    };
    for (const auto& c : cases) {
        const std::string said = harness_.error(c.command);
        EXPECT_EQ(said, c.says) << c.command;
        EXPECT_FALSE(std::regex_search(said, other_system)) << c.command << ": " << said;
    }
}

TEST(MachineTexts, NoTextNamesAnotherSystem) {
    for (const std::string& text : {commands::velk_chat::signed_out_text, commands::velk_chat::not_signed_in_text,
                                    commands::socket::address_rule}) {
        EXPECT_FALSE(std::regex_search(text, other_system)) << text;
        EXPECT_NE(text.find("his computer"), std::string::npos) << text;
    }
}

}  // namespace
