#include "velk_terminal/mail/fetch.hpp"

#include <set>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mail_servers.hpp"
#include "velk_terminal/mail/attachments.hpp"
#include "velk_terminal/mail/messages.hpp"
#include "velk_testing/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace attachments = velk_terminal::mail::attachments;
namespace fetch = velk_terminal::mail::fetch;
namespace imap = velk_terminal::mail::imap;
using velk_terminal::mail::reading::ReaderProcess;
using velk_testing::ok;
using velk_testing::mail::Dovecot;
using velk_testing::mail::message;
using velk_testing::mail::ScriptedServer;
using velk_testing::mail::Wire;
using namespace std::chrono_literals;

constexpr const char* address = "alice@example.test";

struct Sync : ::testing::Test {
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    fs::path mail_dir = temp.path() / "mail";
    fetch::PassDatabase database{{}, ok(base::sqlite::Connection::open(temp.path() / "velk.db"))};
    ReaderProcess reader{KORVEX_READER_PATH};

    imap::Outcome<std::uint32_t> sync(imap::Session& session, std::string folder = "INBOX", std::string local = "INBOX") {
        return fetch::fetch_folder(session, database, reader, {mail_dir, address, folder, local});
    }
    imap::Outcome<std::uint32_t> sync(const Dovecot& dovecot) {
        auto connection = imap::connect("localhost", dovecot.port(), velk_testing::mail::reach(dovecot));
        if (!connection) return std::unexpected(connection.error());
        auto session = imap::open_over(std::move(*connection), address, "secret");
        if (!session) return std::unexpected(session.error());
        auto synced = sync(*session);
        (void)session->logout();
        return synced;
    }
    std::optional<std::pair<std::uint32_t, std::uint32_t>> state(std::string_view folder = "INBOX") {
        return ok(fetch::state(database.connection, address, folder));
    }
    // Each message file's bytes, by name.
    std::map<std::string, std::string> files(std::string_view local = "INBOX") {
        std::map<std::string, std::string> out;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(mail_dir / address / local, error)) {
            if (entry.path().extension() == ".eml") out[entry.path().filename()] = ok(base::read_file(entry.path(), 1 << 20));
        }
        return out;
    }
    std::vector<std::string> subjects() {
        std::vector<std::string> out;
        for (const auto& line : ok(velk_terminal::mail::messages::list(database.connection, address, 0, 1000)))
            out.push_back(line.subject);
        std::ranges::sort(out);
        return out;
    }
};

TEST_F(Sync, AFirstSyncKeepsTheNewest500AndLaterOnesOnlyWhatIsNew) {
    Dovecot dovecot;
    for (int i = 1; i <= 520; ++i) dovecot.add("INBOX", message(fmt::format("m{:03}", i), "hello"));
    dovecot.start();
    EXPECT_EQ(sync(dovecot).value(), 500u);
    const auto [validity, last] = *state();
    EXPECT_EQ(last, 520u);
    const auto kept = files();
    EXPECT_EQ(kept.size(), 500u);
    EXPECT_TRUE(kept.contains(fmt::format("{}-21.eml", validity)));
    EXPECT_FALSE(kept.contains(fmt::format("{}-20.eml", validity)));
    EXPECT_EQ(subjects().front(), "m021");
    for (int i = 0; i < 3; ++i) dovecot.add("INBOX", message(fmt::format("new{}", i), "more"));
    EXPECT_EQ(sync(dovecot).value(), 3u);
    EXPECT_EQ(sync(dovecot).value(), 0u);
    EXPECT_EQ(state()->second, 523u);
    EXPECT_EQ(files().size(), 503u);
}

// However the folder's UIDVALIDITY changes, each message is kept, listed
// and found once, and nothing kept before is deleted.
TEST_F(Sync, AChangedUidValidityKeepsEachMessageOnce) {
    struct Case {
        const char* name;
        std::function<void(Dovecot&)> before;  // after the first sync's messages arrived
        std::function<void(Dovecot&)> between;  // after the first sync
        std::size_t files;
        std::vector<std::string> subjects;
    };
    const auto add = [](std::string subject) {
        return [subject](Dovecot& d) { d.add("INBOX", message(subject, "text of " + subject)); };
    };
    const std::vector<Case> cases{
        {"no new mail", add("c"), [](Dovecot&) {}, 3, {"a", "b", "c"}},
        {"new mail", add("c"), add("d"), 4, {"a", "b", "c", "d"}},
        {"an expunge", add("c"), [](Dovecot& d) { d.doveadm({"expunge", "-u", Dovecot::user, "mailbox", "INBOX", "uid", "2"}); },
         3, {"a", "b", "c"}},
        // The first sync had kept only the first message when the UIDVALIDITY changed.
        {"during a first sync", [](Dovecot&) {},
         [&](Dovecot&) {
             const auto [validity, last] = *state();
             const auto second = fetch::message_path(mail_dir, address, "INBOX", validity, 2);
             ok(database.connection.execute("DELETE FROM velk_mail_messages WHERE path = ?1", second.string()));
             fs::remove(second);
             ok(fetch::set_state(database.connection, address, "INBOX", validity, 1));
         },
         2, {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(mail_dir);
        ok(database.connection.execute_batch("DROP TABLE IF EXISTS velk_mail_state; DROP TABLE IF EXISTS velk_mail_messages"));
        Dovecot dovecot;
        add("a")(dovecot);
        add("b")(dovecot);
        c.before(dovecot);
        dovecot.start();
        ASSERT_TRUE(sync(dovecot));
        c.between(dovecot);
        const auto first_files = files();
        dovecot.set_uid_validity("INBOX", state()->first + 1000);
        ASSERT_TRUE(sync(dovecot));
        ASSERT_TRUE(sync(dovecot));
        const auto kept = files();
        for (const auto& [name, bytes] : first_files) EXPECT_EQ(kept.at(name), bytes) << name;
        EXPECT_EQ(kept.size(), c.files);
        std::set<std::string> distinct;
        for (const auto& [name, bytes] : kept) distinct.insert(bytes);
        EXPECT_EQ(distinct.size(), kept.size());
        EXPECT_EQ(subjects(), c.subjects);
    }
}

// The script's folder: EXAMINE, SEARCH and UID FETCH answered as given.
struct Folder {
    std::uint32_t exists = 3;
    std::optional<std::uint32_t> validity = 9;
    std::string search = "1 2 3";
    std::string answers{};  // the FETCH answers before the tagged OK
    bool stall = false;     // no tagged OK: the server stops answering
};

ScriptedServer::Script serving(Folder folder) {
    return [folder](Wire& wire) {
        velk_testing::mail::greet_and_let_in(wire);
        wire.send(wire.tag() + " OK id\r\n");
        for (;;) {
            const auto line = wire.line();
            if (!line) return;
            const std::string tag = line->substr(0, line->find(' '));
            if (line->find(" EXAMINE ") != std::string::npos) {
                std::string answer = fmt::format("* {} EXISTS\r\n", folder.exists);
                if (folder.validity) answer += fmt::format("* OK [UIDVALIDITY {}] ok\r\n", *folder.validity);
                wire.send(answer + tag + " OK [READ-ONLY] examined\r\n");
            } else if (line->find(" UID SEARCH ") != std::string::npos) {
                wire.send("* SEARCH " + folder.search + "\r\n" + tag + " OK searched\r\n");
            } else if (line->find(" UID FETCH ") != std::string::npos) {
                wire.send(folder.answers);
                if (folder.stall) {
                    wire.until_closed();
                    return;
                }
                wire.send(tag + " OK fetched\r\n");
            } else {
                wire.send(tag + " OK\r\n");
            }
        }
    };
}

std::string fetched(std::uint32_t uid, std::string_view body) {
    return fmt::format("* {} FETCH (UID {} BODY[] {{{}}}\r\n{})\r\n", uid, uid, body.size(), body);
}

TEST_F(Sync, WhatTheServerAnswersDecidesWhatIsWrittenAndKept) {
    const std::string one = message("one", "1"), two = message("two", "2");
    struct Case {
        const char* name;
        Folder folder;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> kept_state;  // before the sync
        imap::Outcome<std::uint32_t> result;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> state;
        std::vector<std::string> files;
        std::vector<std::string> not_sent;  // commands that must not be on the wire
    };
    const std::vector<Case> cases{
        {"an empty folder", {.exists = 0}, {}, 0u, std::pair{9u, 0u}, {}, {"UID SEARCH"}},
        {"the highest UID below the start", {.search = "7"}, std::pair{9u, 7u}, 0u, std::pair{9u, 7u}, {}, {"UID FETCH"}},
        {"no UIDVALIDITY", {.validity = std::nullopt, .search = "5", .answers = fetched(5, one)}, {}, 1u,
         std::pair{0u, 5u}, {"0-5.eml"}, {}},
        {"answers without UID or body",
         {.search = "1 2 3", .answers = "* 1 FETCH (FLAGS ())\r\n* 2 FETCH (UID 2)\r\n" + fetched(3, one)}, {}, 1u,
         std::pair{9u, 3u}, {"9-3.eml"}, {}},
        {"a stall after two", {.search = "1 2 3", .answers = fetched(1, one) + fetched(2, two), .stall = true}, {},
         std::unexpected(imap::Refused{"unreachable", "a message did not arrive in time"}), std::pair{9u, 2u},
         {"9-1.eml", "9-2.eml"}, {}},
        {"another UIDVALIDITY kept", {.search = "4", .answers = fetched(4, two)}, std::pair{8u, 40u}, 1u,
         std::pair{9u, 4u}, {"9-4.eml"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(mail_dir);
        ok(database.connection.execute_batch("DROP TABLE IF EXISTS velk_mail_state"));
        if (c.kept_state) ok(fetch::set_state(database.connection, address, "INBOX", c.kept_state->first, c.kept_state->second));
        ScriptedServer server(serving(c.folder));
        {
            auto session = ok(imap::open_over(ok(imap::connect("localhost", server.port(), server.reach(20s, 500ms))),
                                              address, "pw"));
            EXPECT_EQ(sync(session), c.result);
        }
        EXPECT_EQ(state(), c.state);
        std::vector<std::string> names;
        for (const auto& [name, bytes] : files()) names.push_back(name);
        EXPECT_EQ(names, c.files);
        const auto heard = server.heard();
        for (const auto& command : c.not_sent) EXPECT_THAT(heard, testing::Not(testing::Contains(testing::HasSubstr(command))));
        EXPECT_THAT(heard, testing::Not(testing::Contains(testing::HasSubstr("STORE"))));
    }
}

// Each CRLF of the message served as CR CR LF, as one server sent its lines.
std::string doubled_line_ends(std::string_view message) {
    std::string out;
    for (std::size_t at = 0; at < message.size();) {
        const auto end = message.find("\r\n", at);
        if (end == std::string_view::npos) {
            out += message.substr(at);
            break;
        }
        out += std::string(message.substr(at, end - at)) + "\r\r\n";
        at = end + 2;
    }
    return out;
}

// A server that ends its lines CR CR LF: every file lands whole and the text
// reads right; a part that still decodes to nothing is said once and kept as
// no file.
TEST_F(Sync, LinesEndingInTwoCarriageReturnsStillGiveWholeFiles) {
    const std::string big(300'000, 'z');
    const std::string whole = doubled_line_ends(
        message("Files", "first line\r\nsecond line", {{"report.pdf", "%PDF-1.4 report"}, {"big.bin", big}}));
    std::string broken = message("Broken", "see", {{"lost.bin", "never decoded"}});
    broken.replace(broken.find(base::to_base64("never decoded")), base::to_base64("never decoded").size(), "!!!!");
    velk_testing::LogCapture log("warn");
    ScriptedServer server(
        serving({.search = "1 2", .answers = fetched(1, whole) + fetched(2, doubled_line_ends(broken))}));
    {
        auto session =
            ok(imap::open_over(ok(imap::connect("localhost", server.port(), server.reach())), address, "pw"));
        EXPECT_EQ(sync(session).value(), 2u);
    }
    const fs::path first = fetch::message_path(mail_dir, address, "INBOX", 9, 1);
    const fs::path second = fetch::message_path(mail_dir, address, "INBOX", 9, 2);
    EXPECT_EQ(ok(base::read_file(attachments::folder_of(first) / "report.pdf", 1 << 20)), "%PDF-1.4 report");
    EXPECT_EQ(ok(base::read_file(attachments::folder_of(first) / "big.bin", 1 << 20)), big);
    EXPECT_EQ(reader.parse(first)->text, "first line\nsecond line");
    EXPECT_EQ(subjects(), (std::vector<std::string>{"Broken", "Files"}));

    EXPECT_EQ(velk_testing::names_in(attachments::folder_of(second)), std::vector<std::string>{});
    const auto kept = attachments::kept(reader, second);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].name, "lost.bin");
    EXPECT_EQ(kept[0].file, std::nullopt);
    EXPECT_TRUE(kept[0].unreadable);
    EXPECT_EQ(ok(attachments::catch_up(database.connection, reader, address)), 0u);
    EXPECT_EQ(log.count("\"lost.bin\" holds data that decodes to nothing"), 1u) << log.text();
    EXPECT_FALSE(log.has("report.pdf")) << log.text();
}

TEST_F(Sync, AChangedUidValidityIsToldOnceWithTheFolder) {
    velk_testing::LogCapture log("warn");
    ok(fetch::set_state(database.connection, address, "Old Mail", 8, 40));
    for (int pass = 0; pass < 2; ++pass) {
        ScriptedServer server(serving({.search = "4", .answers = fetched(4, message("one", "1"))}));
        auto session =
            ok(imap::open_over(ok(imap::connect("localhost", server.port(), server.reach())), address, "pw"));
        EXPECT_TRUE(sync(session, "Old Mail", "Old Mail"));
    }
    EXPECT_EQ(log.count("new UIDVALIDITY"), 1u) << log.text();
    EXPECT_TRUE(log.has("the folder Old Mail has a new UIDVALIDITY (9, was 8)")) << log.text();
}

TEST_F(Sync, AMessageSentFromHereIsNotKeptTwiceFromTheServersSentFolder) {
    const std::string ours = message("sent by us", "hi", {}, "Alice <alice@example.test>", "abc123@example.test");
    const std::string theirs = message("sent elsewhere", "hi", {}, "Alice <alice@example.test>", "zzz@example.test");
    ASSERT_TRUE(ok(fetch::keep_once(mail_dir / address / "Sent" / "abc123.eml", ours)));
    for (const auto& [folder, local, expected] :
         std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
             {"Sent", "Sent", {"9-2.eml", "abc123.eml"}}, {"INBOX", "INBOX", {"9-1.eml", "9-2.eml"}}}) {
        ScriptedServer server(serving({.search = "1 2", .answers = fetched(1, ours) + fetched(2, theirs)}));
        {
            auto session = ok(imap::open_over(ok(imap::connect("localhost", server.port(), server.reach())), address, "pw"));
            EXPECT_EQ(sync(session, folder, local).value(), 1u + (local == "INBOX")) << folder;
        }
        std::vector<std::string> names;
        for (const auto& [name, bytes] : files(local)) names.push_back(name);
        EXPECT_EQ(names, expected) << folder;
        EXPECT_EQ(state(folder)->second, 2u) << folder;
    }
}

TEST_F(Sync, AFileThatCannotBeWrittenLeavesTheStateForTheNextSync) {
    fs::create_directories(mail_dir / address);
    ok(base::write_file_atomic(mail_dir / address / "INBOX", "a file where the folder goes"));
    ScriptedServer server(serving({.search = "1", .answers = fetched(1, message("one", "1"))}));
    {
        auto session = ok(imap::open_over(ok(imap::connect("localhost", server.port(), server.reach())), address, "pw"));
        const auto synced = sync(session);
        ASSERT_FALSE(synced);
        EXPECT_EQ(synced.error().kind, "other");
    }
    EXPECT_FALSE(state());
}

}  // namespace
