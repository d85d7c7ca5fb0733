#include "velk_terminal/commands/team/work_access.hpp"

#include <gtest/gtest.h>

#include "account_link.hpp"
#include "command_harness.hpp"
#include "korvex/scanner/never_read.hpp"
#include "velk_terminal/mail/accounts.hpp"
#include "velk_terminal/mail/providers.hpp"
#include "platform/secret_store.hpp"
#include "velk_testing/cloud_drives.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace team = velk_terminal::commands::team;
namespace v0 = morva::proto::v0;
using Case = v0::Request::Kind::Case;
using velk_testing::CloudDrives;
using velk_testing::HttpsReply;
using velk_testing::ok;

// The file secret store, the team's own databases and the stand-in cloud's
// token endpoints on TLS, trusted through the test's root.
class WorkAccess : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    // The list of never-read places is reached through free functions and outlives the fixture. It
    // is emptied after each test because one test below compares the whole list, and a leftover
    // place would break it.
    void TearDown() override { korvex::scanner::never_read::set({}); }

    // Writes the raw text, past the formatting of keep_drive_access, which is what lets a test
    // plant an entry that cannot be read.
    void keep(const std::string& value) { ok(store.put(team::drive_access_item, value)); }
    std::optional<std::string> kept() { return ok(store.get(team::drive_access_item)); }
    team::WorkAccessServices services(team::Registrations registrations) {
        return {.store = &store,
                .team = &here,
                .registrations = std::move(registrations),
                .held = {},
                .reach = {.connect_to = cloud.connect_to(), .trusted_roots = temp.path() / "root.pem"}};
    }
    // Builds new services on each call but over the same store and team, so a second call sees the
    // access that the first one rotated or dropped.
    team::WorkAccessServices dev() { return services(team::Registrations::development(cloud.origin())); }
    // Keeps the order in which the cloud recorded the requests, so the last element is the newest
    // renewal.
    std::vector<velk_testing::HttpsRequest> token_posts() const {
        std::vector<velk_testing::HttpsRequest> posts;
        for (const auto& request : cloud.requests())
            if (request.method == "POST") posts.push_back(request);
        return posts;
    }

    // Members are built in this order: the authority must exist before it can issue the cloud's
    // certificate and give the text of root.pem, and platform_store before the Keychain that wraps
    // it.
    velk_testing::CertificateAuthority authority;
    CloudDrives cloud{authority.issue({"cloud.test", "blobs.test"})};
    // Initialised for its effect: the file has to lie where services() names it as the trusted
    // root.
    std::filesystem::path root_pem = write("root.pem", authority.certificate());
    platform::FileSecretStore platform_store{temp.path() / "secrets"};
    velk_terminal::velk_chat::account_link::session::Keychain store{platform_store};
    // The folder of korvex.db matters beyond the database itself: the team-drives folder that is
    // never to be read is expected beside it, under data.
    team::Team here{team::Places{
        .open_app_db = [this] { return base::sqlite::Connection::open(temp.path() / "velk.db", {}); },
        .korvex_db_path = [this] { return temp.path() / "data" / "korvex.db"; },
        .mounted_shares = [] { return std::vector<korvex::scanner::shares::MountedShare>{}; }}};
};

// The comparison with literal text fixes the field names and their order, so a change of either
// shows up here before it strands entries that are already kept.
TEST_F(WorkAccess, TheKeptAccessReadsOnlyInItsOwnForm) {
    // The flag picks the provider: true is written as "microsoft".
    team::keep_drive_access(store, true, "ann@acme.example", "r-1");
    EXPECT_EQ(kept(), R"({"provider":"microsoft","email":"ann@acme.example","refresh_token":"r-1"})");
    EXPECT_EQ(team::drive_access(store), (team::DriveAccess{"microsoft", "ann@acme.example", "r-1"}));
    // Among these are an array in place of an object, an entry lacking refresh_token and one
    // holding the number 7 there. Each reads as no access at all, not as a partly filled one.
    for (const char* unreadable : {"", "[]", R"({"provider":"google","email":"a@b.c"})",
                                   R"({"provider":"google","email":"a@b.c","refresh_token":7})"}) {
        keep(unreadable);
        EXPECT_EQ(team::drive_access(store), std::nullopt) << unreadable;
        EXPECT_EQ(team::work_access_for(dev(), false).error(), "work:no-drive");
        EXPECT_EQ(kept(), unreadable) << "an unreadable entry is left alone";
    }
}

// Only an answer that says the grant itself is over, a 401 or a 400 with invalid_grant, drops the
// access. A 403, another 400 or a malformed 200 may pass, so the entry stays for a later try.
TEST_F(WorkAccess, TheProvidersAnswerDecidesWhetherTheAccessStays) {
    const struct {
        const char* name;
        std::optional<HttpsReply> reply;  // none: the stand-in's own answer
        std::string answer;               // the token, or the status word
        bool stays;
        const char* logged;
    } cases[] = {
        {"renewed", std::nullopt, "access-1", true, ""},
        {"401", HttpsReply{.status = 401, .body = "{}"}, "work:no-drive", false, ""},
        {"400 invalid_grant", HttpsReply{.status = 400, .body = R"({"error":"invalid_grant"})"}, "work:no-drive", false, ""},
        {"400 invalid_scope", HttpsReply{.status = 400, .body = R"({"error":"invalid_scope"})"}, "work:failed", true,
         "[team] work access not renewed: the provider did not renew (400 Bad Request: invalid_scope)"},
        {"403", HttpsReply{.status = 403, .body = ""}, "work:failed", true,
         "[team] work access not renewed: the provider did not renew (403 Forbidden)"},
        {"200 without a token", HttpsReply{.body = R"({"expires_in":3600})"}, "work:failed", true,
         "the provider's answer held no access token"},
        {"200 with an empty token", HttpsReply{.body = R"({"access_token":""})"}, "work:failed", true,
         "the provider's answer held no access token"},
        {"200 not JSON", HttpsReply{.body = "<html>"}, "work:failed", true, "the provider's answer was not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const velk_testing::LogCapture log;
        // An earlier row may have dropped the entry and set the flag, so both are put back before
        // each renewal.
        team::keep_access_as(store, "google", "ann@acme.example", "refresh-1");
        here.keep(team::access_ended_key, false);
        // Google's renewals are posted to /token, so the scripted answer meets the next one.
        if (c.reply) cloud.fault("/token", *c.reply);
        const auto renewed = team::work_access_for(dev(), false);
        // One column serves both outcomes: the first row compares the token "access-1", the 403
        // row has no value and compares the word "work:failed".
        EXPECT_EQ(renewed ? renewed->access_token : renewed.error(), c.answer);
        EXPECT_EQ(kept().has_value(), c.stays);
        // The flag and the entry move together: it is set exactly when the entry is gone.
        EXPECT_EQ(here.kept_flag(team::access_ended_key), !c.stays);
        EXPECT_TRUE(log.has(c.logged)) << log.text();
        EXPECT_FALSE(log.has("refresh-1")) << "the token reached the log";
    }
}

// Only Microsoft with mail set adds a scope to the form. Google with mail set sends the same
// fields as Microsoft without it.
TEST_F(WorkAccess, TheFormNamesTheClientAndMailScopesOnlyForMicrosoftMail) {
    const struct {
        const char* provider;
        bool mail;
        std::string form;
    } cases[] = {
        {"google", true, "client_id=velk-dev&refresh_token=refresh-1&grant_type=refresh_token"},
        {"microsoft", false, "client_id=velk-dev&refresh_token=refresh-1&grant_type=refresh_token"},
        {"microsoft", true,
         "client_id=velk-dev&refresh_token=refresh-1&grant_type=refresh_token&scope="
         "https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All%20https%3A%2F%2Foutlook.office.com%2FSMTP.Send%20"
         "offline_access"},
    };
    for (const auto& c : cases) {
        team::keep_access_as(store, c.provider, "ann@acme.example", "refresh-1");
        // The cloud's record grows over the rows, so the count is taken before each call and must
        // rise by one: 0 to 1, 1 to 2, 2 to 3. A cached token would leave it unchanged.
        const std::size_t before = token_posts().size();
        EXPECT_EQ(ok(team::work_access_for(dev(), c.mail)).access.provider, c.provider);
        const auto posts = token_posts();
        ASSERT_EQ(posts.size(), before + 1) << "each call renews";
        EXPECT_EQ(posts.back().body, c.form);
        EXPECT_EQ(posts.back().header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(posts.back().target, std::string(c.provider) == "google" ? "/token" : "/organizations/oauth2/v2.0/token");
    }
}

TEST_F(WorkAccess, NoRegistrationAnUnknownProviderAndARotatedToken) {
    team::keep_access_as(store, "google", "ann@acme.example", "refresh-1");
    // Without a registration the call stops before the network and leaves the entry alone; not
    // being offered is no reason to end an access.
    EXPECT_EQ(team::work_access_for(services(team::Registrations::shipped()), false).error(), "work:not-offered");
    EXPECT_EQ(cloud.requests().size(), 0u);
    EXPECT_TRUE(kept());

    // The renewal answers with a new refresh token, which has to replace the old one in the store,
    // or the next renewal would send a token the provider has already replaced.
    cloud.set_tokens("access-1", "refresh-1", "refresh-2");
    ok(team::work_access_for(dev(), false));
    EXPECT_EQ(team::drive_access(store)->refresh_token, "refresh-2") << "a rotated renewal token is kept";

    const velk_testing::LogCapture log;
    // Provider names are matched with their case: "Google" is not "google", counts as unknown and
    // ends the access.
    team::keep_access_as(store, "Google", "ann@acme.example", "refresh-1");
    EXPECT_EQ(team::work_access_for(dev(), false).error(), "work:no-drive");
    EXPECT_FALSE(kept());
    EXPECT_EQ(here.kept_flag(team::access_ended_key), true);
    // The access has already ended in the call above. Setting the same state again adds no second
    // log line, hence the count of one.
    team::set_access_ended(here, true);
    EXPECT_EQ(log.count("the work access ended"), 1u);
    EXPECT_EQ(korvex::scanner::never_read::places(),
              std::vector<std::filesystem::path>{temp.path() / "data" / "team-drives"});
}

TEST_F(WorkAccess, AKeptMailAccountIsFoundByItsAddressInAnyAsciiCase) {
    const auto open_db = [this] { return base::sqlite::Connection::open(temp.path() / "velk.db", {}); };
    auto db = ok(open_db());
    namespace accounts = velk_terminal::mail::accounts;
    // The Gmail address serves only to get a valid set of mail servers; the account itself is kept
    // under another domain.
    const auto servers = *velk_terminal::mail::providers::for_address("a@gmail.com");
    ok(accounts::keep(db, store, accounts::Account::make("ann@acme.example", "Ann", servers), "pw", 1));
    // Letter case is ignored and nothing else is: a missing last letter or a trailing space makes
    // it a different address, so callers have to trim beforehand.
    const struct {
        const char* address;
        bool kept;
    } cases[] = {{"ann@acme.example", true}, {"Ann@ACME.example", true}, {"ann@acme.exampl", false},
                 {"ann@acme.example ", false}, {"bob@acme.example", false}};
    for (const auto& c : cases) EXPECT_EQ(team::mail_kept(open_db, c.address), c.kept) << c.address;
    // A database that cannot be opened answers false, the same as an account that is not kept, and
    // raises no error.
    const auto no_db = [] { return base::sqlite::Connection::open("/nonexistent/folder/velk.db", {}); };
    EXPECT_FALSE(team::mail_kept(no_db, "ann@acme.example"));
}

// The whole origin is parsed, not just its beginning: 127.0.0.1.example.com starts like a loopback
// address and is refused. A single trailing slash is cut off, while a path, a user name or a
// scheme other than http and https is refused.
TEST(WorkAccessOrigins, OnlyALoopbackOriginStandsInForTheProviders) {
    const struct {
        const char* value;
        std::optional<std::string> origin;
    } cases[] = {
        {"http://127.0.0.1:8099", "http://127.0.0.1:8099"},
        {"https://localhost:8443/", "https://localhost:8443"},
        {"http://[::1]:9", "http://[::1]:9"},
        {"https://idp.example.com", std::nullopt},
        {"http://127.0.0.1.example.com", std::nullopt},
        {"http://127.0.0.1:8099/path", std::nullopt},
        {"http://user@127.0.0.1:8099", std::nullopt},
        {"ftp://127.0.0.1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(team::loopback_origin(c.value), c.origin) << c.value;
    const auto shipped = team::Registrations::shipped();
    EXPECT_EQ(shipped.api_base("google"), "https://www.googleapis.com/drive/v3");
    EXPECT_EQ(shipped.api_base("microsoft"), "https://graph.microsoft.com/v1.0");
    EXPECT_EQ(shipped.api_base("feishu"), "https://open.feishu.cn/open-apis");
    EXPECT_EQ(shipped.app_id_of(team::WorkProvider::microsoft), std::nullopt);
    // The same rule holds for the environment: an origin elsewhere is dropped as if none were
    // named.
    const velk_testing::ScopedEnv elsewhere("VELK_WORK_DEV_IDP", "https://idp.example.com");
    EXPECT_EQ(team::Registrations::of_this_process().dev_idp, std::nullopt);
}

// Feishu renews through the account service over the live link.
class FeishuWorkAccess : public WorkAccess {
protected:
    // Differs from dev() only in the link, so a test can set the two side by side and see what the
    // link changes.
    team::WorkAccessServices linked() {
        auto with_link = dev();
        with_link.held = account.held();
        return with_link;
    }
    velk_testing::AccountLink account{temp.path()};
    velk_testing::CommandHarness harness;
};

TEST_F(FeishuWorkAccess, RenewedThroughTheAccountServiceOrEnded) {
    team::keep_access_as(store, "feishu", "ann@acme.example", "feishu-refresh");
    // Neither a missing link nor a signed-out account ends the access: the entry kept above is
    // still there for the renewal that succeeds further down.
    EXPECT_EQ(team::work_access_for(dev(), false).error(), "work:failed") << "no link to renew over";
    EXPECT_EQ(team::work_access_for(linked(), false).error(), "work:not-signed-in");
    account.sign_in(harness);

    v0::Response renewed;
    renewed.kind.set_work_access_renewed() = {.access_token = "feishu-access", .refresh_token = "feishu-2", .expires_in_s = 60};
    account.server().arm(Case::renew_work_access, {.answer = renewed});
    EXPECT_EQ(ok(team::work_access_for(linked(), false)).access_token, "feishu-access");
    EXPECT_EQ(team::drive_access(store), (team::DriveAccess{"feishu", "ann@acme.example", "feishu-2"}));

    const velk_testing::LogCapture log;
    v0::Response other;
    // An answer of the wrong kind that carries a secret: the log may name its kind, SignedIn, but
    // not its contents.
    other.kind.set_signed_in().session_token = "secret-session";
    account.server().arm(Case::renew_work_access, {.answer = other});
    EXPECT_EQ(team::work_access_for(linked(), false).error(), "work:failed");
    EXPECT_TRUE(log.has("[team] Feishu access not renewed: an answer SignedIn")) << log.text();
    EXPECT_FALSE(log.has("secret-session"));

    // The stand-in knows no work access of its own: NOT_FOUND ends it.
    EXPECT_EQ(team::work_access_for(linked(), false).error(), "work:no-drive");
    EXPECT_FALSE(kept());
    // None of these calls reached the cloud's endpoints, with or without a link.
    EXPECT_EQ(cloud.requests().size(), 0u);
}

}  // namespace
