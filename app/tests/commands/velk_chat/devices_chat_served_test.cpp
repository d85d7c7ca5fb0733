// The devices-chat commands in the real application: three velk-terminal
// instances served on homes of their own against the account stand-in, A on
// two of them and B on the third, A and B paired with each other. A asks its
// paired devices to search and B's hits come back; A fetches B's file; A
// sends a text and a picture to its other device; that device shows what A
// holds on A's row of the device list.

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/sqlite.hpp"
#include "served_app.hpp"
#include "velk_chat/chat_accounts.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using velk_testing::ok;
using velk_testing::served::call;

ordered_json value_of(const ordered_json& reply) {
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply["value"];
}

// A 1 x 1 PNG.
const std::string tiny_png(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae\x42\x60\x82",
    67);

// One instance on a home of its own with Pictures and Documents named.
struct Instance {
    velk_testing::served::Home home;
    std::optional<velk_testing::served::ServedApp> app;
    int id = 0;

    Instance(const std::string& hosts, const std::string& phone) {
        const fs::path folder = home.folder.path();
        fs::create_directories(folder / "config");
        std::ofstream(folder / "config" / "user-dirs.dirs")
            << "XDG_PICTURES_DIR=\"$HOME/Pictures\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
        app.emplace(home, std::vector<std::string>{"VELK_MORVA_HOSTS=" + hosts});
        EXPECT_TRUE(app->sign_in());
        value(call_("velk_signin_send", {{"phone", phone}}));
        value(call_("velk_signin_code", {{"code", velk_testing::ChatAccounts::code}}));
    }
    ordered_json call_(std::string_view command, ordered_json args = nullptr) {
        return call(app->page, ++id, command, std::move(args));
    }
    ordered_json value(const ordered_json& reply) { return value_of(reply); }
    ordered_json run(std::string_view command, ordered_json args = nullptr) {
        return value_of(call_(command, std::move(args)));
    }
    std::string account() { return run("velk_chat_account").value("account_id", ""); }
    fs::path folder() const { return home.folder.path(); }
};

// The row of the device list with `current` as asked.
ordered_json row_of(const ordered_json& rows, bool current) {
    for (const auto& row : rows)
        if (row.value("current", false) == current) return row;
    return nullptr;
}

TEST(DevicesChatServed, SearchFetchSendAndHoldingsReachTheRightDevices) {
    velk_testing::ChatAccounts accounts;
    const std::string hosts = "ws://127.0.0.1:" + std::to_string(accounts.server()->port()) + "/v0/ws";
    Instance a(hosts, "+447700900901");
    Instance other(hosts, "+447700900901");
    Instance b(hosts, "+447700900902");
    const std::string a_id = a.account();
    const std::string b_id = b.account();
    ASSERT_EQ(other.account(), a_id);
    // The other device looks at the devices chat: its live link is up from now on.
    const std::string devices_chat = other.run("velk_devices_chat");
    EXPECT_EQ(a.run("velk_devices_chat"), devices_chat);
    ASSERT_NE(b_id, a_id);
    const std::string chat_ab = a.run("velk_device_pair", {{"accountId", b_id}, {"name", "Ben"}}).value("chat_id", "");
    ASSERT_EQ(b.run("velk_device_pair", {{"accountId", a_id}, {"name", "Ann"}}).value("chat_id", ""), chat_ab);

    // A file of B's own catalogue, in a hidden folder the scanner leaves alone.
    const fs::path kept = b.folder() / ".kept" / "quarterly.txt";
    fs::create_directories(kept.parent_path());
    ok(base::write_file_atomic(kept, std::string_view("the quarterly report, all of it")));
    {
        auto engine =
            ok(base::sqlite::Connection::open(b.home.data() / "korvex.db", {.busy_timeout = std::chrono::seconds(10)}));
        const auto here = ok(engine.query_row<std::string>("SELECT id FROM devices WHERE is_current = 1"));
        ASSERT_TRUE(here);
        ok(
            engine.execute("INSERT INTO files (id, device_id, uri, path, filename, file_type, file_extension, "
                           "size_bytes, modified_at, indexed_at, last_scanned_at, source, index_status) "
                           "VALUES (?1, ?2, ?1, ?1, 'quarterly.txt', 'other', 'txt', 31, 100, 0, 0, 'auto_scan', "
                           "'indexed')",
                           kept.string(), *here));
    }

    // B is asked and its hits come back to A.
    EXPECT_EQ(a.run("velk_search_devices", {{"query", " quarterly "}}), 1);
    ordered_json hits;
    for (int read = 0; read < 200 && hits.is_null(); ++read) {
        const auto frame = a.app->page.next();
        ASSERT_FALSE(frame.contains("read_error")) << frame.dump();
        if (frame.value("event", "") == "velk-device-hits") hits = frame["payload"];
    }
    ASSERT_FALSE(hits.is_null());
    EXPECT_EQ(hits.dump().find("quarterly") != std::string::npos, true) << hits.dump();

    // B's file lands under A's Documents, in B's folder.
    EXPECT_EQ(a.run("velk_fetch_from_device", {{"chatId", chat_ab}, {"path", kept.string()}}), nullptr);
    const fs::path fetched = a.folder() / "Documents" / "Ben" / "quarterly.txt";
    ASSERT_TRUE(velk_testing::eventually([&] { return fs::exists(fetched); }));
    EXPECT_EQ(ok(base::read_file(fetched, 1 << 20)), "the quarterly report, all of it");

    // A text and a picture reach A's other device.
    const ordered_json rows = a.run("velk_chat_devices");
    const std::string other_device = row_of(rows, false).value("device_id", "");
    const std::string a_name = row_of(rows, true).value("name", "");
    ASSERT_FALSE(other_device.empty());
    const fs::path picture = a.folder() / "dot.png";
    ok(base::write_file_atomic(picture, std::string_view(tiny_png)));
    const auto sent = a.run("velk_device_send_file", {{"deviceId", other_device}, {"path", picture.string()}});
    EXPECT_EQ(sent["attachment"]["kind"], "picture");
    const fs::path landed = other.folder() / "Pictures" / a_name /
                            ("Velk photo " + std::to_string(sent["seq"].get<std::uint64_t>()) + ".png");
    ASSERT_TRUE(velk_testing::eventually([&] { return fs::exists(landed); })) << landed;
    EXPECT_EQ(ok(base::read_file(landed, 1 << 20)), tiny_png);
    const auto line = a.run("velk_device_send", {{"deviceId", other_device}, {"text", "on my way"}});
    EXPECT_EQ(line["text"], "on my way");
    bool seen = false;
    for (const auto& shown : other.run("velk_devices_history"))
        seen = seen || (shown["text"] == "on my way" && shown["to"] == other_device && shown["mine"] == false);
    EXPECT_TRUE(seen);

    // The other device shows what A holds on A's row.
    std::string summary;
    ASSERT_TRUE(velk_testing::eventually([&] {
        summary = row_of(other.run("velk_chat_devices"), false).value("summary", "");
        return !summary.empty();
    }));
    const auto holds = nlohmann::json::parse(summary, nullptr, false);
    ASSERT_TRUE(holds.is_object()) << summary;
    EXPECT_EQ(holds["v"], 1);
    EXPECT_TRUE(holds.contains("drives")) << summary;
}

}  // namespace
