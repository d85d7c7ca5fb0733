#include "velk_terminal/commands/team/finish.hpp"

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "command_harness.hpp"
#include "korvex/scanner/never_read.hpp"
#include "morva/client/signin.hpp"
#include "morva/standin/server.hpp"
#include "platform/secret_store.hpp"
#include "velk_terminal/commands/velk_chat/account.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/commands/velk_chat/signin.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace team = velk_terminal::commands::team;
namespace chat = velk_terminal::commands::velk_chat;
namespace session = velk_terminal::velk_chat::account_link::session;
namespace v0 = morva::proto::v0;
using morva::client::Error;
using Code = v0::Status::Code;
using Step = team::AfterWork::Step;
using velk_testing::ok;

constexpr const char* code = "424242";

// Builds the error a client sees when the service itself refuses, as opposed to Error::closed() or
// Error::timeout(), which carry no status code or phrase.
Error status(Code refusal, std::string message) {
    return Error::status(v0::Status{.code = refusal, .message = std::move(message)});
}

// A token whose payload part is `payload` as given; header and signature are never read here.
std::string token_with(std::string_view payload) { return "e30." + std::string(payload) + ".c2ln"; }
// Encodes readable JSON in the URL-safe, unpadded form that claim_as_is accepts; the rows for
// padding and for the standard alphabet build their token by hand because this helper cannot
// produce them.
std::string token_of(std::string_view json) {
    return token_with(base::to_base64(json, base::Base64Alphabet::url_safe, base::Base64Padding::unpadded));
}

// The status code alone is not enough: CODE_FORBIDDEN gives work:taken-off for one phrase and
// work:failed for another, and CODE_INVALID splits the same way. A change to the service's wording
// therefore changes the answer.
TEST(WorkFinishWords, ALinkRefusalIsNamedByItsStatusAndPhrase) {
    const struct {
        Error error;
        const char* word;
    } cases[] = {
        {status(Code::CODE_FORBIDDEN, "this address was taken off its team"), "work:taken-off"},
        {status(Code::CODE_FORBIDDEN, "this company has its own sign-in"), "work:failed"},
        {status(Code::CODE_CONFLICT, "that work address belongs to another account"), "work:taken"},
        {status(Code::CODE_INVALID, "the code is not right"), "work:wrong-code"},
        {status(Code::CODE_INVALID, "this account has another work e-mail"), "work:failed"},
        {status(Code::CODE_NOT_FOUND, "no account has this work address"), "work:failed"},
        {Error::closed(), "work:failed"},
        {Error::protocol("expected WorkLinked, got Ok(Ok)"), "work:failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(team::why_not(c.error), c.word) << c.error.display();
}

// Pins the step after a sign-in attempt. Code and phrase must both match: "taken off" under
// CODE_CONFLICT is a plain work:failed, while under CODE_FORBIDDEN it gives work:taken-off. Only
// CODE_NOT_FOUND leads to a new account here, so a timeout or a refused connection must not create
// one.
TEST(WorkFinishWords, ASignInOutcomeDecidesTheNextStep) {
    const struct {
        std::optional<Error> error;
        team::AfterWork after;
    } cases[] = {
        {std::nullopt, {Step::keep_session, ""}},
        {status(Code::CODE_NOT_FOUND, "no account has this work address"), {Step::begin_account, ""}},
        {status(Code::CODE_FORBIDDEN, "this address was taken off its team"), {Step::answer, "work:taken-off"}},
        {status(Code::CODE_FORBIDDEN, "this company has its own sign-in"), {Step::answer, "work:use-provider"}},
        {status(Code::CODE_FORBIDDEN, "that account keeps a two-step password"), {Step::answer, "work:two-step"}},
        {status(Code::CODE_INVALID, "the code is not right"), {Step::answer, "work:wrong-code"}},
        {status(Code::CODE_INVALID, "the device kind is missing"), {Step::answer, "work:failed"}},
        {status(Code::CODE_CONFLICT, "taken off"), {Step::answer, "work:failed"}},
        {Error::timeout(), {Step::answer, "work:failed"}},
        {Error::connect("refused"), {Step::answer, "work:failed"}},
    };
    // A null pointer means the sign-in succeeded, so an empty optional is turned into nullptr
    // rather than into some default error.
    for (const auto& c : cases)
        EXPECT_EQ(team::after_work(c.error ? &*c.error : nullptr), c.after)
            << (c.error ? c.error->display() : "signed in");
}

// A claim that is blank, absent or not a string gives nullopt, as does a payload that cannot be
// read as a JSON object. In the padded row, 14 bytes make four full groups of three and two bytes
// over, hence 20 characters ending in one equals sign, which is refused.
TEST(WorkFinishWords, AClaimIsReadOnlyFromAnUnpaddedJsonObject) {
    const struct {
        const char* name;
        std::string token;
        std::optional<std::string> claim;
    } cases[] = {
        {"a string, trimmed", token_of(R"({"name":"  Ann Lee \n","email":"Ann@Acme.Example"})"), "Ann Lee"},
        {"blank", token_of(R"({"name":"   "})"), std::nullopt},
        {"absent", token_of(R"({"email":"a@b.c"})"), std::nullopt},
        {"not a string", token_of(R"({"name":["Ann"]})"), std::nullopt},
        {"a number", token_of(R"({"name":7})"), std::nullopt},
        {"not JSON", token_of("name=Ann"), std::nullopt},
        {"a JSON string, not an object", token_of(R"("Ann")"), std::nullopt},
        // {"name":"Ann"} is 14 bytes: its Base64 ends in padding.
        {"padded",
         token_with(base::to_base64(std::string_view(R"({"name":"Ann"})"), base::Base64Alphabet::url_safe,
                                    base::Base64Padding::padded)),
         std::nullopt},
        {"the standard alphabet", token_with("eyJuYW1lIjoiw7/Dv8O/In0"), std::nullopt},
        {"no payload part", "e30", std::nullopt},
        {"a payload without signature",
         "e30." + base::to_base64(std::string_view(R"({"name":"Bo"})"), base::Base64Alphabet::url_safe,
                                  base::Base64Padding::unpadded),
         "Bo"},
    };
    // The name of the row is printed on failure, since the tokens themselves are unreadable.
    for (const auto& c : cases) EXPECT_EQ(team::claim_as_is(c.token, "name"), c.claim) << c.name;
    // The address comes back in lower case although the token has capitals. This and the next
    // check reuse cases[0], so the row with both a name and an e-mail has to stay first.
    EXPECT_EQ(team::proved_email(cases[0].token), "ann@acme.example");
    EXPECT_EQ(team::person_name({team::IdTokenProof{.id_token = cases[0].token, .nonce = "n"}}), "Ann Lee");
    // A mailed code proves an address but carries no name, so a new account begun from it has none
    // to take.
    EXPECT_EQ(team::person_name({team::MailedProof{.email = "ann@acme.example", .code = code, .flow_id = "f"}}),
              std::nullopt);
}

// Each proof is turned into both requests, and designated initializers leave every unnamed field
// at its default, so a value put in the wrong field fails the comparison. The mailed proof ignores
// the id "given" and sends its flow id, which is what lets a repeated entry be recognised as the
// same request.
TEST(WorkFinishWords, EachProofFillsItsOwnFields) {
    const v0::DeviceInfo device{.kind = v0::DeviceKind::DEVICE_KIND_DESKTOP, .name = "desk", .platform = "linux"};
    const struct {
        team::Proof proof;
        v0::LinkWorkAccount link;
    } cases[] = {
        {{team::IdTokenProof{.id_token = "t.o.k", .nonce = "n-1", .microsoft = true}},
         {.provider = "microsoft", .id_token = "t.o.k", .nonce = "n-1", .client_msg_id = "given"}},
        {{team::IdTokenProof{.id_token = "t.o.k", .nonce = "n-2", .microsoft = false}},
         {.provider = "google", .id_token = "t.o.k", .nonce = "n-2", .client_msg_id = "given"}},
        {{team::FeishuProof{.code = "c-1", .code_verifier = "v-1", .redirect_uri = "http://127.0.0.1:4000/back"}},
         {.provider = "feishu",
          .client_msg_id = "given",
          .code = "c-1",
          .code_verifier = "v-1",
          .redirect_uri = "http://127.0.0.1:4000/back"}},
        {{team::MailedProof{.email = "ann@acme.example", .code = "123456", .flow_id = "flow-1"}},
         {.provider = "email", .client_msg_id = "flow-1", .code = "123456", .email = "ann@acme.example"}},
    };
    // The sign-in is expected to carry the same fields as the link plus the device, so the
    // expectation is built from the link row instead of being written out twice.
    for (const auto& c : cases) {
        EXPECT_EQ(c.proof.link("given"), c.link) << c.link.provider;
        EXPECT_EQ(c.proof.provider(), c.link.provider);
        const auto& l = c.link;
        EXPECT_EQ(c.proof.sign_in(device, "given"), (v0::SignInWithWork{.provider = l.provider,
                                                                        .id_token = l.id_token,
                                                                        .nonce = l.nonce,
                                                                        .device = device,
                                                                        .client_msg_id = l.client_msg_id,
                                                                        .code = l.code,
                                                                        .code_verifier = l.code_verifier,
                                                                        .redirect_uri = l.redirect_uri,
                                                                        .email = l.email}))
            << l.provider;
    }
    // Comparing the dumped text, not a parsed object, also fixes the order of the keys.
    EXPECT_EQ(
        team::WorkLinked({.email = "ann@acme.example", .domain = "acme.example", .switched = true}).to_json().dump(),
        R"({"email":"ann@acme.example","domain":"acme.example","switched":true})");
}

// Asks the stand-in for a work code with a bare request on a connection of its own.
void request_work_code(const std::string& url, const std::string& email) {
    // The declaration order matters: the thread is destroyed, and so joined, before the guard and
    // the io_context it runs on.
    boost::asio::io_context io;
    // Without the guard, run() could return at once because nothing is queued yet, and the request
    // below would then never be served.
    auto guard = boost::asio::make_work_guard(io);
    std::jthread network([&io] { io.run(); });
    {
        // The flow lives in this inner block so that it is destroyed while the network thread is
        // still running the context, before the stop below.
        auto created = morva::client::signin::PhoneSignIn::create(io.get_executor(), {url}, std::nullopt, {});
        ASSERT_TRUE(created);
        auto& flow = *created;
        v0::Request::Kind kind;
        kind.set_request_work_code(v0::RequestWorkCode{.email = email, .install_id = "test-install"});
        auto answer = flow.call(std::move(kind), 1);
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_TRUE(answer->code_sent());
    }
    // Dropping the guard and stopping the context makes run() return, so the join at the end of
    // the function does not wait on leftover work.
    guard.reset();
    io.stop();
}

// One computer: its own file secret store, velk.db and team side, the chat
// holder over the given hosts, and the sign-in and account commands.
class Computer {
public:
    // Members are initialised in declaration order, not in the order written here: store_ has its
    // own initialiser and is ready after platform_store_ and before holder_ takes it. The hosts
    // are captured by value because the holder asks for them later.
    Computer(std::filesystem::path folder, std::vector<std::string> hosts)
        : folder_(std::move(folder)),
          platform_store_(folder_ / "secrets"),
          holder_(chat::Holder::create(
              {.store = store_,
               .hosts = [hosts]() -> std::expected<std::vector<std::string>, std::string> { return hosts; },
               .client = chat::settings::client_info(),
               .emit = [](std::string_view, const nlohmann::ordered_json&) {}})) {
        // Each call opens a fresh connection to the same velk.db the team side uses. The lambda
        // holds this, so a Computer must stay at one address; the fixture hands it out by
        // unique_ptr.
        const auto open_db = [this] { return base::sqlite::Connection::open(folder_ / "velk.db", {}); };
        EXPECT_TRUE(chat::register_signin_commands(harness_.router, {.holder = holder_,
                                                                     .open_db = open_db,
                                                                     .machine_name = [] { return std::string("desk"); },
                                                                     .after_sign_in = [] {}}));
        EXPECT_TRUE(chat::register_account_commands(harness_.router, {.holder = holder_, .open_db = open_db}));
    }

    // Both steps go through the real commands, in this order, so the session and the account are
    // kept as the application would keep them. The after_sign_in given to these commands does
    // nothing, so a phone sign-in is not counted by sign_ins_started().
    void sign_in_by_phone(const std::string& phone) {
        harness_.value("velk_signin_send", {{"phone", phone}});
        harness_.value("velk_signin_code", {{"code", code}});
    }
    std::string account() { return harness_.value("velk_chat_account")["account_id"].get<std::string>(); }
    // The account the live link acts for.
    std::string linked_as() {
        // A missing link is returned as text instead of failing here, so the caller's comparison
        // prints the reason next to the expected account id.
        auto held = holder_->held();
        return held ? (*held)->principal_id : "no link: " + held.error();
    }
    // Reads the secret store afresh, so it shows what was saved and not what the holder has in
    // memory; nullopt means signed out, while a read error fails the test.
    std::optional<session::Session> kept() { return ok(session::load(store_)); }

    // The default flow id is made anew on each call, so two calls without one count as separate
    // attempts. Pass the same id to imitate a person entering one code twice.
    std::expected<team::WorkLinked, std::string> finish(const std::string& email, std::string typed = code,
                                                        std::string flow_id = base::uuid_v4()) {
        return team::finish_work_sign_in(
            services(), email,
            {team::MailedProof{.email = email, .code = std::move(typed), .flow_id = std::move(flow_id)}});
    }
    // Takes a ready proof, for providers other than the mailed code.
    std::expected<team::WorkLinked, std::string> finish_with(const std::string& email, const team::Proof& proof) {
        return team::finish_work_sign_in(services(), email, proof);
    }
    // The account's name as the service gives it to others.
    std::string name_of(const std::string& account_id) {
        // Asks over the live link, so the answer comes from the service and not from this
        // computer's files. Each failure gives a text that cannot be mistaken for the expected
        // name.
        auto held = holder_->held();
        if (!held) return "no link: " + held.error();
        v0::Request::Kind kind;
        kind.set_get_profiles().account_ids = {account_id};
        auto answer = (*held)->client->request(std::move(kind));
        if (!answer || !answer->profiles() || answer->profiles()->profiles.empty()) return "no profile";
        return answer->profiles()->profiles.front().display_name;
    }
    team::FinishServices services() {
        // These services point into this Computer. The fetch only notes the address and returns no
        // team file, so the tests can see that a fetch was asked for without a team file changing
        // anything else.
        return {.holder = holder_,
                .team = &team_,
                .fetch = [this](std::string_view email) -> std::optional<team::TeamFile> {
                    // The fetch runs on the tasks_ thread while a test may read the list from its
                    // own thread, hence the lock.
                    std::lock_guard lock(fetched_lock_);
                    fetched_.push_back(std::string(email));
                    return std::nullopt;
                },
                .machine_name = [] { return std::string("desk"); },
                .after_sign_in = [this] { ++after_sign_in_; },
                .tasks = &tasks_};
    }
    // The background fetches, once every task spawned so far has run.
    std::vector<std::string> fetched() {
        // With a single worker, an empty task finishes after those queued before it, so waiting
        // for it drains the earlier fetches. The list is not cleared: a later call returns old
        // entries too, and an unchanged list proves that nothing new was fetched.
        tasks_.submit([] {}).wait();
        std::lock_guard lock(fetched_lock_);
        return fetched_;
    }

    team::Team& team() { return team_; }
    int sign_ins_started() const { return after_sign_in_; }
    platform::SecretStore& platform_store() { return platform_store_; }

private:
    std::filesystem::path folder_;
    platform::FileSecretStore platform_store_;
    // Wraps platform_store_ by reference in effect, so it has to be declared after it and before
    // holder_, whose creation uses it.
    session::Keychain store_{platform_store_};
    std::shared_ptr<chat::Holder> holder_;
    velk_testing::CommandHarness harness_;
    // Opens the same velk.db as the commands, which is how a finish and the later checks of
    // kept_text and kept_flag meet. No mounted shares are reported, so the machine running the
    // tests has no influence.
    team::Team team_{
        team::Places{.open_app_db = [this] { return base::sqlite::Connection::open(folder_ / "velk.db", {}); },
                     .korvex_db_path = [this] { return folder_ / "korvex.db"; },
                     .mounted_shares = [] { return std::vector<korvex::scanner::shares::MountedShare>{}; }}};
    std::mutex fetched_lock_;
    std::vector<std::string> fetched_;
    int after_sign_in_ = 0;
    // Last, so it is joined first: a fetch still queued at the end writes the members above.
    base::Runtime tasks_{1};
};

// The account stand-in on 127.0.0.1 and a second host that is stopped.
class WorkFinish : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    // Both calls reset process-wide state that would otherwise pass into the next test. The
    // Computers are locals of the test body, so they are already gone here, while the fixture's
    // own members still exist.
    void TearDown() override {
        velk_terminal::velk_chat::account_link::live::let_go();
        korvex::scanner::never_read::set({});
    }

    static std::string url_of(const morva::standin::Server& server) {
        return "ws://127.0.0.1:" + std::to_string(server.port()) + "/v0/ws";
    }
    // Port 0 lets the system choose a free port, which url_of reads back. The name keeps the
    // databases of two servers in one test apart, and recording must be on for requests_of to find
    // anything.
    std::unique_ptr<morva::standin::Server> start(const std::string& name) {
        return ok(morva::standin::Server::start({.database = temp.path() / (name + ".db"),
                                                 .port = 0,
                                                 .service = {.fixed_code = code},
                                                 .record_frames = true}));
    }
    // Starting a real server first yields a well-formed address with a port that was free a moment
    // ago. The text is built before the server is destroyed.
    std::string stopped_host() {
        auto gone = start("gone");
        return url_of(*gone);  // the server stops as it goes out of scope
    }
    std::unique_ptr<Computer> computer(const std::string& name, std::vector<std::string> hosts = {}) {
        std::filesystem::create_directories(temp.path() / name);
        if (hosts.empty()) hosts = {url};
        return std::make_unique<Computer>(temp.path() / name, std::move(hosts));
    }
    // Looks at the frames from all computers of the test, in the order received, so counts cover
    // the whole test. It reads through server and cannot be used once a test has reset it.
    std::vector<v0::Request> requests_of(v0::Request::Kind::Case kind) {
        std::vector<v0::Request> found;
        for (const auto& frame : server->received())
            if (const auto* request = frame.body.request(); request && request->kind.which() == kind)
                found.push_back(*request);
        return found;
    }

    // The order of these three matters: the log is declared first, so it captures from the
    // server's start until after its end, and url reads the port of a server already running.
    velk_testing::LogCapture log{"info"};
    std::unique_ptr<morva::standin::Server> server = start("standin");
    std::string url = url_of(*server);
};

TEST_F(WorkFinish, AFreeAddressIsLinkedToTheSignedInAccount) {
    auto desk = computer("desk");
    desk->sign_in_by_phone("+447700900123");
    const auto before = desk->kept();
    ASSERT_TRUE(before);
    // Marked as off the team beforehand, so that the false expected below shows that a successful
    // link clears the mark and not merely that it was unset.
    desk->team().set_off_team(true);
    request_work_code(url, "ann@acme.example");

    EXPECT_EQ(desk->finish("ann@acme.example"),
              (team::WorkLinked{.email = "ann@acme.example", .domain = "acme.example", .switched = false}));
    EXPECT_EQ(desk->kept(), before) << "a link keeps the session";
    EXPECT_EQ(desk->team().kept_text(team::work_email_key), "ann@acme.example");
    EXPECT_EQ(desk->team().kept_flag(team::off_key), false);
    EXPECT_EQ(desk->team().kept_flag(team::access_ended_key), std::nullopt) << "no change, no write";
    EXPECT_EQ(desk->fetched(), std::vector<std::string>{"ann@acme.example"});
    // The link was accepted, so there was no reason to try a sign-in, which could have replaced
    // the session.
    EXPECT_TRUE(requests_of(v0::Request::Kind::Case::sign_in_with_work).empty());
}

// The first two calls share a flow id and so send the same client_msg_id; the service repeats its
// first answer although the code is spent. The third has a new id, is judged as a new request and
// gets work:wrong-code. All three still reach the service, hence the count of 3.
TEST_F(WorkFinish, TheSameCodeEnteredAgainRepeatsTheFirstRequest) {
    auto desk = computer("desk");
    desk->sign_in_by_phone("+447700900123");
    request_work_code(url, "ann@acme.example");
    const std::string flow = base::uuid_v4();
    const team::WorkLinked linked{.email = "ann@acme.example", .domain = "acme.example", .switched = false};
    EXPECT_EQ(desk->finish("ann@acme.example", code, flow), linked);
    EXPECT_EQ(desk->finish("ann@acme.example", code, flow), linked) << "the service answers it once";
    EXPECT_EQ(desk->finish("ann@acme.example"), std::unexpected(std::string("work:wrong-code")))
        << "the code was used up by the first";
    const auto links = requests_of(v0::Request::Kind::Case::link_work_account);
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[0].kind.link_work_account()->client_msg_id, flow);
    EXPECT_EQ(links[1].kind.link_work_account()->client_msg_id, flow);
}

TEST_F(WorkFinish, AnAddressHeldElsewhereSwitchesToThatAccount) {
    auto first = computer("first");
    first->sign_in_by_phone("+447700900123");
    request_work_code(url, "ann@acme.example");
    ASSERT_TRUE(first->finish("ann@acme.example"));
    const std::string holder = first->account();
    // Without this the second computer could find the first one's link still live and act as the
    // wrong account.
    velk_terminal::velk_chat::account_link::live::let_go();

    auto desk = computer("desk");
    desk->sign_in_by_phone("+447700900456");
    const auto own = desk->kept();
    ASSERT_TRUE(own);
    // If both phones led to one account, the switch checked below would prove nothing.
    ASSERT_NE(own->account_id, holder);
    request_work_code(url, "ann@acme.example");
    const std::string flow = base::uuid_v4();

    EXPECT_EQ(desk->finish("ann@acme.example", code, flow),
              (team::WorkLinked{.email = "ann@acme.example", .domain = "acme.example", .switched = true}));
    EXPECT_EQ(desk->kept()->account_id, holder);
    EXPECT_EQ(desk->account(), holder);
    EXPECT_EQ(desk->linked_as(), holder) << "the next command runs as the account that holds the address";
    // Counts the callback given to the finish, so this one call comes from the switch; the phone
    // sign-in before it does not add to it.
    EXPECT_EQ(desk->sign_ins_started(), 1);
    EXPECT_EQ(desk->team().kept_text(team::work_email_key), "ann@acme.example");
    // Reads the platform store directly, under the kept-item prefix followed by the old account's
    // id, because kept() now returns the session of the account switched to.
    EXPECT_TRUE(ok(desk->platform_store().get(session::keychain_service,
                                              std::string(session::kept_item_prefix) + own->account_id)))
        << "the phone account's session is set aside, not lost";
    const auto sign_ins = requests_of(v0::Request::Kind::Case::sign_in_with_work);
    ASSERT_EQ(sign_ins.size(), 1u);
    EXPECT_EQ(sign_ins[0].kind.sign_in_with_work()->client_msg_id, flow) << "the flow id names the sign-in too";
    EXPECT_EQ(sign_ins[0].kind.sign_in_with_work()->device->name, "desk");
    EXPECT_EQ(sign_ins[0].kind.sign_in_with_work()->device->platform, "linux");
}

// With no session, the finish tries a work sign-in, learns that no account has the address, begins
// one with a key and links the address to it. The stopped host comes first in the list, so this
// also shows that a dead host is passed over. Nothing was replaced by an existing account, so
// switched is false.
TEST_F(WorkFinish, ASignedOutComputerBeginsAnAccountOnTheHostThatAnswers) {
    auto desk = computer("desk", {stopped_host(), url});
    request_work_code(url, "ann@acme.example");

    EXPECT_EQ(desk->finish("ann@acme.example"),
              (team::WorkLinked{.email = "ann@acme.example", .domain = "acme.example", .switched = false}));
    const auto kept = desk->kept();
    ASSERT_TRUE(kept);
    EXPECT_EQ(desk->account(), kept->account_id);
    EXPECT_EQ(desk->linked_as(), kept->account_id) << "its live link opens as the new account";
    EXPECT_EQ(requests_of(v0::Request::Kind::Case::sign_in_with_key).size(), 1u);
    EXPECT_EQ(desk->fetched(), std::vector<std::string>{"ann@acme.example"});

    // The address now belongs to that account: another signed-out computer switches to it.
    velk_terminal::velk_chat::account_link::live::let_go();
    // A computer of its own folder has no session either, yet here switched is true: the flag
    // tells that an existing account was entered, not that a session was replaced.
    auto laptop = computer("laptop");
    request_work_code(url, "ann@acme.example");
    EXPECT_EQ(laptop->finish("ann@acme.example"),
              (team::WorkLinked{.email = "ann@acme.example", .domain = "acme.example", .switched = true}));
    EXPECT_EQ(laptop->account(), kept->account_id);
}

TEST_F(WorkFinish, AnAccountWithAnotherAddressIsRefusedAndNothingChanges) {
    auto desk = computer("desk");
    desk->sign_in_by_phone("+447700900123");
    request_work_code(url, "ann@acme.example");
    ASSERT_TRUE(desk->finish("ann@acme.example"));
    (void)desk->fetched();
    const auto before = desk->kept();
    // Set after the first success, which clears it, so that the refused attempt can be seen to
    // leave it alone.
    desk->team().set_off_team(true);

    request_work_code(url, "ann@other.example");
    // The caller gets just the general word; the service's phrase goes to the log, which the last
    // check reads.
    EXPECT_EQ(desk->finish("ann@other.example"), std::unexpected(std::string("work:failed")));
    EXPECT_EQ(desk->kept(), before);
    EXPECT_EQ(desk->team().kept_text(team::work_email_key), "ann@acme.example");
    EXPECT_EQ(desk->team().kept_flag(team::off_key), true);
    // One entry, left from the first finish: the refused address was not fetched.
    EXPECT_EQ(desk->fetched(), std::vector<std::string>{"ann@acme.example"});
    EXPECT_TRUE(log.has("[team] LinkWorkAccount refused: CODE_INVALID: this account has another work e-mail"));
}

// An invalid code must end the attempt. If it were treated like an unknown address, a mistyped
// code would create an account, which the absence of a key sign-in rules out.
TEST_F(WorkFinish, AWrongCodeIsRefusedWithoutASwitch) {
    auto desk = computer("desk");
    request_work_code(url, "ann@acme.example");
    EXPECT_EQ(desk->finish("ann@acme.example", "000000"), std::unexpected(std::string("work:wrong-code")));
    EXPECT_EQ(desk->kept(), std::nullopt);
    EXPECT_TRUE(requests_of(v0::Request::Kind::Case::sign_in_with_key).empty());
    EXPECT_TRUE(log.has("[team] SignInWithWork refused: CODE_INVALID: the code is not right"));
}

TEST_F(WorkFinish, AServiceGoneMidwayFailsAndKeepsTheSession) {
    auto desk = computer("desk");
    desk->sign_in_by_phone("+447700900123");
    request_work_code(url, "ann@acme.example");
    const auto before = desk->kept();
    // Opens the link while the service still answers, so that the failure below strikes a
    // connection already in use and not a first attempt to connect.
    ASSERT_EQ(desk->linked_as(), before->account_id);  // the live link is up
    server.reset();

    EXPECT_EQ(desk->finish("ann@acme.example"), std::unexpected(std::string("work:failed")));
    EXPECT_EQ(desk->kept(), before);
    EXPECT_EQ(desk->team().kept_text(team::work_email_key), std::nullopt);
    EXPECT_TRUE(desk->fetched().empty());
}

TEST_F(WorkFinish, ANewAccountTakesTheNameTheIdTokenCarries) {
    // The stand-in checks no ID token yet: its answers are scripted around the real key sign-in.
    v0::Response not_found;
    not_found.kind.set_error(v0::Status{.code = Code::CODE_NOT_FOUND, .message = "no account has this work address"});
    // Two scripted answers steer the path: not found sends the finish on to begin an account, and
    // the link is then accepted. The key sign-in between them is not armed, so the account and its
    // session are real.
    server->arm(v0::Request::Kind::Case::sign_in_with_work, {.answer = not_found});
    v0::Response linked;
    linked.kind.set_work_linked(v0::WorkLinked{.email = "ann@acme.example", .domain = "acme.example"});
    server->arm(v0::Request::Kind::Case::link_work_account, {.answer = linked});
    auto desk = computer("desk");
    const std::string token = token_of(R"({"email":"Ann@Acme.Example","name":" Ann Lee "})");

    EXPECT_EQ(desk->finish_with("ann@acme.example", {team::IdTokenProof{.id_token = token, .nonce = "n-1"}}),
              (team::WorkLinked{.email = "ann@acme.example", .domain = "acme.example", .switched = false}));
    const auto kept = desk->kept();
    ASSERT_TRUE(kept);
    // The claim has spaces around it in the token, so this also shows that the trimmed form is
    // what the service stores.
    EXPECT_EQ(desk->name_of(kept->account_id), "Ann Lee");
    const auto links = requests_of(v0::Request::Kind::Case::link_work_account);
    ASSERT_EQ(links.size(), 1u);
    // Armed requests are recorded like others, so the token actually sent can be compared.
    EXPECT_EQ(links[0].kind.link_work_account()->id_token, token);
    EXPECT_EQ(links[0].kind.link_work_account()->provider, "google");
    EXPECT_EQ(log.text().find(token), std::string::npos);
}

TEST_F(WorkFinish, ASignedInAnswerWithoutASessionKeepsNothing) {
    v0::Response hollow;
    // The answer names an account but carries no session, so there is nothing to sign in with
    // later. The finish has to notice this before it saves the session, keeps the address or runs
    // after_sign_in.
    hollow.kind.set_signed_in().account = v0::AccountSummary{.account_id = "someone"};
    server->arm(v0::Request::Kind::Case::sign_in_with_work, {.answer = hollow});
    auto desk = computer("desk");
    request_work_code(url, "ann@acme.example");
    const auto finished = desk->finish("ann@acme.example");
    ASSERT_FALSE(finished);
    // The error is a message of its own and not one of the work: words, which stand for outcomes
    // such as a wrong code.
    EXPECT_FALSE(finished.error().starts_with("work:")) << finished.error();
    EXPECT_EQ(desk->kept(), std::nullopt);
    EXPECT_EQ(desk->team().kept_text(team::work_email_key), std::nullopt);
    EXPECT_EQ(desk->sign_ins_started(), 0);
}

TEST_F(WorkFinish, AKeychainThatCannotSaveIsNamedAndNothingIsKept) {
    std::filesystem::create_directories(temp.path() / "desk");
    // A plain file takes the place of the folder the secret store needs, so saving a session
    // fails. It has to be written before the Computer is made.
    write("desk/secrets", "a file where the store's folder should be");
    auto desk = computer("desk");
    request_work_code(url, "ann@acme.example");
    const auto finished = desk->finish("ann@acme.example");
    ASSERT_FALSE(finished);
    EXPECT_FALSE(finished.error().starts_with("work:")) << finished.error();
    // The address is kept only after the session is saved; otherwise the computer would show a
    // work address with no account behind it.
    EXPECT_EQ(desk->team().kept_text(team::work_email_key), std::nullopt);
    EXPECT_TRUE(desk->fetched().empty());
}

// Covers two paths, beginning an account past a dead host and switching to an existing one,
// because each handles a session token and logs different lines. The log is read after both, and
// the entered code is searched for as well as the two tokens.
TEST_F(WorkFinish, NoSecretReachesTheLog) {
    auto desk = computer("desk", {stopped_host(), url});
    request_work_code(url, "ann@acme.example");
    ASSERT_TRUE(desk->finish("ann@acme.example"));
    auto second = computer("second");
    request_work_code(url, "ann@acme.example");
    ASSERT_TRUE(second->finish("ann@acme.example"));
    const std::string text = log.text();
    for (Computer* each : {desk.get(), second.get()}) {
        const auto session = each->kept();
        ASSERT_TRUE(session);
        EXPECT_EQ(text.find(session->session_token), std::string::npos);
    }
    EXPECT_EQ(text.find(code), std::string::npos);
}

}  // namespace
