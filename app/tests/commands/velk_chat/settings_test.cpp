/*
 * Checks the chat settings one function at a time, mostly by tables of input and expected answer.
 * The host list comes from an environment variable or, when that is blank, from the built-in
 * hosts, and a malformed list is an error. The chat language is state shared by the whole process,
 * so its test sets it through the command and reads it back from the chat words.
 */
#include "velk_terminal/commands/velk_chat/settings.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "velk_terminal/velk_chat/chats/words.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace settings = velk_terminal::commands::velk_chat::settings;
namespace words = velk_terminal::velk_chat::chats::words;
using Hosts = std::vector<std::string>;

// What morva_hosts answers when nothing is set, in this order: two hosts on this machine.
const Hosts development = {"ws://127.0.0.1:8081/v0/ws", "ws://127.0.0.1:8082/v0/ws"};

TEST(ChatSettings, AnUnsetOrBlankVariableMeansTheBuiltInHosts) {
    ASSERT_TRUE(settings::built_in_endpoint.empty());
    // The last value holds a proper address after a byte that is never valid in UTF-8, and the
    // whole variable then counts as unset.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("  \t\n"),
          std::optional<std::string>("\xff wss://a.example/v0/ws")}) {
        EXPECT_EQ(settings::morva_hosts(value), development) << value.value_or("(unset)");
    }
}

TEST(ChatSettings, ASetVariableIsTheListAndAMalformedOneNeverFallsBack) {
    EXPECT_EQ(settings::morva_hosts(" wss://a.example/v0/ws,wss://b.example/v0/ws "),
              (Hosts{"wss://a.example/v0/ws", "wss://b.example/v0/ws"}));
    // One bad entry fails the whole list, even though the first is good, and the error quotes the
    // bad one without the space before it.
    EXPECT_EQ(settings::morva_hosts("wss://a.example/v0/ws, https://a.example/v0/ws").error(),
              "VELK_MORVA_HOSTS: not a morva host URL: https://a.example/v0/ws");

    // Read from the environment at every call.
    {
        // Ends with its block, so the variable is no longer set to this when the next lines remove
        // it.
        velk_testing::ScopedEnv set("VELK_MORVA_HOSTS", "wss://env.example/v0/ws");
        EXPECT_EQ(settings::morva_hosts(), Hosts{"wss://env.example/v0/ws"});
    }
    velk_testing::ScopedEnv unset("VELK_MORVA_HOSTS", std::nullopt);
    EXPECT_EQ(settings::morva_hosts(), development);
}

TEST(ChatSettings, TheClientNamesThisApplication) {
    const auto info = settings::client_info();
    EXPECT_EQ(info.app, "velk-terminal");
    EXPECT_EQ(info.version, VELK_TERMINAL_VERSION);
    EXPECT_EQ(info.platform, "linux");
}

// A plus is put in front whatever the number holds, so one that brings its own shows "++8" and
// counts 14 characters. Five characters leave one hidden; with four, both ends together would show
// them all, so none is shown.
TEST(ChatSettings, MaskedNumbersShowTwoCharactersAtEachEndAtMost) {
    const struct {
        std::string_view number;
        std::string_view shown;
    } cases[] = {
        {"8613912345678", "+86…78 (13 digits)"},
        {"+8613912345678", "++8…78 (14 digits)"},
        {"12345", "+12…45 (5 digits)"},
        {"1234", "+… (4 digits)"},
        {"", "+… (0 digits)"},
        // Characters, not bytes: each of these is two bytes long.
        {"١٢٣٤٥٦", "+١٢…٥٦ (6 digits)"},
        {"١٢٣٤", "+… (4 digits)"},
    };
    for (const auto& [number, shown] : cases) EXPECT_EQ(settings::masked(number), shown) << number;
}

// The bound has thirteen digits, so a clock that counted seconds would fail.
TEST(ChatSettings, NowIsAfterTheEpoch) { EXPECT_GT(settings::now_ms(), 1'600'000'000'000); }

TEST(ChatSettings, TheLanguageCommandChoosesTheChatWords) {
    velk_testing::CommandHarness harness;
    ASSERT_TRUE(settings::register_settings_commands(harness.router));
    // The part before a dash or underscore decides, in lower case only: "zh_CN" and "zh-Hant" are
    // Chinese, while "ZH" and the empty text give English.
    const struct {
        std::string_view lang;
        words::Language language;
    } cases[] = {
        // Each row changes the language, so one that is not applied shows.
        {"ja-JP", words::Language::japanese}, {"zh_CN", words::Language::chinese},
        {"ZH", words::Language::english},     {"zh-Hant", words::Language::chinese},
        {"ja", words::Language::japanese},    {"en", words::Language::english},
        {"zh", words::Language::chinese},     {"", words::Language::english},
    };
    for (const auto& [lang, language] : cases) {
        EXPECT_TRUE(harness.value("velk_chat_language", {{"lang", std::string(lang)}}).is_null()) << lang;
        EXPECT_EQ(words::language(), language) << lang;
    }
    // Leaving out the argument is an error and changes nothing. The table ends on English, which
    // is also what tests run later in this process find.
    EXPECT_FALSE(harness.error("velk_chat_language").empty());
    EXPECT_EQ(words::language(), words::Language::english);
}

}  // namespace
