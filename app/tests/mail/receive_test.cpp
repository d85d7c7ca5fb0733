/*
 * Runs the mail receiver against a Dovecot server, a scripted server or no accounts at all, and
 * checks what lands on disk, in SQLite and in the log. The fixture holds the paths and the secret
 * store, and services() hands them to a Receiver, partly as callbacks. The last two cases replace
 * the callback that opens the database and count its calls, two for each pass, to tell how many
 * passes have run.
 */
#include "velk_terminal/mail/receive.hpp"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mail_servers.hpp"
#include "velk_terminal/commands/team/work_access.hpp"
#include "velk_terminal/mail/messages.hpp"
#include "velk_testing/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace receive = velk_terminal::mail::receive;
namespace accounts = velk_terminal::mail::accounts;
using velk_terminal::mail::reading::ReaderProcess;
using velk_testing::ok;
using velk_testing::mail::Dovecot;
using velk_testing::mail::MemoryStore;
using velk_testing::mail::message;
using namespace std::chrono_literals;

// The callbacks made by services() capture this, so a Receiver must not outlive the fixture. temp
// comes first because both paths are built from it.
struct Receiving : ::testing::Test {
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    fs::path db_path = temp.path() / "velk.db";
    fs::path mail_dir = temp.path() / "mail";
    MemoryStore store;
    std::atomic<int> opened = 0;

    receive::Services services(velk_terminal::mail::imap::Reach reach = {}) {
        return {.open_db =
                    [this] {
                        ++opened;
                        return base::sqlite::Connection::open(db_path);
                    },
                .mail_dir = [this] { return mail_dir; },
                .store = &store,
                .work = velk_terminal::commands::team::mail_work_access,
                .reader = std::make_shared<ReaderProcess>(KORVEX_READER_PATH),
                .reach = reach};
    }
    void add_account(const std::string& address, std::uint16_t port, std::optional<std::string> secret) {
        auto db = ok(base::sqlite::Connection::open(db_path));
        // keep gets a throwaway store, so the fixture's store holds just what the caller passed: a
        // password, the work marker or, with nullopt, no entry at all.
        MemoryStore scratch;
        const auto account = accounts::Account::make(
            address, "", {.imap_host = "localhost", .imap_port = port, .smtp_host = "localhost", .smtp_port = 465});
        ok(accounts::keep(db, scratch, account, "", 1));
        if (secret) store.items[accounts::secret_entry(address)] = *secret;
    }
    std::vector<std::string> names(const std::string& local) {
        std::vector<std::string> out;
        std::error_code error;
        // With the error_code, a missing folder gives an empty iterator instead of an exception,
        // which the checks on skipped folders rely on.
        for (const auto& entry : fs::directory_iterator(mail_dir / Dovecot::user / local, error)) out.push_back(entry.path().filename());
        std::ranges::sort(out);
        return out;
    }
};

TEST_F(Receiving, APassSyncsInboxAndKeptFoldersOfEveryAccountItCanSignIn) {
    Dovecot dovecot;
    dovecot.add("INBOX", message("hello", "in the inbox"));
    dovecot.add("INBOX", message("again", "second"));
    dovecot.add("INBOX", message("third", "third"));
    dovecot.add("Work", message("report", "see the file", {{"Report.pdf", "%PDF"}, {"report.PDF", "two"}}));
    dovecot.add("Work", message("plan", "plan"));
    dovecot.add("Papers", message("kept paper", "archive"));
    // An IMAP folder name in modified UTF-7; its mail is kept under the decoded name, 日本語.
    dovecot.add("&ZeVnLIqe-", message("japanese", "folder"));
    dovecot.add("Bin", message("binned", "trash by use"));
    dovecot.add("Everything", message("all", "virtual"));
    dovecot.add("Drafts", message("draft", "by name"));
    dovecot.start();
    // Neither this account nor the next can sign in. Each is logged with its reason, and the third
    // must still be fetched.
    add_account("nokey@example.test", dovecot.port(), std::nullopt);
    add_account("work@example.test", dovecot.port(), std::string(accounts::work_marker));
    add_account(Dovecot::user, dovecot.port(), "secret");

    velk_testing::LogCapture log("info");
    receive::Receiver receiver(services(velk_testing::mail::reach(dovecot)));
    receiver.receive_all();
    EXPECT_TRUE(log.has("[mail] nokey@example.test: no password kept; not fetched"));
    EXPECT_TRUE(log.has("[mail] work@example.test: not fetched: refused work:no-drive"));
    // Seven is three from INBOX, two from Work and one each from Papers and 日本語.
    EXPECT_TRUE(log.has("[mail] alice@example.test: 7 new messages kept")) << log.text();
    EXPECT_EQ(names("INBOX").size(), 3u);
    EXPECT_THAT(names("Work"), testing::SizeIs(3));  // two messages and one attachments folder
    EXPECT_EQ(names("Papers").size(), 1u);
    EXPECT_EQ(names("日本語").size(), 1u);
    for (const char* skipped : {"Bin", "Everything", "Drafts"}) EXPECT_TRUE(names(skipped).empty()) << skipped;
    const auto work = names("Work");
    const auto report = std::ranges::find_if(work, [](const auto& n) { return n.ends_with(".files"); });
    ASSERT_NE(report, work.end());
    EXPECT_THAT(velk_testing::names_in(mail_dir / Dovecot::user / "Work" / *report),
                testing::UnorderedElementsAre("Report.pdf", "report (2).PDF"));

    // A second pass finds nothing new, so the log line is still there once and the table still has
    // seven rows.
    receiver.receive_all();
    EXPECT_EQ(log.count("new messages kept"), 1u);
    auto db = ok(base::sqlite::Connection::open(db_path));
    EXPECT_EQ(ok(velk_terminal::mail::messages::list(db, Dovecot::user, 0, 100)).size(), 7u);
}

TEST_F(Receiving, AnUnreachableInboxSkipsTheOtherFoldersButStillLogsOut) {
    // The server lets the client in, answers one more command, then reads the next and stays
    // silent until the 500 ms limit ends the wait. Going on to other folders would need a LIST,
    // which must not be among the lines heard.
    velk_testing::mail::ScriptedServer server([](velk_testing::mail::Wire& wire) {
        velk_testing::mail::greet_and_let_in(wire);
        wire.send(wire.tag() + " OK id\r\n");
        (void)wire.line();  // EXAMINE, never answered
        wire.until_closed();
    });
    add_account(Dovecot::user, server.port(), "pw");
    velk_testing::LogCapture log("info");
    receive::Receiver receiver(services(server.reach(500ms)));
    receiver.receive_all();
    EXPECT_TRUE(log.has("[mail] alice@example.test: not fetched: unreachable the server did not answer"));
    EXPECT_THAT(server.heard(), testing::Not(testing::Contains(testing::HasSubstr("LIST"))));
}

TEST_F(Receiving, PassesRunOneAtATimeInTheOrderAsked) {
    std::atomic<int> inside = 0, most = 0;
    auto s = services();
    s.open_db = [&, db = db_path] {
        // The 20 ms sleep holds the open long enough for an overlapping pass to be seen, which
        // would lift most to 2.
        const int now = ++inside;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(20ms);
        --inside;
        ++opened;
        return base::sqlite::Connection::open(db);
    };
    receive::Receiver receiver(s);
    // Three passes are asked for, two here and one by receive_all on another thread. At two opens
    // each, that makes six.
    receiver.start_pass();
    receiver.start_pass();
    std::thread beside([&] { receiver.receive_all(); });
    beside.join();
    EXPECT_TRUE(velk_testing::eventually([&] { return opened == 6; }));
    EXPECT_EQ(most, 1);
}

TEST_F(Receiving, TheLoopWaitsAfterEachPassEndsAndAddsTheMailFolderOnce) {
    base::ManualClock clock;
    std::atomic<int> added = 0;
    auto s = services();
    // Each pass takes 100 s on the clock.
    s.open_db = [&, db = db_path] {
        // Of the two opens in a pass, only the first moves the clock, by 50 s. Time spent inside a
        // pass is what tells a wait counted from its end from one counted from its start.
        if (++opened % 2 == 1) clock.advance(50s);
        return base::sqlite::Connection::open(db);
    };
    auto receiver = std::make_shared<receive::Receiver>(s);
    const auto loop = receive::receive_now_and_then(
        receiver,
        [&](const fs::path& folder) -> base::Result<void> {
            EXPECT_EQ(folder, mail_dir);
            // The first call fails, so the loop must ask again after the next pass. Once a call
            // succeeds, no more follow.
            if (++added == 1) return base::fail(base::ErrorKind::io, "not yet");
            return {};
        },
        clock);
    // The clock is moved only once the loop sleeps on it; moved earlier, the wait would begin from
    // the later time.
    clock.wait_for_sleepers(1);
    clock.advance(19s);
    EXPECT_EQ(opened, 0);
    clock.advance(1s);
    ASSERT_TRUE(velk_testing::eventually([&] { return opened == 2; }));
    clock.wait_for_sleepers(1);
    EXPECT_EQ(added, 0);  // no mail folder yet
    fs::create_directories(mail_dir);
    // The wait is 600 s from the end of the pass. Counted from its start, 50 s would be gone
    // already and a new pass would begin within these 599 s.
    clock.advance(599s);
    EXPECT_EQ(opened, 2);
    clock.advance(1s);
    EXPECT_TRUE(velk_testing::eventually([&] { return added == 1; }));
    clock.wait_for_sleepers(1);
    clock.advance(600s);
    EXPECT_TRUE(velk_testing::eventually([&] { return added == 2; }));
    clock.wait_for_sleepers(1);
    clock.advance(600s);
    EXPECT_TRUE(velk_testing::eventually([&] { return opened == 8; }));
    clock.wait_for_sleepers(1);
    EXPECT_EQ(added, 2);
}

}  // namespace
