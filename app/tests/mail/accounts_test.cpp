#include "velk_terminal/mail/accounts.hpp"

#include <map>

#include <gtest/gtest.h>

#include "velk_terminal/commands/team/work_access.hpp"
#include "velk_terminal/mail/providers.hpp"
#include "mail_servers.hpp"

namespace {

namespace accounts = velk_terminal::mail::accounts;
namespace providers = velk_terminal::mail::providers;
using accounts::Account;
using velk_testing::ok;

using MemoryStore = velk_testing::mail::MemoryStore;

struct Accounts : ::testing::Test {
    base::sqlite::Connection db = ok(base::sqlite::Connection::open_in_memory());
    MemoryStore store;
    providers::Servers servers = *providers::for_address("x@gmail.com");
};

TEST(MailProviders, PresetsAreFoundByTheExactDomainAfterTheLastAtSign) {
    struct Case {
        const char* address;
        std::optional<const char*> imap_host;
    };
    const std::vector<Case> cases{
        {"  Ann@QQ.com ", "imap.qq.com"}, {"a@b@163.com", "imap.163.com"},   {"@foxmail.com", "imap.qq.com"},
        {"a@mail.qq.com", std::nullopt},  {"a@xqq.com", std::nullopt},       {"a@qq.com@", std::nullopt},
        {"qq.com", std::nullopt},         {"a@outlook.com", "outlook.office365.com"},
    };
    for (const auto& c : cases) {
        const auto found = providers::for_address(c.address);
        ASSERT_EQ(found.has_value(), c.imap_host.has_value()) << c.address;
        if (found) {
            EXPECT_EQ(found->imap_host, *c.imap_host) << c.address;
        }
    }
    EXPECT_EQ(providers::for_address("a@outlook.com")->to_json().dump(),
              R"({"imap_host":"outlook.office365.com","imap_port":993,"smtp_host":"smtp.office365.com",)"
              R"("smtp_port":587,"smtp_starttls":true,"code_hint":null})");
    const auto qq = providers::for_address("a@qq.com")->to_json();
    EXPECT_EQ(qq["code_hint"], "qq");
    EXPECT_EQ(qq["smtp_port"], 465);
    EXPECT_EQ(qq["smtp_starttls"], false);
    EXPECT_EQ(providers::work_servers("google"), providers::for_address("a@gmail.com"));
    EXPECT_EQ(providers::work_servers("microsoft"), providers::for_address("a@hotmail.com"));
    EXPECT_FALSE(providers::work_servers("Google"));
    EXPECT_FALSE(providers::work_servers("feishu"));
}

TEST_F(Accounts, KeepingTwiceKeepsOneRowWithTheFirstTimeAndTheNewSecret) {
    const Account first = Account::make("  Ann@Example.ORG ", " Ann ", servers);
    EXPECT_EQ(first.address, "ann@example.org");
    EXPECT_EQ(first.name, "Ann");
    ASSERT_TRUE(accounts::keep(db, store, first, " pw ", 100));
    Account second = first;
    second.name = "Ann B";
    ASSERT_TRUE(accounts::keep(db, store, second, "pw2", 200));
    ASSERT_TRUE(accounts::keep(db, store, Account::make("bob@example.org", "", servers), "x", 200));
    EXPECT_EQ(store.items["mail-ann@example.org"], "pw2");
    const auto listed = ok(accounts::list(db));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], second);
    EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT added_at FROM velk_mail_accounts WHERE address = ?1",
                                           "ann@example.org")),
              std::optional<std::int64_t>(100));
    EXPECT_EQ(ok(accounts::get(db, "ann@example.org ")), second);
    EXPECT_FALSE(ok(accounts::get(db, "ÄNN@example.org")));
    EXPECT_EQ(listed[0].to_json().dump(),
              R"({"address":"ann@example.org","name":"Ann B","imap_host":"imap.gmail.com","imap_port":993,)"
              R"("smtp_host":"smtp.gmail.com","smtp_port":465,"smtp_starttls":false})");
}

TEST_F(Accounts, AFailingStoreWritesNoRowAndABadRowFailsTheList) {
    store.failing = true;
    EXPECT_EQ(accounts::keep(db, store, Account::make("a@x.org", "", servers), "pw", 1).error(),
              "the keychain is locked");
    EXPECT_TRUE(ok(accounts::list(db)).empty());
    ok(db.execute("INSERT INTO velk_mail_accounts VALUES ('b@x.org', '', 'h', 70000, 'h', 465, 0, 1)"));
    EXPECT_FALSE(accounts::list(db));
}

TEST(MailAddresses, OnlyOneSafePathComponentIsAnAccount) {
    for (const char* good : {"ann@example.org", "a.b@c", "名字@例子.中国"}) EXPECT_TRUE(accounts::usable_address(good)) << good;
    for (const char* bad : {"", ".", "..", ".hidden@x", "a/b@x", "..\\x", "/etc", "a\x01@x", "a\x7f"})
        EXPECT_FALSE(accounts::usable_address(bad)) << bad;
    EXPECT_FALSE(accounts::usable_address(std::string_view("a\0b", 3)));
}

TEST_F(Accounts, SignInIsByPasswordOrByAWorkTokenForTheWorkAccountOnly) {
    using Access = velk_terminal::mail::accounts::WorkAccess;
    const Access access{"google", "Ann@Work.example", "secret-token"};
    const auto work = [&]() -> std::expected<Access, std::string> { return access; };
    const auto no_work = []() -> std::expected<Access, std::string> {
        return std::unexpected(std::string(velk_terminal::commands::team::no_drive_text));
    };
    const Account ann = Account::make("ann@work.example", "", servers);
    Account typed = ann;
    typed.imap_host = "imap.evil.example";
    struct Case {
        const char* name;
        Account account;
        std::optional<std::string> secret;
        velk_terminal::mail::accounts::WorkAccessFor work;
        std::optional<accounts::SignIn::By> by;
        velk_terminal::mail::imap::Refused refused{};
    };
    const std::vector<Case> cases{
        {"a password", ann, "pw", work, accounts::SignIn::By::password},
        {"no secret", ann, std::nullopt, work, std::nullopt, {"refused", ""}},
        {"the work account", ann, "velk-work-account", work, accounts::SignIn::By::token},
        {"no work identity", ann, "velk-work-account", no_work, std::nullopt, {"refused", "work:no-drive"}},
        {"typed servers", typed, "velk-work-account", work, std::nullopt, {"refused", ""}},
        {"another address", Account::make("bob@work.example", "", servers), "velk-work-account", work, std::nullopt,
         {"refused", ""}},
    };
    for (const auto& c : cases) {
        store.items.clear();
        if (c.secret) store.items[accounts::secret_entry(c.account.address)] = *c.secret;
        const auto sign_in = accounts::sign_in_of(c.account, store, c.work);
        ASSERT_EQ(sign_in.has_value(), c.by.has_value()) << c.name;
        if (sign_in) {
            EXPECT_EQ(sign_in->by, *c.by) << c.name;
            EXPECT_EQ(sign_in->secret, *c.by == accounts::SignIn::By::token ? "secret-token" : "pw") << c.name;
        } else {
            EXPECT_EQ(sign_in.error().kind, c.refused.kind) << c.name;
            if (!c.refused.text.empty() || std::string_view(c.name) == "no secret") {
                EXPECT_EQ(sign_in.error().text, c.refused.text) << c.name;
            }
            EXPECT_EQ(sign_in.error().text.find("secret-token"), std::string::npos) << c.name;
        }
    }
    store.failing = true;
    EXPECT_EQ(accounts::sign_in_of(ann, store, work).error(),
              (velk_terminal::mail::imap::Refused{"other", "the keychain is locked"}));
}

}  // namespace
