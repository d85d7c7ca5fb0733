#include "velk_terminal/commands/team/work_sign_in.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "base/http.hpp"
#include "command_harness.hpp"
#include "korvex/discover/mail.hpp"
#include "korvex/scanner/never_read.hpp"
#include "morva/standin/server.hpp"
#include "name_server.hpp"
#include "platform/secret_store.hpp"
#include "velk_terminal/commands/team/work_access.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/commands/velk_chat/signin.hpp"
#include "velk_testing/identity_provider.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace team = velk_terminal::commands::team;
namespace chat = velk_terminal::commands::velk_chat;
namespace session = velk_terminal::velk_chat::account_link::session;
namespace v0 = morva::proto::v0;
using morva::client::Error;
using Code = v0::Status::Code;
using team::DevRole;
using team::WorkProvider;
using velk_testing::ok;
using namespace std::chrono_literals;

constexpr const char* code = "424242";

using Hosts = std::vector<std::string>;
const Hosts google = {"aspmx.l.google.com"};
const Hosts microsoft = {"acme-example.mail.protection.outlook.com"};
const Hosts feishu = {"mx1.feishu.cn"};
// A host at the company's own domain names no provider, which leads to a mailed code.
const Hosts unknown = {"mx.acme.example"};

TEST(WorkSignInChoice, TheExchangersDecideHowTheAddressIsProved) {
    // Hosts are read in order. One that names no known provider is passed over, so mx.acme.example
    // before Google still gives Google, but a known provider that cannot be used here, such as
    // mx.exmail.qq.com, ends the search with none. Feishu is the exception and counts at any
    // position.
    const struct {
        const char* name;
        Hosts exchangers;
        bool code;
        bool feishu;
        std::optional<WorkProvider> provider;
    } cases[] = {
        {"no exchangers: the lookup failed", {}, true, false, std::nullopt},
        {"no known provider", unknown, true, false, std::nullopt},
        {"another provider first", {"mx.exmail.qq.com", "aspmx.l.google.com"}, true, false, std::nullopt},
        {"Google", google, false, false, WorkProvider::google},
        {"Microsoft", microsoft, false, false, WorkProvider::microsoft},
        {"an unnamed host before Google",
         {"mx.acme.example", "alt1.aspmx.l.google.com"},
         false,
         false,
         WorkProvider::google},
        {"Google before Microsoft",
         {"aspmx.l.google.com", "acme.mail.protection.outlook.com"},
         false,
         false,
         WorkProvider::google},
        {"Microsoft before Google",
         {"acme.mail.protection.outlook.com", "aspmx.l.google.com"},
         false,
         false,
         WorkProvider::microsoft},
        {"Feishu anywhere wins", {"aspmx.l.google.com", "mx2.feishu.cn"}, false, true, WorkProvider::google},
        {"Feishu behind another provider", {"mx.exmail.qq.com", "mx.larksuite.com"}, false, true, std::nullopt},
        {"a suffix only by whole labels", {"notgoogle.com"}, true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        // No development role is given, so the exchangers alone decide. In each row a code is
        // needed exactly when there is neither Feishu nor a provider.
        EXPECT_EQ(team::needs_code(c.exchangers, std::nullopt), c.code) << c.name;
        EXPECT_EQ(team::is_feishu(c.exchangers), c.feishu) << c.name;
        // This does not know about Feishu: for Google followed by mx2.feishu.cn it still says
        // Google. Feishu wins only when is_feishu is asked first.
        EXPECT_EQ(team::provider_of(c.exchangers), c.provider) << c.name;
    }
}

// With a role set the exchangers are not consulted: the email role asks for a code even at a
// Google domain, and the other roles ask for none even with an empty list.
TEST(WorkSignInChoice, ADevelopmentRoleDecidesAlone) {
    EXPECT_TRUE(team::needs_code(google, DevRole::email));
    EXPECT_TRUE(team::needs_code(feishu, DevRole::email));
    for (const auto role : {DevRole::google, DevRole::microsoft, DevRole::feishu}) {
        EXPECT_FALSE(team::needs_code(unknown, role));
        EXPECT_FALSE(team::needs_code({}, role));
    }
    // The value is trimmed and its case ignored, so " Microsoft\n" is understood. A word that is
    // not recognised, such as "e-mail", falls back to Google and is not an error.
    const struct {
        const char* value;
        DevRole role;
    } roles[] = {{"email", DevRole::email},     {" Microsoft\n", DevRole::microsoft},
                 {"FEISHU", DevRole::feishu},   {"google", DevRole::google},
                 {"", DevRole::google},         {"e-mail", DevRole::google},
                 {"feishu cn", DevRole::google}};
    for (const auto& r : roles) EXPECT_EQ(team::dev_role_of(r.value), r.role) << '"' << r.value << '"';
    // One origin and one client id fill the Feishu registration as well, with Feishu's own path
    // appended to the origin. The shipped registrations below have neither a role nor Feishu.
    const auto dev = team::Registrations::development("http://127.0.0.1:9", "velk-dev", DevRole::feishu);
    EXPECT_EQ(dev.dev_role, DevRole::feishu);
    ASSERT_TRUE(dev.feishu);
    EXPECT_EQ(dev.feishu->client_id, "velk-dev");
    EXPECT_EQ(dev.feishu->authorization, "http://127.0.0.1:9/open-apis/authen/v1/authorize");
    const auto shipped = team::Registrations::shipped();
    EXPECT_EQ(shipped.dev_role, std::nullopt);
    EXPECT_FALSE(shipped.feishu);
}

// Wraps a code and message as a refusal by the service, in contrast to the connect, timeout and
// protocol errors in the table below.
Error status(Code refusal, std::string message) {
    return Error::status(v0::Status{.code = refusal, .message = std::move(message)});
}

TEST(WorkSignInWords, ARefusedCodeRequestIsNamedByItsStatus) {
    // CODE_INVALID covers several refusals, so its message is read too: only the one about the
    // company's own domain becomes "work:personal-mail". The same phrase under CODE_NOT_FOUND
    // stays "work:failed", so the text counts only together with its code. Rewording that message
    // in the service would change the answer here.
    const struct {
        Error error;
        const char* word;
    } cases[] = {
        {status(Code::CODE_UNAVAILABLE, "this service sends no mail"), "work:not-offered"},
        {status(Code::CODE_RATE_LIMITED, "too many codes"), "work:too-many-codes"},
        {status(Code::CODE_INVALID, "use an address at your company's own domain"), "work:personal-mail"},
        {status(Code::CODE_INVALID, "that is not an e-mail address"), "work:failed"},
        {status(Code::CODE_FORBIDDEN, "this company has its own sign-in"), "work:failed"},
        {status(Code::CODE_NOT_FOUND, "company's own domain"), "work:failed"},
        {Error::connect("refused"), "work:failed"},
        {Error::timeout(), "work:failed"},
        {Error::protocol("expected CodeSent, got Ok(Ok)"), "work:failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(team::code_refusal(c.error), c.word) << c.error.display();
}

TEST(WorkSignInWords, OnlySixAsciiDigitsMakeACode) {
    // All but ASCII digits are dropped first, and then exactly six must remain. "code:
    // 4a2b4c2d4e2f" leaves 424242, while five ASCII digits and a full-width one leave only five
    // and are refused. A longer input is not cut down to six.
    const struct {
        const char* typed;
        std::optional<std::string> digits;
    } cases[] = {
        {"424242", "424242"},
        {" 424 242 ", "424242"},
        {"42-42-42", "424242"},
        {"code: 4a2b4c2d4e2f", "424242"},
        {"42424", std::nullopt},
        {"4242420", std::nullopt},
        {"", std::nullopt},
        {"\xEF\xBC\x94\xEF\xBC\x92\xEF\xBC\x94\xEF\xBC\x92\xEF\xBC\x94\xEF\xBC\x92", std::nullopt},  // full width
        {"42424\xEF\xBC\x92", std::nullopt},  // five ASCII, one full-width
        {"\xD9\xA4\xD9\xA2"
         "424242",
         "424242"},  // Arabic-Indic digits are dropped
    };
    for (const auto& c : cases) EXPECT_EQ(team::code_digits(c.typed), c.digits) << c.typed;
}

// Only the ends are trimmed, tabs and line breaks included. A space inside the address stays, so
// this gives a normal form and does not check validity.
TEST(WorkSignInWords, TheAddressIsTrimmedAndLowered) {
    EXPECT_EQ(team::normalised_email(" A@X.Y "), "a@x.y");
    EXPECT_EQ(team::normalised_email("\tAnn.Lee@Acme.EXAMPLE\r\n"), "ann.lee@acme.example");
    EXPECT_EQ(team::normalised_email("a b@c.d"), "a b@c.d");
}

// flow_for remembers its last pair between calls. Both the address and the code belong to the
// pair, and a change of either begins a new flow.
TEST(WorkSignInWords, TheSamePairKeepsItsFlowAnotherGetsANewOne) {
    const auto first = team::flow_for("ann@acme.example", "123456");
    EXPECT_EQ(team::flow_for("ann@acme.example", "123456"), first);
    const auto other_code = team::flow_for("ann@acme.example", "654321");
    EXPECT_NE(other_code, first);
    const auto other_address = team::flow_for("bo@acme.example", "654321");
    EXPECT_NE(other_address, other_code);
    // Two other pairs have been asked for since, so the first one is forgotten and gets a new
    // flow.
    EXPECT_NE(team::flow_for("ann@acme.example", "123456"), first) << "only the last pair is remembered";
    EXPECT_EQ(first.size(), 36u);
}

// One computer signed out or in, with the work sign-in over the stand-in
// and the exchangers of each domain scripted.
class WorkSignIn : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    // Both sets of commands share one router and one holder, so a phone sign-in through the first
    // is seen by the second. Registrations, waits and reach are handed over here and must be set
    // before this runs. The exchangers, the opener and the service's address are read through the
    // fixture when they are needed, so a test may still change them afterwards.
    void SetUp() override {
        const auto open_db = [this] { return base::sqlite::Connection::open(temp.path() / "velk.db", {}); };
        ASSERT_TRUE(chat::register_signin_commands(harness.router, {.holder = holder,
                                                                    .open_db = open_db,
                                                                    .machine_name = [] { return std::string("desk"); },
                                                                    .after_sign_in = [] {}}));
        ASSERT_TRUE(team::register_work_sign_in_commands(
            harness.router,
            {.finish = {.holder = holder,
                        .team = &team_side,
                        .fetch = [](std::string_view) -> std::optional<team::TeamFile> { return std::nullopt; },
                        .machine_name = [] { return std::string("desk"); },
                        .after_sign_in = [] {},
                        .tasks = &tasks},
             .registrations = registrations,
             .open_db = open_db,
             .exchangers_of =
                 [this](std::string_view domain) {
                     // The lock guards the list that lookups() reads from the test's side.
                     std::lock_guard lock(looked_up_lock);
                     looked_up.push_back(std::string(domain));
                     const auto found = exchangers.find(std::string(domain));
                     // A domain that is not scripted gives an empty list, which the sign-in treats
                     // like a failed lookup and answers with a mailed code.
                     return found == exchangers.end() ? Hosts{} : found->second;
                 },
             .open = [this](const std::string& address) { opener(address); },
             .waits = waits,
             .reach = reach,
             .add_work_mailbox = [this]() -> std::expected<void, std::string> {
                 // No mailbox is made; the count alone shows whether and how often the sign-in
                 // asked for one.
                 ++mailboxes_added;
                 return {};
             }}));
    }
    // The live link and the never-read places are both reached through free functions and would
    // last into the next test. This runs before the members are destroyed, so the link is let go
    // while its server and holder still exist.
    void TearDown() override {
        velk_terminal::velk_chat::account_link::live::let_go();
        korvex::scanner::never_read::set({});
    }

    // Reads provider at the moment of the call, so that has to be set first. Each name gets a
    // database of its own, which keeps a second server apart from the first. Port 0 leaves the
    // choice of a free port to the system, and recording the frames is what gives requests_of
    // something to search.
    std::unique_ptr<morva::standin::Server> start(const std::string& name) {
        return ok(morva::standin::Server::start(
            {.database = temp.path() / (name + ".db"),
             .port = 0,
             .service = {.fixed_code = code, .work = {.personal_domains = {"mail.example"}, .provider = provider}},
             .record_frames = true}));
    }
    // Goes through the recorded frames in order, passes over those that are not requests and
    // returns copies, so the result does not change when more frames arrive.
    std::vector<v0::Request> requests_of(v0::Request::Kind::Case kind) {
        std::vector<v0::Request> found;
        for (const auto& frame : server->received())
            if (const auto* request = frame.body.request(); request && request->kind.which() == kind)
                found.push_back(*request);
        return found;
    }
    // Returns a copy made under the lock, so the caller can look through it without holding
    // anything.
    std::vector<std::string> lookups() {
        std::lock_guard lock(looked_up_lock);
        return looked_up;
    }
    // Returns the error word. A mailed code is reported that way too: "work:code-sent" arrives as
    // the command's error although the step went well.
    std::string sign_in(const std::string& email) { return harness.error("team_work_sign_in", {{"email", email}}); }
    // Passes the text on as typed, so cleaning the code and the address is left to the command
    // under test.
    velk_terminal::router::Answer enter(const std::string& email, const std::string& typed) {
        return harness.call("team_work_sign_in_code", {{"email", email}, {"code", typed}});
    }

    // Stands first so that capturing begins before the server and the holder are built, and their
    // lines are searched too.
    velk_testing::LogCapture log{"info"};
    std::optional<morva::standin::ProviderOptions> provider;  // where the stand-in checks provider proofs
    // Built by start(), which reads provider, so that member has to stay above this one.
    std::unique_ptr<morva::standin::Server> server = start("standin");
    // Holds the port of the server above. A test that replaces the server has to build this again.
    std::string url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/v0/ws";
    platform::FileSecretStore platform_store{temp.path() / "secrets"};
    session::Keychain store{platform_store};
    std::shared_ptr<chat::Holder> holder = chat::Holder::create(
        {.store = store,
         .hosts = [this]() -> std::expected<std::vector<std::string>, std::string> { return Hosts{url}; },
         .client = chat::settings::client_info(),
         .emit = [](std::string_view, const nlohmann::ordered_json&) {}});
    team::Team team_side{
        team::Places{.open_app_db = [this] { return base::sqlite::Connection::open(temp.path() / "velk.db", {}); },
                     .korvex_db_path = [this] { return temp.path() / "korvex.db"; },
                     .mounted_shares = [] { return std::vector<korvex::scanner::shares::MountedShare>{}; }}};
    // No provider is registered by default, so an address whose exchangers name one answers
    // "work:not-offered".
    team::Registrations registrations = team::Registrations::shipped();
    // mail.example has to look unknown here: the request for a code then goes out, and it is the
    // service that refuses the domain as a personal one.
    std::map<std::string, Hosts> exchangers = {{"acme.example", unknown},
                                               {"mail.example", unknown},
                                               {"google.example", google},
                                               {"microsoft.example", microsoft},
                                               {"feishu.example", feishu}};
    std::mutex looked_up_lock;
    std::vector<std::string> looked_up;
    // A browser that opens nothing; the waits scaled down for it.
    std::function<void(const std::string&)> opener = [](const std::string&) {};
    // A sign-in that never comes back ends after 200 milliseconds, so the tests that wait for that
    // stay quick.
    morva::client::work::Waits waits{.total = 200ms, .first_line = 50ms};
    morva::client::work::Reach reach;
    // Atomic because the sign-in may count from background work while the test reads it.
    std::atomic<int> mailboxes_added = 0;
    base::Runtime tasks{1};
    velk_testing::CommandHarness harness;
};

TEST_F(WorkSignIn, AMailedCodeSignsInASignedOutComputer) {
    EXPECT_EQ(sign_in(" Ann@ACME.example "), "work:code-sent");
    EXPECT_EQ(lookups(), Hosts{"acme.example"});
    const auto asked = requests_of(v0::Request::Kind::Case::request_work_code);
    ASSERT_EQ(asked.size(), 1u);
    const auto& request = *asked.front().kind.request_work_code();
    EXPECT_EQ(request.email, "ann@acme.example");
    // Opens the same file that the commands open, so the id read below is the one they used.
    auto db = ok(base::sqlite::Connection::open(temp.path() / "velk.db", {}));
    EXPECT_EQ(request.install_id, ok(session::install_id(db))) << "this installation's id";

    const auto linked = enter("ANN@acme.example", "424 242");
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(linked->dump(), R"({"email":"ann@acme.example","domain":"acme.example","switched":false})")
        << "no account held the address: a new one is begun and linked";
    EXPECT_TRUE(ok(session::load(store))) << "the session is kept";
    EXPECT_EQ(team_side.kept_text(team::work_email_key), "ann@acme.example");
    // The log is captured from level info up, so a code written in an ordinary progress line would
    // be found as well.
    EXPECT_EQ(log.text().find(code), std::string::npos) << "no code in the log";
}

TEST_F(WorkSignIn, TheSameCodeEnteredTwiceCarriesOneClientMessageId) {
    // Signs in by phone first, so the code links the address to an account that exists, and no new
    // one is begun.
    harness.value("velk_signin_send", {{"phone", "+447700900123"}});
    harness.value("velk_signin_code", {{"code", code}});
    ASSERT_EQ(sign_in("ann@acme.example"), "work:code-sent");
    const auto linked = R"({"email":"ann@acme.example","domain":"acme.example","switched":false})";
    EXPECT_EQ(ok(enter("ann@acme.example", "424242")).dump(), linked);
    // The other spelling comes down to the same six digits, so address and code form the same pair
    // and keep their message id.
    EXPECT_EQ(ok(enter("ann@acme.example", "42-42-42")).dump(), linked) << "the service answers it once";
    const auto links = requests_of(v0::Request::Kind::Case::link_work_account);
    // Both entries did reach the service. Repeating is harmless because the ids agree, not because
    // the second request was held back.
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].kind.link_work_account()->client_msg_id, links[1].kind.link_work_account()->client_msg_id);
    EXPECT_EQ(links[0].kind.link_work_account()->code, "424242");
}

TEST_F(WorkSignIn, BadInputIsRefusedWithoutARequest) {
    const struct {
        const char* email;
        const char* code;
    } codes[] = {{"ann@acme.example", "42424"},
                 {"ann@acme.example", "4242420"},
                 {"ann@acme.example", "\xEF\xBC\x94\xEF\xBC\x92\xEF\xBC\x94\xEF\xBC\x92\xEF\xBC\x94\xEF\xBC\x92"},
                 {"ann@acme.example", ""}};
    for (const auto& c : codes)
        EXPECT_EQ(enter(c.email, c.code), std::unexpected(std::string("work:wrong-code"))) << c.code;
    // These lack a dot in the domain, a name before the @, a domain that does not begin with a
    // dot, or the @ itself.
    for (const auto* email : {"a@b", "@acme.example", "ann@.acme.example", "ann", ""})
        EXPECT_EQ(sign_in(email), "work:no-provider") << email;
    EXPECT_TRUE(lookups().empty()) << "nothing is looked up";
    // Not a single frame arrived, so the input is checked before any conversation with the service
    // begins.
    EXPECT_TRUE(server->received().empty()) << "nothing is sent";
    EXPECT_FALSE(ok(session::load(store)));
}

TEST_F(WorkSignIn, EachWayAnswersItsWord) {
    // Scripted as Google on purpose: if this domain were looked up, the answer would be
    // "work:not-offered". "work:code-sent" shows that the lookup was skipped for a name with an
    // underscore.
    exchangers["under_score.example"] = google;
    const struct {
        const char* email;
        const char* word;
    } cases[] = {
        {"ann@google.example", "work:not-offered"},    {"ann@microsoft.example", "work:not-offered"},
        {"ann@feishu.example", "work:not-offered"},    {"ann@mail.example", "work:personal-mail"},
        {"ann@nowhere.example", "work:code-sent"},      // the lookup found nothing
        {"ann@under_score.example", "work:code-sent"},  // never looked up
    };
    for (const auto& c : cases) EXPECT_EQ(sign_in(c.email), c.word) << c.email;
    // The three are mail.example, nowhere.example and under_score.example. The first was refused
    // by the service, so its request counts too, while the provider domains sent none.
    EXPECT_EQ(requests_of(v0::Request::Kind::Case::request_work_code).size(), 3u);
    const auto asked = lookups();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "under_score.example"), 0);
    EXPECT_NE(log.text().find("[team] a work code was not mailed: "), std::string::npos);
}

// The choice over what a real name server answers: exchangers in order of
// preference, the first one whose provider is known deciding.
TEST_F(WorkSignIn, TheMailExchangersOfARealNameServerChooseTheWay) {
    // Needs the dnsmasq program; without it the test is skipped and does not fail.
    if (!std::filesystem::exists(korvex_testing::dnsmasq_program)) SKIP_WITHOUT_SETUP("dnsmasq is not installed");
    // Each entry gives the domain, the exchanger and its preference, where the lower number comes
    // first. Several are listed in the wrong order on purpose, so only sorting by that number
    // gives the expected choice.
    korvex_testing::Dnsmasq dns({
        "mx-host=google.test,aspmx.l.google.com,10",
        "mx-host=outlook.test,outlook-test.mail.protection.outlook.com,0",
        "mx-host=feishu.test,mx2.feishu.cn,20",
        "mx-host=feishu.test,mx1.feishu.cn,10",
        // A relay of the company's own, preferred, names no provider: the one behind it decides.
        "mx-host=relayed.test,aspmx.l.google.com,20",
        "mx-host=relayed.test,mx.relayed.test,5",
        // The backup is another provider's: the preferred one decides.
        "mx-host=backup.test,alt1.aspmx.l.google.com,30",
        "mx-host=backup.test,backup-test.mail.protection.outlook.com,10",
    });
    ASSERT_TRUE(dns.running());
    const struct {
        const char* domain;
        std::optional<WorkProvider> provider;
        bool feishu;
        const char* word;  // no provider is registered here
    } cases[] = {
        {"google.test", WorkProvider::google, false, "work:not-offered"},
        {"outlook.test", WorkProvider::microsoft, false, "work:not-offered"},
        {"feishu.test", std::nullopt, true, "work:not-offered"},
        {"relayed.test", WorkProvider::google, false, "work:not-offered"},
        {"backup.test", WorkProvider::microsoft, false, "work:not-offered"},
        {"none.test", std::nullopt, false, "work:code-sent"},
    };
    for (const auto& c : cases) {
        // The real answer is put into the scripted map, so the sign-in below chooses from what the
        // name server said.
        exchangers[c.domain] = korvex::discover::mail::mx_of(c.domain, dns.resolver());
        EXPECT_EQ(team::provider_of(exchangers[c.domain]), c.provider) << c.domain;
        EXPECT_EQ(team::is_feishu(exchangers[c.domain]), c.feishu) << c.domain;
        EXPECT_EQ(sign_in(std::string("ann@") + c.domain), c.word) << c.domain;
    }
    // The relay was listed second but has preference 5 against 20, so it comes first. It names no
    // provider, and the Google host behind it decides.
    EXPECT_EQ(exchangers["relayed.test"], (Hosts{"mx.relayed.test", "aspmx.l.google.com"}));
    // Only none.test has no exchangers and so asks for a code; the others stop at the missing
    // registration.
    EXPECT_EQ(requests_of(v0::Request::Kind::Case::request_work_code).size(), 1u);
}

TEST_F(WorkSignIn, AnUnreachableServiceIsAFailureAndKeepsNothing) {
    // Takes effect although the commands are already registered, because the holder asks for its
    // address when it connects.
    url = "ws://127.0.0.1:9/v0/ws";
    EXPECT_EQ(sign_in("ann@acme.example"), "work:failed");
    EXPECT_NE(log.text().find("[team] a work code was not mailed: "), std::string::npos);
    EXPECT_FALSE(ok(session::load(store)));
    EXPECT_EQ(team_side.kept_text(team::work_email_key), std::nullopt);
}

}  // namespace

// The development provider named as the role for every domain.
class WorkSignInDevelopment : public WorkSignIn {
protected:
    // The role has to be in registrations before SetUp hands them to the commands; a later change
    // is not counted on.
    void use(DevRole role) {
        registrations = team::Registrations::development("http://127.0.0.1:9", "velk-dev", role);
        WorkSignIn::SetUp();
    }
    // Empty so that the framework's own call registers nothing before the role is known. Each test
    // has to call use() itself, or the router has no commands.
    void SetUp() override {}
};

TEST_F(WorkSignInDevelopment, TheEmailRoleMailsACodeForAnyDomain) {
    use(DevRole::email);
    // The domain is scripted with Google's exchangers, yet a code is mailed: the role overrules
    // them.
    EXPECT_EQ(sign_in("ann@google.example"), "work:code-sent");
    EXPECT_EQ(requests_of(v0::Request::Kind::Case::request_work_code).size(), 1u);
}

// WithParamInterface adds the role as a parameter without bringing in a second Test base beside
// the one the fixture already has.
class WorkSignInAtProvider : public WorkSignInDevelopment, public ::testing::WithParamInterface<DevRole> {};

TEST_P(WorkSignInAtProvider, AProviderThatNeverComesBackEndsTheSignIn) {
    use(GetParam());
    // The opener does nothing here, so no redirect arrives and the scaled-down wait runs out.
    EXPECT_EQ(sign_in("ann@acme.example"), "work:failed");
    // Feishu has its own path and its own wording in the log; the reason that follows is the same
    // for the three roles.
    const std::string logged = GetParam() == DevRole::feishu ? "[team] a Feishu sign-in did not finish: "
                                                             : "[team] a work sign-in did not finish: ";
    EXPECT_NE(log.text().find(logged + "not finished in time"), std::string::npos);
    EXPECT_TRUE(requests_of(v0::Request::Kind::Case::request_work_code).empty()) << "no code is asked for";
}

// The email role is left out because it mails a code and never waits for a provider.
INSTANTIATE_TEST_SUITE_P(Roles, WorkSignInAtProvider,
                         ::testing::Values(DevRole::google, DevRole::microsoft, DevRole::feishu));

// The development provider over https (a test root), the account stand-in
// checking its proofs there, and a browser that follows every redirect.
class WorkSignInBrowser : public WorkSignInDevelopment {
protected:
    // Hides the use() of the base and works in a fixed order: roots.pem first, then provider, then
    // a server started with it, then the address of that server. SetUp comes last, when
    // registrations, reach and waits are in place.
    void use(DevRole role) {
        std::ofstream(temp.path() / "roots.pem") << authority.certificate();
        provider = morva::standin::ProviderOptions{
            .origin = idp.origin(), .connect_to = idp.connect_to(), .trusted_roots = temp.path() / "roots.pem"};
        // The fixture's first server was started without a provider and cannot check proofs, so
        // another takes its place with a database of its own.
        server = start("checking-standin");
        url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/v0/ws";
        reach = {.connect_to = idp.connect_to(), .trusted_roots = temp.path() / "roots.pem"};
        // Returns to the default waits: a real round of redirects over TLS may take longer than
        // the 200 milliseconds set for a silent browser.
        waits = {};
        opener = [this](const std::string& address) {
            opened.push_back(address);
            // The fetch runs on a thread of its own so that opening returns at once and the
            // command can go on to wait for the redirect. Its result is ignored, because the test
            // judges the command's answer.
            browsers.emplace_back([this, address] {
                (void)base::http::fetch({.url = address,
                                         .time_limit = 30s,
                                         .follow_redirects = true,
                                         .connect_to = idp.connect_to(),
                                         .trusted_roots_pem = authority.certificate()},
                                        [](std::string_view) -> base::Result<void> { return {}; });
            });
        };
        registrations = team::Registrations::development(idp.origin(), "velk-dev", role);
        WorkSignIn::SetUp();
    }
    // The browser threads end with the sign-in; the queued background work too.
    void settle() {
        // Destroying a jthread joins it, so this returns only when the page loads have ended, each
        // within its 30 seconds.
        browsers.clear();
        // The empty task is a marker: once it has run, the work queued ahead of it has been taken
        // up, and its effects can be checked.
        tasks.submit([] {}).wait();
    }
    // Settles before it returns, so the caller can read the store, the log and the mailbox count
    // without racing the sign-in. Success gives the JSON text and failure the word, so one string
    // comparison covers both.
    std::string enter_browser(const std::string& email) {
        auto answer = harness.call("team_work_sign_in", {{"email", email}});
        settle();
        return answer ? answer->dump() : answer.error();
    }
    // Searches the whole log, and is called after enter_browser has settled so that lines from the
    // background work are included.
    void expect_no_secret_in_log() {
        const auto text = log.text();
        for (const auto& secret : {idp.access_token(), idp.refresh_token(), std::string("code-1"), std::string("eyJ")})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }

    velk_testing::CertificateAuthority authority;
    velk_testing::IdentityProvider idp{authority.issue({"cloud.test"})};
    std::vector<std::string> opened;
    // Declared last and so destroyed first: threads still running are joined while the idp and the
    // authority they use exist.
    std::vector<std::jthread> browsers;
};

class WorkSignInOpenId : public WorkSignInBrowser, public ::testing::WithParamInterface<DevRole> {};

TEST_P(WorkSignInOpenId, SignsASignedOutComputerInAndKeepsTheDriveAccess) {
    use(GetParam());
    const bool is_microsoft = GetParam() == DevRole::microsoft;
    EXPECT_EQ(enter_browser(" Ann@Acme.Example "),
              R"({"email":"ann@acme.example","domain":"acme.example","switched":false})");
    ASSERT_EQ(opened.size(), 1u);
    // The whole sign-in opens one page, and the path shows which provider's endpoint was chosen.
    EXPECT_TRUE(
        opened[0].starts_with(idp.origin() + (is_microsoft ? "/organizations/oauth2/v2.0/authorize?" : "/authorize?")));
    // Each provider is told the company's domain in a parameter of its own, hd for Google and
    // domain_hint for Microsoft. It is the lowered acme.example, not the spelling that was typed.
    // Google is also asked for offline access, which is what yields a refresh token to keep.
    EXPECT_NE(opened[0].find(is_microsoft ? "&domain_hint=acme.example" : "&hd=acme.example&access_type=offline"),
              std::string::npos);
    EXPECT_EQ(team::drive_access(store),
              (team::DriveAccess{is_microsoft ? "microsoft" : "google", "ann@acme.example", idp.refresh_token()}));
    EXPECT_TRUE(ok(session::load(store))) << "the new account's session is kept";
    EXPECT_EQ(team_side.kept_text(team::work_email_key), "ann@acme.example");
    EXPECT_EQ(mailboxes_added, 1) << "the provider runs the mail: its mailbox is added once";
    EXPECT_TRUE(requests_of(v0::Request::Kind::Case::request_work_code).empty());
    expect_no_secret_in_log();
}

// Feishu is tested separately because it links the address to an account that is already signed in
// and adds no mailbox.
INSTANTIATE_TEST_SUITE_P(Providers, WorkSignInOpenId, ::testing::Values(DevRole::google, DevRole::microsoft));

TEST_F(WorkSignInBrowser, FeishuLinksTheAddressWithAFeishuDriveAccess) {
    use(DevRole::feishu);
    // The provider now vouches for this person, who has to match the address entered below.
    idp.set_person({"li@feishu.example", "Li"});
    // Feishu's way is tested from a computer that already has an account, so a phone sign-in comes
    // first.
    harness.value("velk_signin_send", {{"phone", "+447700900123"}});
    harness.value("velk_signin_code", {{"code", code}});
    EXPECT_EQ(enter_browser("li@feishu.example"),
              R"({"email":"li@feishu.example","domain":"feishu.example","switched":false})");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].starts_with(idp.origin() + "/open-apis/authen/v1/authorize?client_id=velk-dev&"));
    // The access is kept under "feishu", the name that later sends its renewal over the account
    // link and not to a token endpoint.
    EXPECT_EQ(team::drive_access(store), (team::DriveAccess{"feishu", "li@feishu.example", idp.refresh_token()}));
    EXPECT_EQ(mailboxes_added, 0) << "no token request here, no mailbox";
    expect_no_secret_in_log();
}

TEST_F(WorkSignInBrowser, AProviderThatSaysNoOrAnswersBadlyKeepsNothing) {
    use(DevRole::google);
    // The refusals come at three stages: at the sign-in page, at the token request, and in a token
    // answer of 200 that lacks the proof. The last one does carry a refresh token, which must not
    // be kept without the proof.
    const struct {
        const char* name;
        std::function<void()> script;
        const char* logged;
    } cases[] = {
        {"refused at the provider", [&] { idp.refuse_next("access_denied"); }, "the provider said access_denied"},
        {"a token answer of 500", [&] { idp.cloud().fault("/token", {.status = 500, .body = "{}"}); },
         "the provider refused the code (500)"},
        {"a token answer without an ID token",
         [&] { idp.cloud().fault("/token", {.status = 200, .body = R"({"refresh_token":"r"})"}); }, "no ID token"},
    };
    for (const auto& c : cases) {
        // Set just before each attempt, so that the fault meets this sign-in.
        c.script();
        EXPECT_EQ(enter_browser("ann@acme.example"), "work:failed") << c.name;
        // The log is not cleared between rows, so each row looks for a reason that no other row
        // produces.
        EXPECT_NE(log.text().find(std::string("[team] a work sign-in did not finish: ") + c.logged), std::string::npos)
            << c.name;
        // Checked after each row and not only at the end, so that something kept by one failure is
        // pinned to the row that caused it.
        EXPECT_EQ(team::drive_access(store), std::nullopt) << c.name;
        EXPECT_FALSE(ok(session::load(store))) << c.name;
    }
    EXPECT_EQ(mailboxes_added, 0);
}
