#include "velk_terminal/commands/mail.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "mail_servers.hpp"
#include "velk_terminal/core/db.hpp"
#include "korvex/extractor/mail.hpp"
#include "velk_terminal/mail/accounts.hpp"
#include "velk_testing/smtp_sink.hpp"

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
    velk_testing::SmtpSink sink;
    base::BlockingPool tasks;
    velk_testing::CommandHarness harness;
    std::shared_ptr<receive::Receiver> receiver;

    // Both servers' authorities, as the system's roots would hold them.
    fs::path roots() const {
        const fs::path file = temp.path() / "roots.pem";
        if (!fs::exists(file))
            ok(base::write_file_atomic(file, ok(base::read_file(dovecot.ca_file(), 1 << 20)) +
                                                 ok(base::read_file(sink.ca_file(), 1 << 20))));
        return file;
    }

    void SetUp() override {
        dovecot.add("INBOX", velk_testing::mail::message("hello", "body"));
        for (const char* part : {"cur", "new", "tmp"}) fs::create_directories(dovecot.folder("Sent") / part);
        dovecot.start();
        ok(database.init());
        receiver = std::make_shared<receive::Receiver>(receive::Services{
            .open_db = [this] { return database.open(); },
            .mail_dir = [this] { return temp.path() / "mail"; },
            .store = &store,
            .work = velk_terminal::commands::team::mail_work_access,
            .reader = std::make_shared<velk_terminal::mail::reading::ReaderProcess>(KORVEX_READER_PATH),
            .reach = {.limits = {}, .trusted_roots = roots()}});
        ok(velk_terminal::commands::mail::register_mail_commands(
            harness.router,
            {.receiver = receiver, .now_ms = [] { return std::int64_t{1'800'000'000'000}; }, .tasks = &tasks}));
    }

    json typed(std::uint16_t smtp_port = 587, std::string smtp_host = "smtp.example.test") const {
        return {{"imap_host", " localhost "}, {"imap_port", dovecot.port()}, {"smtp_host", smtp_host},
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
    // A work sign-in adds the mailbox through the same road.
    EXPECT_EQ(velk_terminal::commands::mail::add_work_mailbox(
                  {.receiver = receiver, .now_ms = [] { return std::int64_t{0}; }, .tasks = &tasks}),
              std::unexpected(std::string("refused: work:no-drive")));
    EXPECT_THAT(harness.error("mail_add_account", add("a@x", "pw", {{"imap_host", "h"}, {"imap_port", 70000},
                                                                    {"smtp_host", "h"}, {"smtp_port", 1}})),
                testing::HasSubstr("invalid args `servers`"));
    EXPECT_TRUE(store.items.empty());
}

TEST_F(MailCommands, ServersAreAnsweredFromThePresets) {
    EXPECT_EQ(harness.value("mail_servers", {{"address", "no at sign"}}), nullptr);
    EXPECT_EQ(harness.value("mail_servers", {{"address", "a@QQ.com"}})["code_hint"], "qq");
}

std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.is_regular_file()) out.push_back(entry.path());
    return out;
}

std::size_t on_server(const fs::path& maildir_folder) {
    return files_in(maildir_folder / "cur").size() + files_in(maildir_folder / "new").size();
}

// The account's mail is listed and read; a reply with a file reaches the
// SMTP server as built, is kept and listed under Sent, and its server copy
// lands in Dovecot's Sent folder without coming back on the next pass.
TEST_F(MailCommands, AReplyIsSentKeptListedAndCopiedToTheServer) {
    ASSERT_TRUE(harness.value("mail_add_account", add(Dovecot::user, "secret", typed(sink.port(), "localhost"))).is_object());
    receiver->receive_all();
    const json page{{"address", " Alice@example.test "}, {"offset", 0}, {"limit", 1000}};
    const auto listed = harness.value("mail_messages", page);
    ASSERT_EQ(listed.size(), 1u) << listed;
    const auto opened = harness.value("mail_message", {{"path", listed[0]["path"]}});
    EXPECT_EQ(opened["subject"], "hello");
    EXPECT_EQ(opened["attachments"], nlohmann::ordered_json::array());

    const fs::path file = temp.path() / "notes.txt";
    ok(base::write_file_atomic(file, "the notes"));
    const json draft{{"to", {"Ann Smith <ann@example.org>", " "}},
                     {"cc", json::array()},
                     {"subject", "Re: hello"},
                     {"text", "Thanks!"},
                     {"in_reply_to", "m1@example.org"},
                     {"references", {"m0@example.org"}},
                     {"attachments", {file.string()}}};
    EXPECT_EQ(harness.value("mail_send", {{"address", Dovecot::user}, {"draft", draft}}), nullptr);

    const auto received = sink.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].recipients, std::vector<std::string>{"ann@example.org"});
    const auto kept = files_in(temp.path() / "mail" / Dovecot::user / "Sent");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ok(base::read_file(kept[0], 1 << 20)), received[0].data);
    const auto read = korvex::extractor::email::parse_mail(received[0].data);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->references, (std::vector<std::string>{"m0@example.org", "m1@example.org"}));
    EXPECT_EQ(kept[0].stem().string() + "@example.test", *read->message_id);

    const auto after = harness.value("mail_messages", page);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0]["folder"], "Sent");
    EXPECT_EQ(after[0]["subject"], "Re: hello");
    EXPECT_EQ(after[0]["attachments"], 1);
    const auto mine = harness.value("mail_message", {{"path", after[0]["path"]}});
    EXPECT_EQ(mine["attachments"][0]["name"], "notes.txt");

    ASSERT_TRUE(velk_testing::eventually([&] { return on_server(dovecot.folder("Sent")) == 1; }));
    receiver->receive_all();
    EXPECT_EQ(files_in(temp.path() / "mail" / Dovecot::user / "Sent"), kept) << "the server's copy is not fetched back";
}

TEST_F(MailCommands, APageHoldsAtMostTwoHundredLines) {
    const fs::path inbox = temp.path() / "mail" / Dovecot::user / "INBOX";
    fs::create_directories(inbox);
    for (int i = 0; i < 201; ++i)
        ok(base::write_file_atomic(inbox / fmt::format("1-{}.eml", i + 1), velk_testing::mail::message("m", "x")));
    const json page{{"address", Dovecot::user}, {"offset", 0}, {"limit", 1000}};
    EXPECT_EQ(harness.value("mail_messages", page).size(), 200u);
    EXPECT_EQ(harness.value("mail_messages", {{"address", Dovecot::user}, {"offset", 200}, {"limit", 1000}}).size(), 1u);
}

TEST_F(MailCommands, AMessageIsAnsweredWithLineFeedsAndItsUnreadableFilesMarked) {
    const fs::path path = temp.path() / "mail" / Dovecot::user / "INBOX" / "1-1.eml";
    std::string bytes =
        velk_testing::mail::message("lines", "one\r\ntwo\r\n\r\nthree", {{"a.txt", "a"}, {"b.bin", "lost"}});
    bytes.replace(bytes.find(base::to_base64("lost")), base::to_base64("lost").size(), "!!!!");
    fs::create_directories(path.parent_path());
    ok(base::write_file_atomic(path, bytes));
    const auto opened = harness.value("mail_message", {{"path", path.string()}});
    EXPECT_EQ(opened["text"], "one\ntwo\n\nthree");
    EXPECT_EQ(opened["attachments"].dump(),
              R"([{"name":"a.txt","path":null},{"name":"b.bin","path":null,"unreadable":true}])");
}

TEST_F(MailCommands, MessagesOutsideTheMailFolderAreNotHere) {
    const fs::path mail = temp.path() / "mail" / Dovecot::user / "INBOX";
    fs::create_directories(mail);
    const std::string bytes = velk_testing::mail::message("private", "x");
    ok(base::write_file_atomic(temp.path() / "outside.eml", bytes));
    fs::create_symlink(temp.path() / "outside.eml", mail / "link.eml");
    for (const fs::path& path : {temp.path() / "outside.eml", mail / ".." / ".." / ".." / "outside.eml",
                                mail / "link.eml", mail / "missing.eml"}) {
        EXPECT_EQ(harness.error("mail_message", {{"path", path.string()}}), "That message is not here.") << path;
    }
    EXPECT_THAT(harness.error("mail_messages", {{"address", "../x"}, {"offset", 0}, {"limit", 5}}),
                testing::HasSubstr("cannot be a mail account"));
}

TEST_F(MailCommands, SendingRefusesBeforeTheServerIsAsked) {
    const json draft{{"to", {"  "}}, {"subject", "s"}, {"text", "t"}};
    EXPECT_EQ(json::parse(harness.error("mail_send", {{"address", "nobody@example.test"}, {"draft", draft}})),
              (json{{"kind", "other"}, {"text", "no such account"}}));
    ASSERT_TRUE(harness.value("mail_add_account", add(Dovecot::user, "secret", typed(sink.port(), "localhost"))).is_object());
    EXPECT_EQ(json::parse(harness.error("mail_send", {{"address", Dovecot::user}, {"draft", draft}})),
              (json{{"kind", "nobody"}, {"text", ""}}));
    EXPECT_THAT(harness.error("mail_send", {{"address", Dovecot::user}, {"draft", {{"to", {"a@x"}}}}}),
                testing::HasSubstr("missing field `subject`"));
    store.items.clear();
    EXPECT_EQ(json::parse(harness.error("mail_send", {{"address", Dovecot::user},
                                                      {"draft", {{"to", {"a@x"}}, {"subject", ""}, {"text", ""}}}})),
              (json{{"kind", "refused"}, {"text", ""}}));
    EXPECT_TRUE(sink.received().empty());
}

}  // namespace
