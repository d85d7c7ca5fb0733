// The team's cloud drive copied by the real application: velk-terminal
// served on a home of its own, a work drive access kept in its file secret
// store, the stand-in cloud on loopback as its development identity
// provider, and a team file holding one Drive folder out.

#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "korvex/discover/team_file.hpp"
#include "morva/standin/server.hpp"
#include "platform/secret_store.hpp"
#include "served_app.hpp"
#include "velk_terminal/velk_chat/account_link/kept.hpp"
#include "velk_testing/cloud_drives.hpp"

namespace {

namespace fs = std::filesystem;
namespace kept = velk_terminal::velk_chat::account_link::kept;
using nlohmann::ordered_json;
using velk_testing::ok;
using velk_testing::served::call;

constexpr const char* code = "424242";

ordered_json value_of(const ordered_json& reply) {
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply["value"];
}

// The copy's counts once no background run is under way.
ordered_json mirrored(velk_testing::Page& page, int& id) {
    ordered_json reply;
    velk_testing::eventually([&] {
        reply = call(page, ++id, "team_drive_mirror");
        return reply["ok"] == true || reply["error"] != "work:mirroring";
    });
    return value_of(reply);
}

struct Provider {
    const char* id;
    const char* folder;
    std::uint64_t held;  // Feishu never walks a folder held out, so counts nothing in it
    const char* found;   // the copy of the reports file, below the root
    const char* kept_out;
};

TEST(DrivesServed, EachProvidersDriveIsCopiedHeldBackWhereTheTeamSaysAndFound) {
    velk_testing::CloudDrives cloud;
    const velk_testing::TempFiles account_home;
    auto account = ok(morva::standin::Server::start(
        {.database = account_home.temp.path() / "standin.db",
         .port = 0,
         .service = {.fixed_code = code, .work_access_token = "access-1"}}));
    const std::string hosts = "ws://127.0.0.1:" + std::to_string(account->port()) + "/v0/ws";
    const nlohmann::json team_file = korvex::discover::team::to_json(korvex::discover::team::TeamFile{
        .name = "Acme",
        .domains = {"acme.example"},
        .admins = {},
        .sources = {},
        .never_read = {"https://drive.google.com/drive/folders/f-hr", "m365:OneDrive/HR", "feishu:HR"},
        .models = {}});
    const Provider providers[] = {
        {"google", "Google Drive", 1, "My Drive/Reports/q3 summary.txt", "My Drive/HR/salaries.txt"},
        {"microsoft", "Microsoft 365", 1, "OneDrive/Reports/q3 summary.txt", "OneDrive/HR/salaries.txt"},
        {"feishu", "Feishu", 0, "Reports/q3 summary.txt", "HR/salaries.txt"},
    };
    for (const auto& p : providers) {
        SCOPED_TRACE(p.id);
        velk_testing::served::Home home;
        const std::vector<std::string> environment = {"VELK_WORK_DEV_IDP=" + cloud.origin(),
                                                      "VELK_MORVA_HOSTS=" + hosts};
        platform::FileSecretStore secrets(home.data() / "secrets");
        ok(secrets.put("velk-chat", "work-drive-access",
                       nlohmann::ordered_json{{"provider", p.id}, {"email", "ann@acme.example"}, {"refresh_token", "refresh-1"}}
                           .dump()));
        {
            // A first start makes velk.db; the team file is kept in it before the second.
            velk_testing::served::ServedApp first(home, environment);
            ASSERT_TRUE(first.sign_in());
            value_of(call(first.page, 1, "team_file_state"));
        }
        {
            auto velk_db = ok(base::sqlite::Connection::open(home.data() / "velk.db", {}));
            ASSERT_TRUE(kept::put(velk_db, kept::this_machine, "team:file", team_file, 1));
        }
        velk_testing::served::ServedApp app(home, environment);
        ASSERT_TRUE(app.sign_in());
        int id = 1;
        value_of(call(app.page, ++id, "velk_signin_send", {{"phone", "+447700900123"}}));
        value_of(call(app.page, ++id, "velk_signin_code", {{"code", code}}));

        const ordered_json first_run = mirrored(app.page, id);
        const fs::path root = first_run["root"].get<std::string>();
        EXPECT_EQ(root.parent_path().filename(), "acme.example");
        EXPECT_EQ(root.filename(), p.folder);
        // The background copy, a minute after start, may have come first on a slow machine.
        EXPECT_EQ(first_run["written"].get<int>() + first_run["unchanged"].get<int>(), 4) << first_run.dump();
        EXPECT_EQ(first_run["held"], p.held);
        EXPECT_EQ(first_run["failed"], 0);
        EXPECT_TRUE(fs::is_regular_file(root / p.found));
        EXPECT_FALSE(fs::exists(root / p.kept_out));

        std::vector<std::string> names;
        EXPECT_TRUE(velk_testing::eventually([&] {
            names.clear();
            const ordered_json reply = call(app.page, ++id, "box_search", {{"query", "zephyrine quarterly"}});
            if (reply["ok"] == true)
                for (const auto& hit : reply["value"]) names.push_back(hit.value("path", ""));
            if (names.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return !names.empty();
        })) << "the copied document is never found";
        if (!names.empty()) EXPECT_EQ(fs::path(names.front()), root / p.found);

        EXPECT_EQ(mirrored(app.page, id), (ordered_json{{"root", root.string()}, {"written", 0}, {"unchanged", 4},
                                                        {"held", p.held}, {"failed", 0}}));
    }
}

}  // namespace
