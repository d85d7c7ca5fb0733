/*
 * Checks what becomes of a message's copy after sending: whether the provider files it itself,
 * which server folder receives it, and what the log says. The provider check is a plain table of
 * host names. The other two tests start a new Dovecot for each case, so no folder or message
 * carries over. One opens a session itself and reads the returned folder name; the other goes
 * through copy_to_server, whose outcome shows only in the log and on disk. Both count files in the
 * server's maildir, so the result does not rest on the client's own account of it.
 */
#include "velk_terminal/mail/sent.hpp"

#include <gtest/gtest.h>

#include "mail_servers.hpp"
#include "velk_terminal/mail/receive.hpp"
#include "velk_testing/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace sent = velk_terminal::mail::sent;
using velk_terminal::mail::accounts::Account;
using velk_terminal::mail::accounts::SignIn;
using velk_testing::ok;
using velk_testing::mail::Dovecot;

TEST(MailSent, OnlyTheProvidersThatFileSentMailKeepItThemselves) {
    struct Case {
        const char* host;
        bool keeps;
    };
    // The host is matched whole, ignoring case and surrounding spaces: " SMTP.GMAIL.COM " counts
    // as Gmail, while a longer name that merely begins with it does not. An empty host is answered
    // with false.
    const std::vector<Case> cases{{"smtp.gmail.com", true},      {" SMTP.GMAIL.COM ", true},
                                  {"smtp.office365.com", true},  {"smtp-mail.outlook.com", true},
                                  {"smtp.gmail.com.evil", false}, {"smtp.qq.com", false},
                                  {"", false}};
    for (const auto& c : cases) EXPECT_EQ(sent::server_keeps_sent(c.host), c.keeps) << c.host;
}

std::size_t messages_in(const fs::path& maildir_folder) {
    std::size_t n = 0;
    // A maildir message may lie in either directory, depending on whether a session has picked it
    // up yet. A missing directory sets the error and gives an empty walk, so it adds 0.
    for (const char* part : {"cur", "new"}) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(maildir_folder / part, error)) n += entry.is_regular_file();
    }
    return n;
}

TEST(MailSent, TheCopyGoesToTheMarkedFolderElseTheFirstKnownName) {
    struct Case {
        const char* name;
        std::vector<std::string> folders;
        std::optional<std::string> chosen;
    };
    // Order on the server does not decide: "Sent Messages" wins although "sent items" was added
    // before it. "Sentinel" shows that a name must match whole, not by its beginning.
    const std::vector<Case> cases{
        {"names in their order", {"sent items", "Sent Messages", "Sent"}, "Sent Messages"},
        {"the \\Sent mark before any name", {"Sent", "Outbox"}, "Outbox"},
        {"a Chinese provider's name", {"Drafts", "&XfJT0ZAB-"}, "&XfJT0ZAB-"},
        {"none", {"Drafts", "Sentinel"}, std::nullopt},
    };
    for (const auto& c : cases) {
        Dovecot dovecot;
        for (const auto& folder : c.folders) dovecot.add(folder, velk_testing::mail::message("old", "x"));
        dovecot.start();
        const Account account{.address = Dovecot::user, .name = "", .imap_host = "localhost",
                              .imap_port = dovecot.port(), .smtp_host = "localhost", .smtp_port = 465,
                              .smtp_starttls = false};
        auto session = ok(velk_terminal::mail::receive::open(account, {SignIn::By::password, "secret"},
                                                            velk_testing::mail::reach(dovecot)));
        const std::string copy = velk_testing::mail::message("sent from here", "hello");
        // Having no suitable folder is a successful answer holding nullopt, not a refusal, so ok()
        // passes it through.
        EXPECT_EQ(ok(sent::keep_on_server(session, copy)), c.chosen) << c.name;
        (void)session.logout();
        // The seeded message plus the copy makes 2; a copy appended twice would make 3.
        if (c.chosen) {
            EXPECT_EQ(messages_in(dovecot.folder(*c.chosen)), 2u) << c.name;
        }
    }
}

// The server's copy reports only to the log: where it went, that there is
// no Sent folder, or why it is not there.
TEST(MailSent, TheServersCopyIsReportedInTheLog) {
    struct Case {
        const char* name;
        bool with_sent;
        const char* password;
        const char* line;
    };
    // The last line stops after "refused " and leaves out the reason that follows, so the server's
    // wording is not fixed here.
    const std::vector<Case> cases{
        {"appended", true, "secret", "[mail] alice@example.test: the sent copy is in Sent"},
        {"no Sent folder", false, "secret",
         "[mail] alice@example.test: no Sent folder on the server; the copy is kept in Velk"},
        {"refused sign-in", true, "wrong", "[mail] alice@example.test: the sent copy is not on the server: refused "},
    };
    for (const auto& c : cases) {
        Dovecot dovecot;
        if (c.with_sent)
            for (const char* part : {"cur", "new", "tmp"}) fs::create_directories(dovecot.folder("Sent") / part);
        dovecot.start();
        const Account account{.address = Dovecot::user, .name = "", .imap_host = "localhost",
                              .imap_port = dovecot.port(), .smtp_host = "localhost", .smtp_port = 465,
                              .smtp_starttls = false};
        // The capture has to exist before the call, or its lines would be missed.
        velk_testing::LogCapture log("info");
        sent::copy_to_server(account, {SignIn::By::password, c.password}, velk_testing::mail::message("s", "t"),
                             velk_testing::mail::reach(dovecot));
        EXPECT_TRUE(log.has(c.line)) << c.name << ": " << log.text();
        if (c.with_sent) {
            // Sent starts empty here, so a good sign-in leaves 1 and a refused one 0. The
            // string_view compares the characters, not the pointers.
            EXPECT_EQ(messages_in(dovecot.folder("Sent")), std::string_view(c.password) == "secret" ? 1u : 0u) << c.name;
        }
    }
}

}  // namespace
