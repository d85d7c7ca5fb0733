// The devices-chat commands through the router, as the page calls them:
// this machine signed in as A on the stand-in (in this process, its frames
// recorded), A's second device and account B as running clients, B paired
// in a real velk.db, and this machine's catalogue in a real korvex.db.

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/time.hpp"
#include "command_harness.hpp"
#include "korvex/extractor/reader_pool.hpp"
#include "platform/secret_store.hpp"
#include "velk_chat/chat_accounts.hpp"
#include "velk_terminal/commands/velk_chat/devices_chat.hpp"
#include "velk_terminal/commands/velk_chat/people.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/commands/velk_chat/signin.hpp"
#include "velk_terminal/velk_chat/account_link/kept.hpp"
#include "velk_terminal/velk_chat/chats/messages.hpp"
#include "velk_terminal/velk_chat/devices_chat/facts.hpp"
#include "velk_terminal/velk_chat/devices_chat/known_devices.hpp"
#include "velk_terminal/velk_chat/devices_chat/paired.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/log_capture.hpp"

namespace velk_terminal::commands::velk_chat {
namespace {

namespace v0 = morva::proto::v0;
namespace facts = velk_terminal::velk_chat::devices_chat::facts;
namespace kept = velk_terminal::velk_chat::account_link::kept;
namespace known_devices = velk_terminal::velk_chat::devices_chat::known_devices;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Case = v0::Request::Kind::Case;
using Account = velk_testing::ChatAccounts::Account;
using velk_testing::got;
using velk_testing::ok;

constexpr const char* number = "+447700900701";

class DevicesChatCommands : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    void SetUp() override {
        known_devices::forget();
        holder_ = Holder::create({.store = store_,
                                  .hosts = [this] { return std::vector<std::string>{service_.url()}; },
                                  .client = settings::client_info(),
                                  .emit = [](std::string_view, const nlohmann::ordered_json&) {}});
        ASSERT_TRUE(register_devices_chat_commands(
            harness_.router,
            {.holder = holder_,
             .open_app_db = open_db_,
             .open_korvex_db_ro = [this] { return base::sqlite::Connection::open(engine_.db_path, {}); },
             .device_id = [this] { return engine_.device; },
             .opened_dir = temp.path() / "opened",
             .readers = [this] { return readers(); },
             .now_ms = [this] { return now_ms(); }}));
        ASSERT_TRUE(register_people_commands(
            harness_.router, {.holder = holder_, .open_db = open_db_, .forget_known_devices = known_devices::forget}));
        ASSERT_TRUE(register_signin_commands(
            harness_.router, {.holder = holder_,
                              .open_db = open_db_,
                              .machine_name = [] { return std::string("desk"); },
                              .after_sign_in = [] {},
                              .timings = {.handshake_timeout = 5s, .answer_timeout = 5s, .ping_every = 25s}}));
    }
    void TearDown() override {
        live::let_go();
        known_devices::forget();
    }

    // This machine signs in as A, beside A's second device and B, paired with A.
    void sign_in() {
        harness_.value("velk_signin_send", {{"phone", number}});
        me_ = harness_.value("velk_signin_code", {{"code", velk_testing::ChatAccounts::code}})["account_id"];
        second_ = &service_.sign_in(number);
        b_ = &service_.sign_in("+447700900702");
        v0::Request::Kind open;
        open.set_open_direct_chat().peer_account_id = me_;
        chat_ab_ = got(b_->client->request(std::move(open))).chat_opened()->chat_id;
        pair(b_->id, chat_ab_, "Ben's laptop");
        devices_chat_ = got(second_->client->open_devices_chat());
        second_device_ = got(second_->client->welcome()).device_id;
    }
    void pair(const std::string& account, const std::string& chat, const std::string& name) {
        auto db = ok(open_db_());
        ok(velk_terminal::velk_chat::devices_chat::paired::pair(db, account, chat, name, 1));
    }

    std::int64_t now_ms() const {
        return start_ms_ +
               std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
    }
    korvex::extractor::reader_pool::ReaderPool* readers() {
        if (!readers_)
            readers_ =
                ok(korvex::extractor::reader_pool::ReaderPool::start({.program = KORVEX_READER_PATH, .workers = 1}));
        return readers_.get();
    }

    std::size_t frames() { return service_.server()->received().size(); }
    std::vector<v0::Request::Kind> asked_since(std::size_t from) { return service_.server()->requests_since(from); }
    std::size_t count_since(std::size_t from, Case kind) {
        std::size_t n = 0;
        for (const auto& asked : asked_since(from)) n += asked.which() == kind;
        return n;
    }
    std::optional<json> kept_value(const std::string& key) {
        auto db = ok(open_db_());
        return ok(kept::get(db, me_, key));
    }
    // The newest entries of a chat as `reader` sees them.
    static std::vector<v0::Entry> history(const Account& reader, const std::string& chat_id) {
        v0::Request::Kind ask;
        ask.set_get_history(v0::GetHistory{.chat_id = chat_id, .before_seq = 0, .limit = 50});
        const auto answer = got(reader.client->request(std::move(ask)));
        return answer.history() ? answer.history()->entries : std::vector<v0::Entry>{};
    }
    static std::vector<std::string> texts(const std::vector<v0::Entry>& entries) {
        std::vector<std::string> out;
        for (const auto& entry : entries)
            if (entry.body && entry.body->kind.text()) out.push_back(entry.body->kind.text()->text);
        return out;
    }

    velk_testing::ChatAccounts service_;
    platform::MemorySecretStore platform_store_;
    session::Keychain keychain_{platform_store_};
    session::ReadOnce store_{keychain_};
    std::shared_ptr<Holder> holder_;
    korvex_testing::EngineRows engine_;
    OpenAppDb open_db_ = [this] { return base::sqlite::Connection::open(temp.path() / "velk.db", {}); };
    base::ManualClock clock_;
    std::int64_t start_ms_ = base::unix_millis();
    std::unique_ptr<korvex::extractor::reader_pool::ReaderPool> readers_;
    velk_testing::CommandHarness harness_;
    std::string me_;
    Account* second_ = nullptr;
    Account* b_ = nullptr;
    std::string chat_ab_;
    std::string devices_chat_;
    std::string second_device_;
};

TEST_F(DevicesChatCommands, SignedOutTheyAnswerWithoutAsking) {
    pair("0123456789abcdef0123456789abcdef", "chat-of-a-device", "Phone");
    const struct {
        const char* command;
        json args;
        router::Answer answer;
    } cases[] = {
        {"velk_devices_chat", json::object(), std::unexpected(not_signed_in_text)},
        {"velk_devices_history", json::object(), std::unexpected(not_signed_in_text)},
        {"velk_device_send", {{"deviceId", "d"}, {"text", "hi"}}, std::unexpected(not_signed_in_text)},
        {"velk_device_send_file", {{"deviceId", "d"}, {"path", "/etc/hostname"}}, std::unexpected(not_signed_in_text)},
        {"velk_search_devices", {{"query", "tax"}}, 0},
        {"velk_fetch_from_device",
         {{"chatId", "chat-of-a-device"}, {"path", "/x"}},
         std::unexpected(not_signed_in_text)},
        {"velk_fetch_from_device",
         {{"chatId", "chat-of-a-device"}, {"path", "   "}},
         std::unexpected(std::string(no_file_named_text))},
        {"velk_fetch_from_device", {{"chatId", "another-chat"}, {"path", "/x"}}, std::unexpected(not_device_chat_text)},
        {"velk_devices_seen", {{"seq", 3}}, nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(harness_.call(c.command, c.args), c.answer) << c.command << " " << c.args;
    EXPECT_EQ(frames(), 0u);
}

TEST_F(DevicesChatCommands, KnownDevicesAreAskedOnceAMinuteForTheSameAccount) {
    sign_in();
    const auto asked = [&](auto&& then) {
        const auto from = frames();
        then();
        return std::pair{count_since(from, Case::open_devices_chat), count_since(from, Case::list_devices)};
    };
    const auto chat = [&] { EXPECT_EQ(harness_.value("velk_devices_chat"), devices_chat_); };
    const auto after = [&](std::chrono::milliseconds moved) {
        return [&, moved] {
            clock_.advance(moved);
            chat();
        };
    };
    const struct {
        const char* what;
        std::function<void()> step;
        std::size_t pairs;  // of OpenDevicesChat and ListDevices
    } steps[] = {
        {"the first call", chat, 1},
        {"10 s later", after(10s), 0},
        {"59,999 ms after the first", after(49'999ms), 0},
        {"a minute after the first", after(1ms), 1},
        {"the clock set back before that answer",
         [&] {
             clock_.set(clock_.now() - 1ms);
             chat();
         },
         1},
        {"another device signed out",
         [&] {
             EXPECT_EQ(harness_.value("velk_chat_sign_out_device", {{"deviceId", second_device_}}), nullptr);
             chat();
         },
         1},
        {"again within the minute", after(1s), 0},
    };
    for (const auto& s : steps) EXPECT_EQ(asked(s.step), std::pair(s.pairs, s.pairs)) << s.what;
}

TEST_F(DevicesChatCommands, AnotherAccountIsNotGivenTheKeptAnswer) {
    sign_in();
    harness_.value("velk_devices_chat");
    // Another account on this machine, within the minute.
    ASSERT_TRUE(session::forget(store_));
    live::let_go();
    harness_.value("velk_signin_send", {{"phone", "+447700900703"}});
    harness_.value("velk_signin_code", {{"code", velk_testing::ChatAccounts::code}});
    const auto from = frames();
    const std::string theirs = harness_.value("velk_devices_chat");
    EXPECT_NE(theirs, devices_chat_);
    EXPECT_EQ(count_since(from, Case::list_devices), 1u);
}

TEST_F(DevicesChatCommands, ADeviceListWithoutThisDeviceLeavesTheKeptAnswer) {
    sign_in();
    harness_.value("velk_devices_chat");
    clock_.advance(61s);
    v0::Response others;
    others.kind.set_devices().devices = {v0::Device{.device_id = "elsewhere", .name = "Phone", .current = false}};
    service_.server()->arm(Case::list_devices, {.answer = others});
    EXPECT_EQ(harness_.error("velk_devices_chat"), known_devices::not_among_text);
    EXPECT_EQ(known_devices::not_among_text, "This computer is not among the account's devices.");
    // Back within the kept answer's minute, it is still there.
    clock_.set(clock_.now() - 31s);
    const auto from = frames();
    EXPECT_EQ(harness_.value("velk_devices_chat"), devices_chat_);
    EXPECT_EQ(count_since(from, Case::list_devices), 0u);
}

TEST_F(DevicesChatCommands, HistoryNamesEachDeviceAndKeepsOnlyTheNewestPage) {
    sign_in();
    const std::string this_device = got(holder_->held().value()->client->welcome()).device_id;
    got(second_->client
            ->send(devices_chat_,
                   velk_terminal::velk_chat::devices_chat::device_chat::text_for(this_device, "hello desk"))
            .wait());
    const struct {
        const char* what;
        json args;
        bool kept;
    } cases[] = {
        {"since 5", {{"since", 5}}, false},
        {"no since", json::object(), true},
        {"since 0", {{"since", 0}}, true},
    };
    for (const auto& c : cases) {
        auto db = ok(open_db_());
        ok(kept::forget(db, me_));
        const auto lines = harness_.value("velk_devices_history", c.args);
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0]["text"], "hello desk");
        EXPECT_EQ(lines[0]["mine"], false);
        EXPECT_EQ(lines[0]["from"], "desk");
        EXPECT_EQ(lines[0]["by"], second_device_);
        EXPECT_EQ(lines[0]["to"], this_device);
        const auto stored = kept_value(std::string(devices_chat_key));
        EXPECT_EQ(stored.has_value(), c.kept) << c.what;
        if (stored) {
            EXPECT_EQ(*stored, json::parse(lines.dump())) << c.what;
        }
    }
    EXPECT_TRUE(harness_.error("velk_devices_history", {{"since", "5"}}).starts_with("invalid args `since`"));
}

TEST_F(DevicesChatCommands, ATextGoesToTheOneDeviceItNames) {
    sign_in();
    const auto line = harness_.value("velk_device_send", {{"deviceId", second_device_}, {"text", "  lunch?  "}});
    EXPECT_EQ(line["text"], "lunch?");
    EXPECT_EQ(line["mine"], true);
    EXPECT_EQ(line["can_edit"], false);
    EXPECT_EQ(line["can_delete"], true);
    EXPECT_EQ(line["can_react"], true);
    const auto entries = history(*second_, devices_chat_);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].seq, line["seq"]);
    EXPECT_EQ(entries[0].body->to_device, second_device_);
    EXPECT_EQ(texts(entries), std::vector<std::string>{"lunch?"});

    const struct {
        const char* what;
        json id;
        bool given;
    } ids[] = {{"an id of the page's", "the-page-s-own-id", true}, {"an empty id", "", false}};
    for (const auto& c : ids) {
        const auto from = frames();
        harness_.value("velk_device_send", {{"deviceId", second_device_}, {"text", "again"}, {"clientMsgId", c.id}});
        const auto sent = asked_since(from);
        ASSERT_EQ(sent.size(), 1u) << c.what;
        const auto* send = sent[0].send_message();
        ASSERT_NE(send, nullptr) << c.what;
        EXPECT_EQ(send->client_msg_id == c.id, c.given) << c.what;
        EXPECT_FALSE(send->client_msg_id.empty()) << c.what;
    }
    const auto from = frames();
    EXPECT_EQ(harness_.error("velk_device_send", {{"deviceId", second_device_}, {"text", " \n "}}),
              velk_terminal::velk_chat::chats::messages::checked(" \n ").error().message);
    EXPECT_EQ(count_since(from, Case::send_message), 0u);
}

TEST_F(DevicesChatCommands, FilesGoToTheOneDeviceAndOnlyCleanCataloguedOnesAsAsked) {
    sign_in();
    const auto shared = write("plan.txt", "the plan");
    const auto line =
        harness_.value("velk_device_send_file", {{"deviceId", second_device_}, {"path", shared.string()}});
    EXPECT_EQ(line["attachment"]["name"], "plan.txt");

    const auto clean = write("report.txt", "the quarterly report");
    const auto holding = write("keys.txt", "AKIA...");
    for (const auto& path : {clean, holding}) {
        engine_.file(path.string());
        ok(engine_.db.execute("UPDATE files SET index_status = 'indexed' WHERE id = ?1", path.string()));
    }
    ok(engine_.db.execute(
        "INSERT INTO file_fields (file_id, key, value_num, extractor) VALUES (?1, 'holds_secrets', 1, 'mask_v1')",
        holding.string()));
    const struct {
        const char* what;
        fs::path path;
        std::string refused;  // empty: sent
    } cases[] = {
        {"a clean catalogued file", clean, ""},
        {"a file that holds a secret", holding, "secret"},
        {"a file the catalogue lacks", shared, "unknown"},
    };
    for (const auto& c : cases) {
        const auto from = frames();
        const auto answer =
            harness_.call("velk_device_send_known", {{"deviceId", second_device_}, {"path", c.path.string()}});
        if (c.refused.empty()) {
            ASSERT_TRUE(answer) << c.what << ": " << answer.error();
            EXPECT_EQ((*answer)["attachment"]["name"], c.path.filename().string());
        } else {
            EXPECT_EQ(answer, std::unexpected(c.refused)) << c.what;
        }
        EXPECT_EQ(count_since(from, Case::send_message), c.refused.empty() ? 1u : 0u) << c.what;
    }
    std::vector<std::string> landed;
    for (const auto& entry : history(*second_, devices_chat_)) {
        ASSERT_TRUE(entry.body && entry.body->kind.file());
        EXPECT_EQ(entry.body->to_device, second_device_);
        landed.push_back(entry.body->kind.file()->name);
    }
    EXPECT_EQ(landed, (std::vector<std::string>{"report.txt", "plan.txt"}));  // newest first
}

TEST_F(DevicesChatCommands, ASearchAsksEveryPairedDeviceItCanReach) {
    sign_in();
    auto& c = service_.sign_in("+447700900704");
    v0::Request::Kind open;
    open.set_open_direct_chat().peer_account_id = me_;
    const auto chat_ac = got(c.client->request(std::move(open))).chat_opened()->chat_id;
    pair(c.id, chat_ac, "Cleo's tablet");
    pair("0123456789abcdef0123456789abcdef", "a-chat-that-is-gone", "Old phone");

    const auto from = frames();
    EXPECT_EQ(harness_.value("velk_search_devices", {{"query", " \t "}}), 0);
    EXPECT_EQ(count_since(from, Case::send_message), 0u);

    velk_testing::LogCapture log("info");
    EXPECT_EQ(harness_.value("velk_search_devices", {{"query", "  tax return "}}), 2);
    EXPECT_EQ(texts(history(*b_, chat_ab_)), std::vector<std::string>{facts::search_text("tax return")});
    EXPECT_EQ(texts(history(c, chat_ac)), std::vector<std::string>{facts::search_text("tax return")});
    EXPECT_EQ(log.count("could not be asked to search: "), 1u);
    EXPECT_TRUE(log.has("[velk] Old phone could not be asked to search: ")) << log.text();
}

TEST_F(DevicesChatCommands, AFileIsAskedOnlyOfAPairedDevicesOwnChat) {
    sign_in();
    std::string upper = chat_ab_;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const struct {
        const char* what;
        std::string chat;
        std::string path;
        std::string refused;
    } cases[] = {
        {"a path of spaces", chat_ab_, "   ", std::string(no_file_named_text)},
        {"the devices chat", devices_chat_, "/x", not_device_chat_text},
        {"the paired chat in other letters", upper, "/x", not_device_chat_text},
        {"the paired chat with a trailing space", chat_ab_ + " ", "/x", not_device_chat_text},
    };
    ASSERT_NE(upper, chat_ab_);
    const auto from = frames();
    for (const auto& c : cases)
        EXPECT_EQ(harness_.error("velk_fetch_from_device", {{"chatId", c.chat}, {"path", c.path}}), c.refused)
            << c.what;
    EXPECT_EQ(count_since(from, Case::send_message), 0u);
    EXPECT_EQ(not_device_chat_text, "not a chat with a device of this computer");

    EXPECT_EQ(harness_.value("velk_fetch_from_device", {{"chatId", chat_ab_}, {"path", "  /home/b/tax.pdf "}}),
              nullptr);
    EXPECT_EQ(texts(history(*b_, chat_ab_)), std::vector<std::string>{"velk:send v0 /home/b/tax.pdf"});
}

TEST_F(DevicesChatCommands, TheSeenNumberNeverGoesDown) {
    sign_in();
    const struct {
        const char* what;
        json stored;  // null: nothing kept
        std::uint64_t seq;
        json after;
    } cases[] = {
        {"nothing kept", nullptr, 4, 4}, {"a higher one", 10, 12, 12},        {"a lower one", 12, 10, 12},
        {"the same", 12, 12, 12},        {"a negative kept", -3, 1, 1},       {"a fraction kept", 2.5, 1, 1},
        {"text kept", "x", 1, 1},        {"zero over a negative", -3, 0, -3},
    };
    for (const auto& c : cases) {
        auto db = ok(open_db_());
        ok(kept::forget(db, me_));
        if (!c.stored.is_null())
            ok(kept::put(db, me_, devices_seen_key, nlohmann::ordered_json::parse(c.stored.dump()), 1));
        EXPECT_EQ(harness_.value("velk_devices_seen", {{"seq", c.seq}}), nullptr) << c.what;
        EXPECT_EQ(kept_value(std::string(devices_seen_key)), c.after) << c.what;
    }
}

}  // namespace
}  // namespace velk_terminal::commands::velk_chat
