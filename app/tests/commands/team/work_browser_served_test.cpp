// The browser road of a work sign-in through the real application: velk-terminal
// served on a home of its own, signed out, the development identity provider
// on loopback, the account stand-in checking its proofs there, and $BROWSER a
// script that follows the sign-in page's redirects with curl, as xdg-open runs
// it where no desktop is. Google's road signs a signed-out computer in and
// ends with the drive copied; Feishu's links a signed-in computer's address
// and keeps a Feishu drive access.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "morva/standin/server.hpp"
#include "platform/secret_store.hpp"
#include "served_app.hpp"
#include "velk_testing/identity_provider.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using velk_testing::ok;
using velk_testing::served::call;

ordered_json value_of(const ordered_json& reply) {
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply["value"];
}

class WorkBrowserServed : public ::testing::Test {
protected:
    // The home's environment for a development provider in this role.
    std::vector<std::string> environment(const char* role) const {
        const auto browser = temp.temp.path() / "browser";
        std::ofstream(browser) << "#!/bin/sh\nexec /usr/bin/curl -sS -L -o /dev/null --max-time 60 \"$1\"\n";
        fs::permissions(browser, fs::perms::owner_all);
        return {"VELK_WORK_DEV_IDP=" + idp.origin(), std::string("VELK_WORK_DEV_PROVIDER=") + role,
                "VELK_MORVA_HOSTS=" + hosts, "BROWSER=" + browser.string()};
    }
    // The drive access kept in the home's file secret store.
    static ordered_json drive_access(const velk_testing::served::Home& home) {
        platform::FileSecretStore secrets(home.data() / "secrets");
        auto kept = secrets.get("velk-chat", "work-drive-access");
        if (!kept || !*kept) return ordered_json::object();
        return ordered_json::parse(**kept);
    }

    velk_testing::TempFiles temp;
    velk_testing::IdentityProvider idp;
    std::unique_ptr<morva::standin::Server> account = ok(morva::standin::Server::start(
        {.database = temp.temp.path() / "standin.db",
         .port = 0,
         .service = {.fixed_code = "424242",
                     .work = {.provider = morva::standin::ProviderOptions{.origin = idp.origin()}}}}));
    std::string hosts = "ws://127.0.0.1:" + std::to_string(account->port()) + "/v0/ws";
};

TEST_F(WorkBrowserServed, GoogleSignsASignedOutComputerInAndItsDriveIsCopied) {
    velk_testing::served::Home home;
    velk_testing::served::ServedApp app(home, environment("google"));
    ASSERT_TRUE(app.sign_in());
    int id = 0;
    EXPECT_EQ(value_of(call(app.page, ++id, "team_work_sign_in", {{"email", " Ann@Acme.Example "}})),
              (ordered_json{{"email", "ann@acme.example"}, {"domain", "acme.example"}, {"switched", false}}));
    EXPECT_FALSE(value_of(call(app.page, ++id, "velk_chat_account")).is_null()) << "the computer is signed in";
    EXPECT_EQ(drive_access(home).value("provider", ""), "google");

    ordered_json copied;
    EXPECT_TRUE(velk_testing::eventually([&] {
        const auto reply = call(app.page, ++id, "team_drive_mirror");
        copied = reply;
        return reply["ok"] == true || reply["error"] != "work:mirroring";
    }));
    const auto counts = value_of(copied);
    EXPECT_GT(counts.value("written", 0) + counts.value("unchanged", 0), 0) << copied.dump();
    EXPECT_EQ(counts.value("failed", -1), 0) << copied.dump();
    const fs::path root = counts.value("root", "");
    EXPECT_TRUE(fs::is_regular_file(root / "My Drive/Reports/q3 summary.txt")) << root;
}

TEST_F(WorkBrowserServed, FeishuLinksTheAddressOfAComputerSignedInByPhone) {
    idp.set_person({"li@feishu.example", "Li"});
    velk_testing::served::Home home;
    velk_testing::served::ServedApp app(home, environment("feishu"));
    ASSERT_TRUE(app.sign_in());
    int id = 0;
    value_of(call(app.page, ++id, "velk_signin_send", {{"phone", "+447700900123"}}));
    value_of(call(app.page, ++id, "velk_signin_code", {{"code", "424242"}}));
    EXPECT_EQ(value_of(call(app.page, ++id, "team_work_sign_in", {{"email", "li@feishu.example"}})),
              (ordered_json{{"email", "li@feishu.example"}, {"domain", "feishu.example"}, {"switched", false}}));
    const auto access = drive_access(home);
    EXPECT_EQ(access.value("provider", ""), "feishu") << access.dump();
    EXPECT_EQ(access.value("email", ""), "li@feishu.example");
}

}  // namespace
