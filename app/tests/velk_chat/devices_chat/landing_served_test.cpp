// The lander in the real application: velk-terminal served on a home of its
// own and signed in as A on the account stand-in, with the real client as
// B, a paired device of another account, and as A's second device. B's
// search line brings B a hits line; B's request for a file of this
// computer's catalogue brings it that file, byte for byte, and one for
// another device's row brings nothing; a picture A's second device drops
// into the devices chat lands under Pictures/<its name> with a notification.

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/sqlite.hpp"
#include "served_app.hpp"
#include "velk_chat/chat_accounts.hpp"
#include "velk_terminal/velk_chat/chats/files.hpp"
#include "velk_terminal/velk_chat/devices_chat/facts.hpp"
#include "velk_testing/desktop_servers.hpp"
#include "velk_testing/notification_server.hpp"
#include "velk_testing/secret_service.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace facts = velk_terminal::velk_chat::devices_chat::facts;
namespace v0 = morva::proto::v0;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using velk_testing::got;
using velk_testing::ok;
using velk_testing::served::call;
using Account = velk_testing::ChatAccounts::Account;

ordered_json value_of(const ordered_json& reply) {
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply["value"];
}

std::vector<v0::Entry> history(const Account& reader, const std::string& chat_id) {
    v0::Request::Kind ask;
    ask.set_get_history(v0::GetHistory{.chat_id = chat_id, .before_seq = 0, .limit = 50});
    const auto answer = got(reader.client->request(std::move(ask)));
    return answer.history() ? answer.history()->entries : std::vector<v0::Entry>{};
}

void say(const Account& who, const std::string& chat_id, std::string line) {
    v0::Body body;
    body.kind.set_text().text = std::move(line);
    got(who.client->send(chat_id, std::move(body)).wait());
}

// Entries of the chat from `producer` past `after` that `wanted` accepts, once there are `count`.
template <class Wanted>
std::vector<v0::Entry> from(const Account& reader, const std::string& chat_id, const std::string& producer,
                            std::uint64_t after, std::size_t count, Wanted wanted) {
    std::vector<v0::Entry> found;
    velk_testing::eventually([&] {
        found.clear();
        for (const auto& entry : history(reader, chat_id))
            if (entry.seq > after && entry.producer_account_id == producer && entry.body && wanted(entry))
                found.push_back(entry);
        return found.size() >= count;
    });
    return found;
}

std::string text_of(const v0::Entry& entry) {
    return entry.body && entry.body->kind.text() ? entry.body->kind.text()->text : std::string();
}

std::uint64_t newest(const Account& reader, const std::string& chat_id) {
    const auto entries = history(reader, chat_id);
    std::uint64_t seq = 0;
    for (const auto& entry : entries) seq = std::max(seq, entry.seq);
    return seq;
}

// A bus that starts nothing on demand: no keyring comes up for the
// application's secrets, which then go to its file store.
std::optional<velk_testing::PrivateBus> quiet_bus(const fs::path& folder) {
    fs::create_directories(folder / "run");
    const auto config = velk_testing::secret_service::detail::write_private_bus_config(folder);
    auto started = velk_testing::start_reporting(
        "/usr/bin/dbus-daemon", {"--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"});
    if (!started) return std::nullopt;
    return velk_testing::PrivateBus{std::move(started->first), std::move(started->second)};
}

TEST(LandingServed, PairedDevicesAreAnsweredAndTheSecondDevicesPictureLands) {
    velk_testing::TempFiles bus_folder;
    const auto bus_running = quiet_bus(bus_folder.temp.path());
    if (!bus_running) SKIP_WITHOUT_SETUP("needs dbus-daemon");
    const auto* bus = &*bus_running;
    const auto notifications = velk_testing::NotificationServer::start(bus->address);
    ASSERT_TRUE(notifications);
    velk_testing::ChatAccounts accounts;
    const auto& b = accounts.sign_in("+447700900456");
    const std::string hosts = "ws://127.0.0.1:" + std::to_string(accounts.server()->port()) + "/v0/ws";
    velk_testing::served::Home home;
    const fs::path folder = home.folder.path();
    fs::create_directories(folder / "config");
    std::ofstream(folder / "config" / "user-dirs.dirs")
        << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
    velk_testing::served::ServedApp app(
        home, {"VELK_MORVA_HOSTS=" + hosts, "DBUS_SESSION_BUS_ADDRESS=" + bus->address, "VELK_P2P=off"});
    ASSERT_TRUE(app.sign_in());
    int id = 0;
    value_of(call(app.page, ++id, "velk_signin_send", {{"phone", "+447700900123"}}));
    value_of(call(app.page, ++id, "velk_signin_code", {{"code", velk_testing::ChatAccounts::code}}));
    const std::string own = value_of(call(app.page, ++id, "velk_chat_account")).value("account_id", "");
    ASSERT_FALSE(own.empty());
    const auto& second = accounts.sign_in("+447700900123");
    ASSERT_EQ(second.id, own);
    const ordered_json paired =
        value_of(call(app.page, ++id, "velk_device_pair", {{"accountId", b.id}, {"name", "Ben's laptop"}}));
    const std::string chat_ab = paired.value("chat_id", "");
    ASSERT_FALSE(chat_ab.empty());

    // A file of this computer's own catalogue, and a row of another device,
    // in a hidden folder the scanner leaves alone.
    fs::create_directories(folder / ".kept");
    const auto listed = folder / ".kept" / "report.txt";
    ok(base::write_file_atomic(listed, std::string_view("the quarterly report, all of it")));
    const auto theirs = folder / ".kept" / "theirs.txt";
    ok(base::write_file_atomic(theirs, std::string_view("not for sending")));
    {
        auto engine =
            ok(base::sqlite::Connection::open(home.data() / "korvex.db", {.busy_timeout = std::chrono::seconds(10)}));
        const auto here = ok(engine.query_row<std::string>("SELECT id FROM devices WHERE is_current = 1"));
        ASSERT_TRUE(here);
        ok(
            engine.execute("INSERT OR IGNORE INTO devices (id, name, type, os, created_at, last_seen_at, is_current) "
                           "VALUES ('0000000000000000000000000000beef', 'other', 'desktop', 'linux', 0, 0, 0)"));
        for (const auto& [path, device] : {std::pair{listed.string(), *here},
                                           std::pair{theirs.string(), std::string("0000000000000000000000000000beef")}})
            ok(
                engine.execute("INSERT INTO files (id, device_id, uri, path, filename, file_type, file_extension, "
                               "size_bytes, modified_at, indexed_at, last_scanned_at, source, index_status) "
                               "VALUES (?1, ?2, ?1, ?1, ?3, 'other', 'txt', 30, 100, 0, 0, 'auto_scan', 'indexed')",
                               path, device, fs::path(path).filename().string()));
    }

    // B's search is answered with a hits line in their chat.
    const auto start = newest(b, chat_ab);
    say(b, chat_ab, facts::search_text("quarterly"));
    const auto hits =
        from(b, chat_ab, own, start, 1, [](const v0::Entry& e) { return text_of(e).starts_with("velk:hits v0"); });
    ASSERT_EQ(hits.size(), 1u);
    const auto parsed = facts::parse(text_of(hits[0]));
    ASSERT_TRUE(parsed && std::holds_alternative<facts::HitsTold>(*parsed));
    EXPECT_EQ(std::get<facts::HitsTold>(*parsed).hits.query, "quarterly");

    // Another device's row is refused; the listed file comes byte for byte.
    // One chat's requests are answered in order, so the file is the first answer.
    const auto before_sends = newest(b, chat_ab);
    say(b, chat_ab, facts::send_text(theirs.string()));
    say(b, chat_ab, facts::send_text(listed.string()));
    const auto sent = from(b, chat_ab, own, before_sends, 1, [](const v0::Entry&) { return true; });
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].body->kind.file());
    EXPECT_EQ(sent[0].body->kind.file()->name, "report.txt");
    velk_testing::TempFiles fetched;
    const auto saved =
        velk_terminal::velk_chat::chats::files::save(*b.client, chat_ab, sent[0].seq, fetched.temp.path());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(ok(base::read_file(*saved, 1 << 20)), "the quarterly report, all of it");

    // The second device's picture lands under Pictures/<its name> with a notification.
    const auto devices = got(second.client->open_devices_chat());
    const std::string picture(50'000, 'p');
    const auto uploaded = got(second.client->upload(std::string(picture), "image/png"));
    v0::Body body;
    body.kind.set_media(v0::Media{
        .media_id = uploaded.media_id, .mime = uploaded.mime, .bytes = uploaded.bytes, .sha256 = uploaded.sha256});
    const auto seq = got(second.client->send(devices, std::move(body)).wait()).seq;
    const auto shown = notifications->wait_for(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], (velk_testing::NotificationServer::Shown{"desk", "Photo"}));
    const auto landed = folder / "Bilder" / "desk" / ("Velk photo " + std::to_string(seq) + ".png");
    ASSERT_TRUE(fs::exists(landed));
    EXPECT_EQ(ok(base::read_file(landed, 1 << 20)), picture);
}

std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(folder, error)) names.push_back(item.path().filename().string());
    std::ranges::sort(names);
    return names;
}

bool has_temporary(const fs::path& folder) {
    std::error_code error;
    for (const auto& name : listing(folder))
        if (name.starts_with(".velk-") && name.ends_with(".part") && fs::file_size(folder / name, error) > 0 && !error)
            return true;
    return false;
}

// A landing killed while its file is still coming leaves its temporary; the
// application started again lands the file whole and clears the temporary,
// and a start after that lands nothing twice.
TEST(LandingServed, ALandingKilledHalfwayLandsOnceAfterTheRestart) {
    velk_testing::TempFiles bus_folder;
    const auto bus = quiet_bus(bus_folder.temp.path());
    if (!bus) SKIP_WITHOUT_SETUP("needs dbus-daemon");
    velk_testing::ChatAccounts accounts;
    const std::string hosts = "ws://127.0.0.1:" + std::to_string(accounts.server()->port()) + "/v0/ws";
    velk_testing::served::Home home;
    const fs::path folder = home.folder.path();
    fs::create_directories(folder / "config");
    std::ofstream(folder / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
    const std::vector<std::string> environment{"VELK_MORVA_HOSTS=" + hosts, "DBUS_SESSION_BUS_ADDRESS=" + bus->address,
                                               "VELK_P2P=off"};
    const fs::path landed = folder / "Papers" / "desk";
    const std::string report(4 << 20, 'r');
    const auto marked = [&](const std::string& chat_id) {
        auto db = base::sqlite::Connection::open(home.data() / "velk.db", {.busy_timeout = std::chrono::seconds(10)});
        if (!db) return false;
        auto row = db->query_row<std::int64_t>("SELECT seq FROM velk_landed WHERE chat_id = ?1", chat_id);
        return row && row->has_value();
    };

    const Account* second = nullptr;
    std::string devices;
    {
        velk_testing::served::ServedApp app(home, environment);
        ASSERT_TRUE(app.sign_in());
        int id = 0;
        value_of(call(app.page, ++id, "velk_signin_send", {{"phone", "+447700900123"}}));
        value_of(call(app.page, ++id, "velk_signin_code", {{"code", velk_testing::ChatAccounts::code}}));
        second = &accounts.sign_in("+447700900123");
        devices = got(second->client->open_devices_chat());
        ASSERT_TRUE(velk_testing::eventually([&] { return marked(devices); }));
        const auto uploaded = got(second->client->upload(std::string(report), "application/octet-stream"));
        // Half the file comes, then nothing until the application is gone.
        accounts.server()->storage().arm({.kind = morva::standin::Misbehave::Kind::stall});
        got(second->client->send(devices, uploaded.as_file("report.bin")).wait());
        ASSERT_TRUE(velk_testing::eventually([&] { return has_temporary(landed); })) << app.log().text();
        app.kill_hard();
    }
    ASSERT_TRUE(has_temporary(landed));

    {
        velk_testing::served::ServedApp again(home, environment);
        ASSERT_TRUE(again.sign_in());
        // The temporary goes just after the file is linked to its name.
        ASSERT_TRUE(velk_testing::eventually([&] { return listing(landed) == std::vector<std::string>{"report.bin"}; }))
            << again.log().text();
        EXPECT_EQ(ok(base::read_file(landed / "report.bin", 8 << 20)), report);
    }

    // Started once more, a new file lands after what was read on from the
    // mark, and the file landed before is not landed again.
    velk_testing::served::ServedApp third(home, environment);
    ASSERT_TRUE(third.sign_in());
    const auto note = got(second->client->upload(std::string("after the restarts"), "text/plain"));
    got(second->client->send(devices, note.as_file("note.txt")).wait());
    const std::vector<std::string> both{"note.txt", "report.bin"};
    EXPECT_TRUE(velk_testing::eventually([&] { return listing(landed) == both; })) << third.log().text();
    EXPECT_EQ(listing(landed), both);
}

}  // namespace
