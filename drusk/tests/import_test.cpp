#include "drusk/import.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "drusk/entries.hpp"
#include "vault_testing.hpp"

namespace drusk::import {
namespace {

using drusk::testing::ok;

Login login(std::string name, std::vector<std::string> urls, std::string username, std::string password,
            std::optional<std::string> totp = {}, std::optional<std::string> note = {}) {
    Login made;
    made.name = std::move(name);
    made.urls = std::move(urls);
    made.username = std::move(username);
    made.password = std::move(password);
    made.totp = std::move(totp);
    made.note = std::move(note);
    return made;
}

struct ExportCase {
    std::string_view exporter;
    std::string text;
    std::vector<Login> expected;
};

TEST(ParseCsv, ReadsTheExportsOfCommonManagers) {
    const ExportCase cases[] = {
        {"chrome",
         "name,url,username,password,note\n"
         "Mail,https://mail.example/login,ada@mail.example,hunter22,\n"
         ",https://shop.example:8443/cart,ada,p4ss,second line\n",
         {login("Mail", {"https://mail.example/login"}, "ada@mail.example", "hunter22"),
          login("shop.example", {"https://shop.example:8443/cart"}, "ada", "p4ss", {}, "second line")}},
        {"bitwarden",
         "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n"
         ",,login,Bank,\"multi\nline\",,0,https://bank.example,ada,b4nk!,JBSWY3DPEHPK3PXP\n",
         {login("Bank", {"https://bank.example"}, "ada", "b4nk!", "JBSWY3DPEHPK3PXP", "multi\nline")}},
        {"bitwarden, several addresses in one cell",
         "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n"
         ",,login,A,,,0,\"https://a.example, https://m.a.example,androidapp://example.a\",ada,pw,\n"
         ",,login,Query,,,0,\"https://q.example/find?tags=a,b\",ada,pw,\n"
         ",,login,Bare,,,0,\"a.example,https://b.example\",ada,pw,\n",
         {login("A", {"https://a.example", "https://m.a.example", "androidapp://example.a"}, "ada", "pw"),
          login("Query", {"https://q.example/find?tags=a,b"}, "ada", "pw"),
          login("Bare", {"a.example,https://b.example"}, "ada", "pw")}},
        {"1password with a byte-order mark and mixed case",
         "\xEF\xBB\xBF"
         "Title,Url,Username,Password,OTPAuth,Favorite,Archived,Tags,Notes\r\n"
         "Forge,https://forge.example,ada,f0rge,otpauth://totp/x?secret=AB,false,false,,\r\n",
         {login("Forge", {"https://forge.example"}, "ada", "f0rge", "otpauth://totp/x?secret=AB")}},
        {"firefox, no name column",
         "\"url\",\"username\",\"password\",\"httpRealm\",\"formActionOrigin\",\"guid\"\n"
         "\"https://news.example\",\"ada\",\"n3ws\",,\"\",\"{1}\"\n",
         {login("news.example", {"https://news.example"}, "ada", "n3ws")}},
        {"header cells with spaces and a mark inside the first cell",
         " \xEF\xBB\xBF"
         "WEBSITE , Login_Username,LOGIN_PASSWORD ,Notes\n"
         "https://a.example,ada,pw,\n",
         {login("a.example", {"https://a.example"}, "ada", "pw")}},
    };
    for (const auto& [exporter, text, expected] : cases) {
        EXPECT_EQ(ok(parse_csv(text)), expected) << exporter;
    }
}

TEST(ParseCsv, ReadsQuotingAsTheStateMachineSays) {
    struct Case {
        std::string_view what;
        std::string row;
        std::string note;
    };
    const Case cases[] = {
        {"comma, line break and doubled quote", "\"a,b\nc \"\"q\"\"\"", "a,b\nc \"q\""},
        {"text after a closing quote joins the field", "\"ab\"cd", "abcd"},
        {"a quote inside an unquoted field is ordinary", "ab\"cd", "ab\"cd"},
        {"semicolons and tabs are ordinary", "a;b\tc", "a;b\tc"},
        {"a carriage return inside quotes is kept", "\"a\r\nb\"", "a\r\nb"},
    };
    for (const auto& [what, row, note] : cases) {
        const auto logins = ok(parse_csv("name,username,password,note\nN,u,p," + row + "\n"));
        ASSERT_EQ(logins.size(), 1u) << what;
        EXPECT_EQ(logins[0].note, note) << what;
    }
}

// Any cell written the way exporters quote (doubled quotes inside quotes)
// reads back exactly, whatever commas, quotes and line breaks it holds.
TEST(ParseCsv, QuotedCellsRoundTrip) {
    std::mt19937 random(20261217);
    const std::string_view fragments[] = {",", "\"", "\n", "\r", ";", "\t", "a", "b", " ", "\xC3\xA9", "\xEF\xBB\xBF"};
    for (int round = 0; round < 500; ++round) {
        std::string note = "x";  // never blank, so the row is kept
        const int length = static_cast<int>(random() % 12);
        for (int i = 0; i < length; ++i) note += fragments[random() % std::size(fragments)];
        note += "y";
        std::string quoted = "\"";
        for (const char c : note) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += "\"";
        const auto logins = ok(parse_csv("name,username,password,note\r\nN,u,p," + quoted + "\r\n"));
        ASSERT_EQ(logins.size(), 1u) << quoted;
        EXPECT_EQ(logins[0].note, note) << quoted;
    }
}

TEST(ParseCsv, LineEndingsBlankRowsAndShortRows) {
    const std::string lf = "name,username,password\nA,u1,p1\n\n , ,\nB,u2\n";
    const std::string crlf = "name,username,password\r\nA,u1,p1\r\n\r\n , ,\r\nB,u2";
    const std::vector<Login> expected = {login("A", {}, "u1", "p1"), login("B", {}, "u2", "")};
    EXPECT_EQ(ok(parse_csv(lf)), expected);
    EXPECT_EQ(ok(parse_csv(crlf)), expected);
}

TEST(ParseCsv, KeepsThePasswordCellAsWrittenAndTrimsTheRest) {
    const auto logins = ok(parse_csv("name,username,password,totp\n  Mail  , ada ,  two spaces  ,   \n"));
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0], login("Mail", {}, "ada", "  two spaces  "));
}

TEST(ParseCsv, RefusesWhatIsNotAnExport) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "no rows to import"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF", "no rows to import"},
        {"name,username,password\n", "no rows to import"},
        {"name,username,password\n,,\n \n", "no rows to import"},
        {"name,url,password\nA,https://a.example,pw\n",
         "the file has no \"username\" column — is it a password export?"},
        {"name,user,pass\n", "the file has no \"username\" column — is it a password export?"},
        {"name,username,notes\nA,u,n\n", "the file has no \"password\" column — is it a password export?"},
        {"name;username;password\nA;u;p\n", "the file has no \"username\" column — is it a password export?"},
        {"name,username,password\nA,u,\"never closed\n", "malformed CSV: a quoted field is never closed"},
        {"\"name,username,password\n", "malformed CSV: a quoted field is never closed"},
    };
    for (const auto& [text, error] : cases) {
        auto parsed = parse_csv(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error().text(), error) << text;
    }
}

TEST(ParseCsv, TenThousandRowsInOrder) {
    std::string text = "name,username,password\n";
    for (int row = 0; row < 10'000; ++row) text += "site" + std::to_string(row) + ",user,pw" + std::to_string(row) + "\n";
    const auto logins = ok(parse_csv(text));
    ASSERT_EQ(logins.size(), 10'000u);
    EXPECT_EQ(logins.back().name, "site9999");
    EXPECT_EQ(logins.back().password, "pw9999");
}

class ImportLogins : public ::testing::Test {
protected:
    vault::Vault vault_ = ok(vault::Vault::open_in_memory_as(
        "device-a", vault::Collaborators{.strength = [](std::string_view) { return 4; }, .recovery = {}}));
    vault::Session session_ = ok(vault_.init_with_kdf(base::byte_span("long enough"), {8, 1, 1}));
    vault::OpenVault open_ = ok(vault_.open_default_vault(session_));

    std::size_t held() { return ok(entries::list_entries(vault_, open_)).size(); }
};

TEST_F(ImportLogins, SkipsWithTheFirstReasonAndNumbersRowsFromTheHeader) {
    const auto logins = ok(parse_csv(
        "name,url,username,password,totp\n"
        "Good,https://a.example,ada,pw,JBSWY3DPEHPK3PXP\n"
        "\n"
        "Neither,https://b.example,,,\n"
        ",,ada,pw,\n"
        "Padded,https://c.example,ada,pw,JBSWY3DPEHPK3PXP=\n"
        "Address,https://c.example,ada,pw,otpauth://totp/x?secret=JBSWY3DPEHPK3PXP\n"
        ",,,,not base32\n"
        "No password,https://d.example,ada,,\n"));
    const ImportReport report = ok(import_logins(vault_, open_, logins, false));
    const std::vector<std::pair<std::uint64_t, std::string>> failed = {
        {3, "no username or password"},
        {4, "no name, and no URL to name it from"},
        {5, "2FA seed is not valid base32"},
        {6, "2FA seed is not valid base32"},
        {7, "no username or password"},
    };
    EXPECT_EQ(report, (ImportReport{failed, 2, 0, false}));
    EXPECT_EQ(held(), 2u);
}

TEST_F(ImportLogins, ADryRunJudgesLikeTheRealRunAndWritesNothing) {
    const auto logins = ok(parse_csv("name,url,username,password\nA,https://a.example,ada,pw\nB,,,\nA2,https://a.example,ada,other\n"));
    const ImportReport preview = ok(import_logins(vault_, open_, logins, true));
    EXPECT_EQ(held(), 0u);
    const ImportReport real = ok(import_logins(vault_, open_, logins, false));
    EXPECT_TRUE(preview.dry_run);
    EXPECT_FALSE(real.dry_run);
    EXPECT_EQ(preview.failed, real.failed);
    EXPECT_EQ(preview.imported, real.imported);
    EXPECT_EQ(preview.resembles_existing, real.resembles_existing);
    EXPECT_EQ(real.resembles_existing, 0u);  // rows of one file are not held against each other
    EXPECT_EQ(held(), 2u);
}

TEST_F(ImportLogins, ASecondImportFilesEverythingAgainAndSaysItResembles) {
    const auto logins = ok(parse_csv("name,url,username,password\nA,https://a.example,ada,pw\nB,,bob,pw\nC,https://c.example,,pw\n"));
    EXPECT_EQ(ok(import_logins(vault_, open_, logins, false)).resembles_existing, 0u);
    const ImportReport again = ok(import_logins(vault_, open_, logins, false));
    EXPECT_EQ(again.imported, 3u);
    EXPECT_EQ(again.resembles_existing, 3u);
    EXPECT_EQ(held(), 6u);
}

TEST_F(ImportLogins, ALockedSessionFilesNothing) {
    const auto logins = ok(parse_csv("name,username,password\nA,ada,pw\n"));
    session_.lock();
    EXPECT_EQ(drusk::testing::error_of(import_logins(vault_, open_, logins, false)), vault::VaultErrorKind::locked);
}

// Each address of a cell that holds several is a URL of its own, in a vault
// on disk, so every one of the pages finds the login.
TEST(ImportIntoAVaultFile, EveryAddressOfACellMatchesItsPage) {
    const base::PrivateTempDir dir = ok(base::PrivateTempDir::create());
    vault::Vault vault = ok(vault::Vault::open_file_as(
        dir.path() / "vault.db", "device-a",
        vault::Collaborators{.strength = [](std::string_view) { return 4; }, .recovery = {}}));
    vault::Session session = ok(vault.init_with_kdf(base::byte_span("long enough"), {8, 1, 1}));
    const vault::OpenVault open = ok(vault.open_default_vault(session));
    const auto logins = ok(
        parse_csv("folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n"
                  ",,login,Shop,,,0,\"https://shop.example/login,https://m.shop.test,https://pay.shop.org\",ada,pw,\n"
                  ",,login,Query,,,0,\"https://find.example/?q=a,b\",bob,pw,\n"));
    EXPECT_EQ(ok(import_logins(vault, open, logins, false)).imported, 2u);
    const std::pair<std::string_view, std::string_view> pages[] = {
        {"https://shop.example/cart", "Shop"},
        {"https://m.shop.test/", "Shop"},
        {"https://pay.shop.org/checkout", "Shop"},
        {"https://find.example/other", "Query"},
    };
    for (const auto& [page, name] : pages) {
        const auto matches = ok(entries::match_origin(vault, open, page));
        ASSERT_EQ(matches.size(), 1u) << page;
        EXPECT_EQ(matches[0].entry.name, name) << page;
    }
}

}  // namespace
}  // namespace drusk::import
