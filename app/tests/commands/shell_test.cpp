#include "velk_terminal/commands/shell.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "call_support.hpp"
#include "fake_shell_host.hpp"
#include "platform/secret_store.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace router = velk_terminal::router;
using nlohmann::json;
using nlohmann::ordered_json;
using router::Answer;
using velk_terminal::shell::MenuFailure;
using velk_terminal::shell::MenuStep;
using velk_testing::ok;

Answer rejected(std::string text) { return std::unexpected(std::move(text)); }

class ShellCommands : public ::testing::Test {
protected:
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    velk_terminal::db::AppDatabase database{temp.path() / "velk.db"};
    platform::MemorySecretStore secrets;
    velk_terminal::profile::keystore::Keychain keychain{secrets};
    velk_terminal::profile::Profiles profiles{database.path(), keychain};
    velk_terminal::identity::SystemIdentity identity{database.path(), secrets, "Test Desk"};
    velk_testing::FakeShellHost shell;
    std::shared_ptr<velk_terminal::AppState> state = ok(velk_terminal::AppState::create(database));
    base::Runtime runtime{2};
    router::Router routes{runtime, shell};

    void SetUp() override {
        ok(velk_terminal::commands::shell::register_shell_commands(routes, {profiles, identity, shell, state}));
    }

    Answer call(std::string command, json args = json::object()) {
        auto pending = velk_testing::make_call(std::move(command), std::move(args));
        EXPECT_TRUE(routes(pending.call));
        return pending.wait();
    }

    ordered_json value(std::string command, json args = json::object()) {
        auto answer = call(command, std::move(args));
        if (!answer) ADD_FAILURE() << command << ": " << answer.error();
        return answer.value_or(nullptr);
    }
};

TEST_F(ShellCommands, ProfilesRoundTripInTheirAnswerShape) {
    EXPECT_EQ(value("get_active_profile"), nullptr);
    const auto created = value("create_profile", {{"displayName", "Ada"}});
    std::vector<std::string> keys;
    for (const auto& [key, _] : created.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"pubkey", "fingerprint", "display_name", "email", "phone", "avatar_svg",
                                              "created_at", "last_used_at", "is_active"}));
    EXPECT_EQ(created["display_name"], "Ada");
    const std::string pubkey = created["pubkey"];

    const auto second = value("create_profile", {{"displayName", nullptr}});
    EXPECT_EQ(second["display_name"], nullptr);
    EXPECT_EQ(value("list_profiles").size(), 2u);
    EXPECT_EQ(value("get_active_profile")["pubkey"], pubkey);

    EXPECT_EQ(value("switch_profile", {{"pubkey", second["pubkey"]}})["pubkey"], second["pubkey"]);
    EXPECT_EQ(value("get_active_profile")["pubkey"], second["pubkey"]);

    const auto avatar = value("get_profile_avatar", {{"pubkey", pubkey}});
    EXPECT_TRUE(avatar.get<std::string>().starts_with("<svg")) << avatar;
    EXPECT_EQ(call("get_profile_avatar", {{"pubkey", std::string(64, 'f')}}), rejected("Profile not found"));

    EXPECT_EQ(value("delete_profile", {{"pubkey", pubkey}}), nullptr);
    EXPECT_EQ(value("list_profiles").size(), 1u);
}

TEST_F(ShellCommands, UpdateProfilePassesNoneForAbsentAndNullKeys) {
    const std::string pubkey = value("create_profile", {{"displayName", "Ada"}})["pubkey"];
    const auto changed = value("update_profile", {{"pubkey", pubkey}, {"displayName", "Bea"}, {"email", "b@x.org"}});
    EXPECT_EQ(changed["display_name"], "Bea");
    EXPECT_EQ(changed["email"], "b@x.org");
    EXPECT_EQ(changed["phone"], nullptr);

    const auto with_null = value("update_profile", {{"pubkey", pubkey}, {"displayName", nullptr}});
    const auto absent = value("update_profile", {{"pubkey", pubkey}});
    for (const auto* answer : {&with_null, &absent}) {
        EXPECT_EQ((*answer)["display_name"], nullptr);
        EXPECT_EQ((*answer)["email"], nullptr);
    }
}

TEST_F(ShellCommands, ArgumentErrorsAnswerBeforeAnythingChanges) {
    const std::string pubkey = value("create_profile")["pubkey"];
    const std::string not_text = "type must be a string, but is ";
    struct Case {
        std::string command;
        json args;
        std::string text;
    };
    const Case cases[] = {
        {"switch_profile", json::object(),
         "invalid args `pubkey` for command `switch_profile`: command switch_profile missing required key pubkey"},
        {"delete_profile",
         {{"pubkey", nullptr}},
         "invalid args `pubkey` for command `delete_profile`: command delete_profile missing required key pubkey"},
        {"delete_profile",
         {{"Pubkey", pubkey}},
         "invalid args `pubkey` for command `delete_profile`: command delete_profile missing required key pubkey"},
        {"create_profile",
         {{"displayName", 5}},
         "invalid args `displayName` for command `create_profile`: " + not_text + "number"},
        {"create_profile",
         {{"display_name", "snake"}, {"displayName", true}},
         "invalid args `displayName` for command `create_profile`: " + not_text + "boolean"},
        {"update_profile",
         {{"pubkey", pubkey}, {"email", 1}, {"phone", 2}},
         "invalid args `email` for command `update_profile`: " + not_text + "number"},
        {"set_local_identity_alias",
         {{"alias", json::array()}},
         "invalid args `alias` for command `set_local_identity_alias`: " + not_text + "array"},
        {"update_menu",
         {{"language", "zh"}},
         "invalid args `translationsJson` for command `update_menu`: command update_menu missing required key "
         "translationsJson"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), rejected(c.text)) << c.command << c.args;
    EXPECT_EQ(value("list_profiles").size(), 1u);
    EXPECT_EQ(value("get_active_profile")["pubkey"], pubkey);
    EXPECT_EQ(state->menu_language(), "en");  // update_menu stopped at its arguments
}

TEST_F(ShellCommands, IdentityAnswersFingerprintAndTheStoredAlias) {
    const auto info = value("get_local_identity");
    EXPECT_EQ(info.dump(),
              ordered_json({{"fingerprint", ok(identity.get_public_fingerprint())}, {"alias", "Test Desk"}}).dump());

    const auto renamed = value("set_local_identity_alias", {{"alias", " \t Desk 2\t "}});
    EXPECT_EQ(renamed["alias"], "Desk 2");
    EXPECT_EQ(renamed["fingerprint"], info["fingerprint"]);
    EXPECT_EQ(ok(identity.get_device_alias()), "Desk 2");

    EXPECT_EQ(call("set_local_identity_alias", {{"alias", "   "}}), rejected("Alias cannot be empty"));
    EXPECT_EQ(ok(identity.get_device_alias()), "Desk 2");
}

TEST_F(ShellCommands, UpdateMenuKeepsTheLanguageEvenWhenTheMenuFails) {
    EXPECT_EQ(value("update_menu", {{"language", "fr"}, {"translationsJson", R"({"menu":{}})"}}), nullptr);
    EXPECT_EQ(shell.requests().back(), R"(rebuild_menu {"menu":{}})");
    EXPECT_EQ(state->menu_language(), "fr");

    const std::pair<MenuStep, std::string> failures[] = {
        {MenuStep::parse_translations, "Failed to parse translations: syntax error at 1:2"},
        {MenuStep::build_menu, "Failed to build menu: syntax error at 1:2"},
        {MenuStep::set_menu, "Failed to set menu: syntax error at 1:2"},
    };
    for (const auto& [step, text] : failures) {
        shell.fail_menu(MenuFailure{step, "syntax error at 1:2"});
        EXPECT_EQ(call("update_menu", {{"language", "zh"}, {"translationsJson", "{"}}), rejected(text));
        EXPECT_EQ(state->menu_language(), "zh");
    }
    // The interface keeps its own language; this answer never follows the menu.
    EXPECT_EQ(value("get_app_menu_language"), "en");
}

TEST_F(ShellCommands, ShowMainWindowShowsWindowThenWebviewOnlyWhenThereIsOne) {
    EXPECT_EQ(value("show_main_window"), nullptr);
    EXPECT_EQ(shell.requests(), (std::vector<std::string>{"has_window main", "show_window main", "show_webview main"}));

    velk_testing::FakeShellHost no_window;
    no_window.set_has_main_window(false);
    router::Router other{runtime, no_window};
    ok(velk_terminal::commands::shell::register_shell_commands(other, {profiles, identity, no_window, state}));
    auto pending = velk_testing::make_call("show_main_window");
    ASSERT_TRUE(other(pending.call));
    EXPECT_EQ(pending.wait(), Answer(nullptr));
    EXPECT_EQ(no_window.requests(), std::vector<std::string>{"has_window main"});
}

TEST_F(ShellCommands, ARelaunchThatCannotStartAnswersItsErrorAndTheAppStays) {
    EXPECT_EQ(call("velk_relaunch"), rejected("start /opt/velk: No such file or directory"));
    EXPECT_EQ(shell.requests(), std::vector<std::string>{"relaunch"});
}

}  // namespace
