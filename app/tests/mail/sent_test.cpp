#include "velk_terminal/mail/sent.hpp"

#include <gtest/gtest.h>

#include "mail_servers.hpp"
#include "velk_terminal/mail/receive.hpp"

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
    const std::vector<Case> cases{{"smtp.gmail.com", true},      {" SMTP.GMAIL.COM ", true},
                                  {"smtp.office365.com", true},  {"smtp-mail.outlook.com", true},
                                  {"smtp.gmail.com.evil", false}, {"smtp.qq.com", false},
                                  {"", false}};
    for (const auto& c : cases) EXPECT_EQ(sent::server_keeps_sent(c.host), c.keeps) << c.host;
}

std::size_t messages_in(const fs::path& maildir_folder) {
    std::size_t n = 0;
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
        EXPECT_EQ(ok(sent::keep_on_server(session, copy)), c.chosen) << c.name;
        (void)session.logout();
        if (c.chosen) EXPECT_EQ(messages_in(dovecot.folder(*c.chosen)), 2u) << c.name;
    }
}

}  // namespace
