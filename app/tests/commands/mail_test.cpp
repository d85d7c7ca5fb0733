#include "velk_terminal/commands/mail.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "mail_servers.hpp"
#include "velk_terminal/db.hpp"
#include "velk_terminal/mail/accounts.hpp"

namespace {

namespace fs = std::filesystem;
namespace accounts = velk_terminal::mail::accounts;
namespace receive = velk_terminal::mail::receive;
using nlohmann::json;
using velk_testing::ok;
using velk_testing::mail::Dovecot;
using velk_testing::mail::MemoryStore;

struct MailCommands : ::testing::Test {
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    velk_terminal::db::AppDatabase database{temp.path() / "velk.db"};
    MemoryStore store;
    Dovecot dovecot;
    velk_testing::CommandHarness harness;
    std::shared_ptr<receive::Receiver> receiver;

    void SetUp() override {
        dovecot.add("INBOX", velk_testing::mail::message("hello", "body"));
        dovecot.start();
        ok(database.init());
        receiver = std::make_shared<receive::Receiver>(receive::Services{
            .open_db = [this] { return database.open(); },
            .mail_dir = [this] { return temp.path() / "mail"; },
            .store = &store,
            .work = velk_terminal::commands::team::mail_work_access,
            .reader = std::make_shared<velk_terminal::mail::reading::ReaderProcess>(KORVEX_READER_PATH),
            .reach = velk_testing::mail::reach(dovecot)});
        ok(velk_terminal::commands::mail::register_mail_commands(
            harness.router, {.receiver = receiver, .now_ms = [] { return std::int64_t{42}; }}));
    }

    json typed(std::uint16_t smtp_port = 587) const {
        return {{"imap_host", " localhost "}, {"imap_port", dovecot.port()}, {"smtp_host", "smtp.example.test"},
                {"smtp_port", smtp_port}};
    }
    json add(std::string address, std::string password, json servers) {
        return {{"address", address}, {"password", password}, {"name", " Alice "}, {"servers", servers}};
    }
};

TEST_F(MailCommands, AnAccountIsKeptOnlyAfterItsTestPasses) {
    const std::string wrong = harness.error("mail_add_account", add(Dovecot::user, "nope", typed()));
    EXPECT_EQ(json::parse(wrong)["kind"], "refused");
    EXPECT_EQ(harness.value("mail_accounts"), nlohmann::ordered_json::array());
    EXPECT_TRUE(store.items.empty());

    EXPECT_EQ(harness.value("mail_add_account", add(" Alice@Example.TEST", "secret", typed())).dump(), R"({"inbox":1})");
    const auto listed = harness.value("mail_accounts");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["address"], Dovecot::user);
    EXPECT_EQ(listed[0]["name"], "Alice");
    EXPECT_EQ(listed[0]["imap_host"], "localhost");
    EXPECT_EQ(listed[0]["smtp_starttls"], true);
    EXPECT_EQ(store.items.at("mail-alice@example.test"), "secret");
    // The pass the command started writes the inbox.
    EXPECT_TRUE(velk_testing::eventually([&] {
        std::error_code error;
        return !fs::is_empty(temp.path() / "mail" / Dovecot::user / "INBOX", error) && !error;
    }));

    EXPECT_TRUE(harness.value("mail_add_account", add(Dovecot::user, "secret", typed(465))).is_object());
    EXPECT_EQ(harness.value("mail_accounts")[0]["smtp_starttls"], false);
}

TEST_F(MailCommands, RefusalsComeBeforeAnyConnection) {
    struct Case {
        const char* name;
        json args;
        std::string kind;
    };
    const std::vector<Case> cases{
        {"no preset", add("a@unknown.example", "pw", nullptr), "servers"},
        {"the work marker as a password", add("a@gmail.com", "velk-work-account", nullptr), "refused"},
        {"an address that climbs out", add("../../x", "pw", typed()), "other"},
        {"an address with a slash", add("a/b@x", "pw", typed()), "other"},
    };
    for (const auto& c : cases) {
        const std::string text = harness.error("mail_add_account", c.args);
        EXPECT_EQ(json::parse(text)["kind"], c.kind) << c.name << ": " << text;
    }
    EXPECT_EQ(json::parse(harness.error("mail_add_work_account")),
              (json{{"kind", "refused"}, {"text", "work:no-drive"}}));
    EXPECT_THAT(harness.error("mail_add_account", add("a@x", "pw", {{"imap_host", "h"}, {"imap_port", 70000},
                                                                    {"smtp_host", "h"}, {"smtp_port", 1}})),
                testing::HasSubstr("invalid args `servers`"));
    EXPECT_TRUE(store.items.empty());
}

TEST_F(MailCommands, ServersAreAnsweredFromThePresets) {
    EXPECT_EQ(harness.value("mail_servers", {{"address", "no at sign"}}), nullptr);
    EXPECT_EQ(harness.value("mail_servers", {{"address", "a@QQ.com"}})["code_hint"], "qq");
    EXPECT_THAT(harness.error("mail_messages", {{"address", "a@x"}, {"offset", 0}, {"limit", 1}}),
                testing::HasSubstr("not available"));
}

}  // namespace
