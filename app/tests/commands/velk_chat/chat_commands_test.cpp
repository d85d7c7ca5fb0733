// The chat account commands through the router, as the page calls them,
// against the stand-in service on 127.0.0.1 with its fixed test code.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "base/clock.hpp"
#include "command_harness.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "morva/client/connection.hpp"
#include "morva/client/events.hpp"
#include "morva/proto/keysign.hpp"
#include "morva/standin/server.hpp"
#include "platform/secret_store.hpp"
#include "velk_chat/chat_accounts.hpp"
#include "velk_terminal/commands/velk_chat/account.hpp"
#include "velk_terminal/commands/velk_chat/launch.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/commands/velk_chat/signin.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/velk_chat/devices_chat/facts.hpp"
#include "velk_terminal/velk_chat/devices_chat/holdings.hpp"
#include "velk_terminal/velk_chat/devices_chat/paired.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace velk_terminal::commands::velk_chat {
namespace {

namespace v0 = morva::proto::v0;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Case = v0::Request::Kind::Case;
using Code = v0::Status::Code;

constexpr const char* test_code = "424242";
constexpr const char* number = "+447700900123";

// The refusal the page receives, read back from its text.
json refusal_of(const std::string& text) { return json::parse(text); }
// The shape the page gets for each sign-in refusal: a kind it can branch on, a wait for "rate",
// and a text for "said". The defaults leave out what a kind does not use.
json refused(std::string kind, std::int64_t wait_ms = 0, std::string text = "") {
    return json{{"kind", std::move(kind)}, {"wait_ms", wait_ms}, {"text", std::move(text)}};
}

// Moves the clock past every wait the launch task parks on, until it has ended by itself.
void finish_on(base::ManualClock& clock, const std::atomic<bool>& done) {
    // Time moves only while somebody sleeps on the clock. Advancing with no sleeper would be lost
    // on a task that has yet to start its wait, so the loop yields for a real millisecond instead.
    while (!done) {
        if (clock.sleepers() > 0)
            clock.advance(60s);
        else
            std::this_thread::sleep_for(1ms);
    }
}

// Runs the account and sign-in commands against a service that records its frames. The tests can
// stop that service, script its answers or point the holder elsewhere, and then look at the kept
// session, the emitted events and the log.
class ChatCommands : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    void SetUp() override {
        // Comes first because it sets url_, which the holder's hosts callback hands out.
        start_service(0);
        holder_ = Holder::create({.store = store_,
                                  .hosts = [this] { return hosts(); },
                                  .client = settings::client_info(),
                                  .emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
                                      // Events can arrive from the live link in the background
                                      // while a test reads them, so both sides take the lock.
                                      std::lock_guard lock(events_lock_);
                                      events_.push_back({std::string(event), payload.dump()});
                                  }});
        const auto open_db = [this] { return base::sqlite::Connection::open(temp.path() / "velk.db", {}); };
        ASSERT_TRUE(register_account_commands(harness_.router, {.holder = holder_, .open_db = open_db}));
        ASSERT_TRUE(register_signin_commands(harness_.router,
                                             {.holder = holder_,
                                              .open_db = open_db,
                                              .machine_name = [] { return std::string("  test desk "); },
                                              .after_sign_in = [this] { ++sign_ins_; },
                                              .timings = {.handshake_timeout = 5s, .answer_timeout = 5s,
                                                          .ping_every = 25s}}));
    }
    void TearDown() override {
        live::let_go();
    }

    void start_service(std::uint16_t port) {
        // The old service is let go before the new one starts, since both would use the same
        // database file and perhaps the same port.
        server_.reset();
        server_ = velk_testing::ok(morva::standin::Server::start({.database = temp.path() / "standin.db",
                                                                  .port = port,
                                                                  .service = {.fixed_code = test_code},
                                                                  .record_frames = true}));
        // With port 0 the system picks a free one, so the address is built from the port the
        // server reports.
        url_ = "ws://127.0.0.1:" + std::to_string(server_->port()) + "/v0/ws";
    }
    // Read anew each time the holder asks, so a test can change the address or make the setting
    // invalid halfway through.
    std::expected<std::vector<std::string>, std::string> hosts() {
        std::lock_guard lock(hosts_lock_);
        if (bad_hosts_) return std::unexpected(std::string("VELK_MORVA_HOSTS: not a morva host URL: http://x"));
        return std::vector<std::string>{url_};
    }

    // Signs `phone` in with the test code through the commands.
    json sign_in(const std::string& phone = number) {
        harness_.value("velk_signin_send", {{"phone", phone}});
        return harness_.value("velk_signin_code", {{"code", test_code}});
    }
    std::size_t requests_of(Case kind) {
        std::size_t count = 0;
        for (const auto& frame : server_->received())
            if (const auto* request = frame.body.request(); request && request->kind.which() == kind) ++count;
        return count;
    }
    // Tells the probes, which only ask, from the connections that stay. Both greet with a session,
    // and the anonymous greetings of a sign-in are left out.
    std::size_t hellos(bool asks_only) {
        std::size_t count = 0;
        for (const auto& frame : server_->received())
            if (const auto* hello = frame.body.hello(); hello && hello->auth.session() && hello->asks_only == asks_only)
                ++count;
        return count;
    }
    // This machine signed in by its key alone: an account without a number, kept as the session.
    session::Session key_signed_in() {
        namespace net = boost::asio;
        net::io_context io;
        // Keeps run() from returning before the coroutine is queued; the network thread may well
        // get there first.
        auto work = net::make_work_guard(io);
        std::jthread network([&] { io.run(); });
        const auto key = morva::client::device_key::DeviceKey::generate();
        auto ask = [&]() -> net::awaitable<morva::client::Result<v0::Response::Kind>> {
            v0::Hello hello;
            hello.auth.set_anonymous();
            auto opened = co_await morva::client::connection::connect(
                io.get_executor(), url_, hello, {.handshake_timeout = 5s, .answer_timeout = 5s, .ping_every = 25s});
            if (!opened) co_return std::unexpected(opened.error());
            v0::Request::Kind kind;
            auto& sign_in = kind.set_sign_in_with_key();
            sign_in.device = key.device(v0::DeviceKind::DEVICE_KIND_DESKTOP, "desk", "linux");
            // The signature covers the challenge from this connection's welcome, so the key cannot
            // sign before the connection is open.
            const auto signature =
                key.sign(morva::proto::keysign::key_sign_in_bytes(opened->welcome.key_challenge, 1, key.public_key()));
            sign_in.signature.assign(signature.begin(), signature.end());
            co_return co_await opened->connection->request(std::move(kind));
        };
        // Blocks the test thread on the future while the network thread drives the coroutine.
        auto answer = net::co_spawn(io, ask(), net::use_future).get();
        // The guard goes and the context stops before the thread is joined at the end of the
        // function. Otherwise work left over from the connection could keep run() going and the
        // join would wait on it.
        work.reset();
        io.stop();
        EXPECT_TRUE(answer && answer->signed_in()) << (answer ? v0::debug_string(*answer) : answer.error().debug());
        auto made = session::kept(key, *answer->signed_in());
        // Marks the account as made by the key alone. A later sign-in with a number has to turn
        // this to true.
        made->by_person = false;
        EXPECT_TRUE(session::save(store_, *made));
        return *made;
    }
    // Returns a copy, so callers can go through it without holding the lock.
    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lock(events_lock_);
        return events_;
    }
    std::size_t signed_out_events() {
        std::size_t count = 0;
        for (const auto& [event, payload] : events()) count += event == signed_out_event;
        return count;
    }
    // A store that cannot be read counts as no session here, just like an empty one.
    std::optional<session::Session> kept() {
        auto loaded = session::load(store_);
        return loaded ? *loaded : std::nullopt;
    }

    // Declared first, so it is already capturing when the service and the holder start and still
    // there while they end.
    velk_testing::LogCapture log_{"info"};
    platform::MemorySecretStore platform_store_;
    session::Keychain keychain_{platform_store_};
    session::ReadOnce store_{keychain_};
    std::unique_ptr<morva::standin::Server> server_;
    std::mutex hosts_lock_;
    std::string url_;
    bool bad_hosts_ = false;
    std::mutex events_lock_;
    std::vector<std::pair<std::string, std::string>> events_;
    std::atomic<int> sign_ins_{0};
    std::shared_ptr<Holder> holder_;
    velk_testing::CommandHarness harness_;
};

TEST_F(ChatCommands, ANumberSignsInWithTheCodeAndStaysTheAccount) {
    EXPECT_EQ(harness_.value("velk_chat_account"), nullptr);
    const std::string typed = std::string(" ") + number + " ";
    const auto sent = harness_.value("velk_signin_send", {{"phone", typed}});
    EXPECT_GT(sent["expires_in_s"].get<int>(), 0);
    EXPECT_TRUE(sent.contains("resend_after_s"));
    // White space inside the code is dropped, a space and a tab here, so a code pasted in groups
    // still works.
    const auto account = harness_.value("velk_signin_code", {{"code", "42 42\t42"}});
    ASSERT_TRUE(account.is_object()) << account.dump();
    // The answer to the code is the same account the page would get by asking for it, so it need
    // not ask again.
    EXPECT_EQ(account.dump(), harness_.value("velk_chat_account").dump());
    EXPECT_EQ(account["signed_in"], true);
    const auto session = kept();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->account_id, account["account_id"]);
    EXPECT_TRUE(session->by_person);
    EXPECT_EQ(sign_ins_, 1);
    // The sign-in is over: a second code has nothing to check.
    EXPECT_EQ(refusal_of(harness_.error("velk_signin_code", {{"code", test_code}})),
              refused("said", 0, "Ask for a code first."));
    // The log shows the number masked, never whole.
    const std::string log = log_.text();
    // The log takes the number as it was typed, spaces included, and masks it. The check after
    // this looks for the bare digits without the country code, which must not appear in any form.
    EXPECT_NE(log.find("[velk] sign-in: a code was sent to " + settings::masked(typed) + " (again in "), std::string::npos)
        << log;
    EXPECT_EQ(log.find("7700900123"), std::string::npos);
}

TEST_F(ChatCommands, AKeyAccountTakesAFreeNumberAndSignsInToANumbersOwnAccount) {
    // A number nobody holds is linked to the account this machine's key made.
    const auto keyed = key_signed_in();
    // The machine already has an account, so a free number is added to it: the account id stays
    // what it was and one link request goes out.
    auto linked = sign_in("+447700900201");
    EXPECT_EQ(linked["account_id"], keyed.account_id);
    EXPECT_EQ(linked["signed_in"], true);
    EXPECT_TRUE(kept()->by_person);
    EXPECT_EQ(requests_of(Case::link_phone), 1u);

    // A number with an account of its own signs this machine in to that account instead.
    live::let_go();
    // Makes a second key account and saves it over the first session, so this machine now stands
    // for an account that the number does not belong to.
    const auto other_keyed = key_signed_in();
    auto moved = sign_in("+447700900201");
    // The number leads back to the first key account, the one it was linked to above. The second
    // account is left, not merged.
    EXPECT_EQ(moved["account_id"], keyed.account_id);
    EXPECT_NE(moved["account_id"], other_keyed.account_id);
    EXPECT_EQ(requests_of(Case::link_phone), 1u);  // found first, so never linked
}

TEST_F(ChatCommands, StepsOutOfTurnAndBadInputAreRefusedWithoutTheService) {
    struct Step {
        const char* command;
        json args;
        json refusal;
    };
    // None of these steps has a sign-in in progress, so the first two fail for want of a code and
    // the last for its number.
    const Step steps[] = {
        {"velk_signin_code", {{"code", test_code}}, refused("said", 0, "Ask for a code first.")},
        {"velk_signin_password", {{"password", "pw"}}, refused("said", 0, "Ask for a code first.")},
        {"velk_signin_send", {{"phone", "+1 2345"}}, refused("said", 0, "Type the number with its country code.")},
    };
    for (const auto& step : steps)
        EXPECT_EQ(refusal_of(harness_.error(step.command, step.args)), step.refusal) << step.command;
    // The number was turned down here and never reached the service.
    EXPECT_EQ(requests_of(Case::request_code), 0u);

    harness_.value("velk_signin_send", {{"phone", number}});
    EXPECT_EQ(refusal_of(harness_.error("velk_signin_code", {{"code", " \t "}})),
              refused("said", 0, "Type the code the number was sent."));
    // There is a sign-in now, but the password belongs to a later step, so the text differs from
    // the one given when no code was asked for.
    EXPECT_EQ(refusal_of(harness_.error("velk_signin_password", {{"password", "pw"}})),
              refused("said", 0, "Type the code first."));
    // A refused number leaves the sign-in in progress usable.
    EXPECT_EQ(refusal_of(harness_.error("velk_signin_send", {{"phone", "12345"}})),
              refused("said", 0, "Type the number with its country code."));
    EXPECT_TRUE(harness_.value("velk_signin_code", {{"code", test_code}}).is_object());

    // A bad hosts setting is told to the page in its own words, not passed off as a service that
    // cannot be reached.
    bad_hosts_ = true;
    EXPECT_EQ(refusal_of(harness_.error("velk_signin_send", {{"phone", number}})),
              refused("said", 0, "VELK_MORVA_HOSTS: not a morva host URL: http://x"));
}

TEST_F(ChatCommands, TheServiceRefusalsReachThePageInItsShape) {
    v0::Response limited;
    // The wait the service gives in milliseconds reaches the page as wait_ms, while the message
    // "slow down" is dropped: for "rate" the page gets an empty text.
    limited.kind.set_error(v0::Status{.code = Code::CODE_RATE_LIMITED, .message = "slow down", .retry_after_ms = 30000});
    server_->arm(Case::request_code, {.answer = limited});
    EXPECT_EQ(refusal_of(harness_.error("velk_signin_send", {{"phone", number}})), refused("rate", 30000));

    // The armed refusal was used up by the first request, so the same number goes through this
    // time.
    harness_.value("velk_signin_send", {{"phone", number}});
    // Only the kind is compared, since the text is the service's own.
    EXPECT_EQ(refusal_of(harness_.error("velk_signin_code", {{"code", "000000"}}))["kind"], "said");

    server_.reset();
    EXPECT_EQ(refusal_of(harness_.error("velk_signin_send", {{"phone", "+447700900999"}})), refused("unreachable"));

    // Plain ws:// goes to loopback only: a remote host is never tried.
    {
        std::lock_guard lock(hosts_lock_);
        // This host lies in a range reserved for documentation. The page sees "unreachable", the
        // same as for a service that is down.
        url_ = "ws://192.0.2.1:8081/v0/ws";
    }
    EXPECT_EQ(refusal_of(harness_.error("velk_signin_send", {{"phone", "+447700900998"}})), refused("unreachable"));
}

TEST_F(ChatCommands, TheSameNumberAsksAgainOnOneConnectionWithOneKey) {
    harness_.value("velk_signin_send", {{"phone", number}});
    harness_.value("velk_signin_send", {{"phone", std::string("  ") + number}});
    // Two codes were asked for but there was only one anonymous greeting, so the second request
    // reused the connection. The leading spaces did not make it another number.
    EXPECT_EQ(requests_of(Case::request_code), 2u);
    std::size_t anonymous = 0;
    for (const auto& frame : server_->received())
        if (const auto* hello = frame.body.hello(); hello && hello->auth.anonymous()) ++anonymous;
    EXPECT_EQ(anonymous, 1u);
}

TEST_F(ChatCommands, ATwoStepAccountAsksForItsPasswordUntilItIsRight) {
    sign_in();
    v0::Request::Kind set;
    set.set_set_two_step().password = "hunter2";
    auto link = holder_->held();
    ASSERT_TRUE(link) << link.error();
    ASSERT_TRUE((*link)->client->ok(set));
    // Dropping the link and forgetting the session leaves a signed-out machine, while the password
    // set above stays with the account at the service.
    live::let_go();
    ASSERT_TRUE(session::forget(store_));

    harness_.value("velk_signin_send", {{"phone", number}});
    // Null means that the code was right and a password is still wanted. Nothing may be kept yet,
    // as the sign-in is not complete.
    EXPECT_EQ(harness_.value("velk_signin_code", {{"code", test_code}}), nullptr);
    EXPECT_FALSE(kept());
    // A wrong password does not end the sign-in: the right one is accepted next without asking for
    // a new code.
    EXPECT_EQ(refusal_of(harness_.error("velk_signin_password", {{"password", "wrong"}}))["kind"], "said");
    const auto account = harness_.value("velk_signin_password", {{"password", "hunter2"}});
    EXPECT_EQ(account["signed_in"], true);
    EXPECT_TRUE(kept());
}

TEST_F(ChatCommands, SigningOutForgetsHereAndTellsTheServiceWhenItCan) {
    // Nobody signed in: nothing to tell, and the page still hears of it.
    EXPECT_EQ(harness_.value("velk_chat_sign_out").dump(), R"({"was_signed_in":false,"told_server":false})");
    // Emitted even though nothing changed, so a page with an outdated view still settles on being
    // signed out.
    EXPECT_EQ(signed_out_events(), 1u);

    sign_in();
    // Opens the live link before signing out. The service is then told by revoking this device,
    // which the frames confirm.
    ASSERT_TRUE(holder_->held());
    EXPECT_EQ(harness_.value("velk_chat_sign_out").dump(), R"({"was_signed_in":true,"told_server":true})");
    EXPECT_EQ(requests_of(Case::revoke_device), 1u);
    EXPECT_FALSE(kept());
    EXPECT_EQ(harness_.value("velk_chat_account"), nullptr);
    EXPECT_EQ(holder_->held().error(), not_signed_in_text);

    sign_in();
    server_.reset();
    // The service is gone, so it cannot be told, but the session here is forgotten all the same.
    // Signing out must not depend on the network.
    EXPECT_EQ(harness_.value("velk_chat_sign_out").dump(), R"({"was_signed_in":true,"told_server":false})");
    EXPECT_FALSE(kept());
}

TEST_F(ChatCommands, CallersShareOneLinkOpenedOnce) {
    sign_in();
    std::vector<std::shared_ptr<live::Held>> links(4);
    {
        std::vector<std::jthread> callers;
        // Each thread writes to its own element, so the vector needs no lock. The threads are
        // joined at the end of the block, before the links are compared.
        for (auto& link : links) callers.emplace_back([&] { link = velk_testing::ok(holder_->held()); });
    }
    for (const auto& link : links) EXPECT_EQ(link, links.front());
    // Waits for the greeting to finish; counting before that could miss the live client's hello.
    ASSERT_TRUE(links.front()->client->welcome());  // the live client greets in the background
    EXPECT_EQ(hellos(true), 1u);  // one probe
    EXPECT_EQ(hellos(false), 1u);
}

TEST_F(ChatCommands, ALinkWhoseSessionEndedIsOpenedAgain) {
    sign_in();
    auto [batches, events] = morva::client::open_events({});
    auto dead = std::make_shared<live::Held>();
    // The dead link carries the token of the current session, so comparing tokens alone would take
    // it for usable. Only its ended loop gives it away.
    dead->session_token = kept()->session_token;
    dead->loop = live::LiveLoop::start(
        {.events = std::move(events), .client = nullptr, .own_id = "me", .emit = {}, .piece = {}, .on_signed_out = {}});
    { auto ended = std::move(batches); }  // the client's session is over: its events end, and the loop with them
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!dead->loop.ended() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    {
        // The slot is shared with the holder, so the dead link is planted under the slot's own
        // lock.
        std::lock_guard lock(live::held_slot().lock);
        live::held_slot().held = dead;
    }
    auto link = velk_testing::ok(holder_->held());
    EXPECT_NE(link, dead);
    EXPECT_TRUE(link->client->welcome());
    // The fresh link has replaced the dead one in the slot, so asking again gives the same link
    // and does not open a third.
    EXPECT_EQ(velk_testing::ok(holder_->held()), link);
}

TEST_F(ChatCommands, ASessionTheServiceEndsIsForgottenOnceAndThePageTold) {
    sign_in();
    auto link = velk_testing::ok(holder_->held());
    const auto welcome = link->client->welcome();
    ASSERT_TRUE(welcome) << welcome.error().display();
    // Revokes the very device the link runs on, which ends the session from the service's side
    // without a sign-out command here.
    ASSERT_TRUE(link->client->revoke_device(welcome->device_id));
    // Drops the test's own share, so the link is held by its slot alone while it winds itself up.
    link.reset();
    // The live link finds its session refused and signs this machine out by itself.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (signed_out_events() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(signed_out_events(), 1u);
    EXPECT_FALSE(kept());
    EXPECT_EQ(events().back().second, json(signed_out_text).dump());
    EXPECT_EQ(holder_->held().error(), not_signed_in_text);
    // Asking for a link again finds no session and fails, but must not emit the event a second
    // time.
    EXPECT_EQ(signed_out_events(), 1u);
}

TEST_F(ChatCommands, ARefusedProbeForgetsOnlyTheSessionItWasOpenedFor) {
    sign_in();
    auto refused_session = *kept();
    refused_session.session_token = "not a token the service gave";
    // The token is kept but unknown to the service, so the probe is refused before any live link
    // exists.
    ASSERT_TRUE(session::save(store_, refused_session));
    // The call that finds the session ended says so. Later calls would find no session at all and
    // get the text for not being signed in.
    EXPECT_EQ(holder_->held().error(), signed_out_text);
    EXPECT_FALSE(kept());
    EXPECT_EQ(signed_out_events(), 1u);

    // Signed in again meanwhile: the old token's end leaves the new session alone.
    sign_in();
    // The end of a session is reported with its token and compared with the kept one. Without
    // that, a late report about the old session would sign out the new one.
    holder_->forget_ended(refused_session.session_token);
    EXPECT_TRUE(kept());
    EXPECT_EQ(signed_out_events(), 1u);
}

TEST_F(ChatCommands, AtLaunchASignedOutMachineTriesThirtyTimesAMinuteApart) {
    base::ManualClock clock;
    LaunchServices launch{.holder = holder_, .machine_name = [] { return std::string("desk"); }, .clock = &clock};
    std::atomic<bool> done{false};
    std::jthread task([&](std::stop_token stop) {
        hold_on_launch(launch, stop);
        done = true;
    });
    // Half an hour of waits passes in moments, because the launch task sleeps on the manual clock
    // and not on real time.
    finish_on(clock, done);
    // With no account at any attempt, the task logs each one and then gives up by itself;
    // otherwise finish_on would never return.
    EXPECT_EQ(log_.count("[velk] not reachable yet: no account"), 30u);
}

TEST_F(ChatCommands, ASignInWhileTheLaunchWaitsIsTakenUpByTheNextAttempt) {
    base::ManualClock clock;
    LaunchServices launch{.holder = holder_, .machine_name = [] { return std::string("desk"); }, .clock = &clock};
    std::atomic<bool> done{false};
    std::jthread task([&](std::stop_token stop) {
        hold_on_launch(launch, stop);
        done = true;
    });
    // The task must be parked on its first wait before time moves, or the advance would come too
    // early to wake it.
    clock.wait_for_sleepers(1);
    // Three seconds take it past the first wait and into the first attempt, but not through the
    // minute that follows.
    clock.advance(3s);
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    // Polls in real time for the first attempt to fail. Signing in before that would let it
    // succeed and leave nothing to take up.
    while (!log_.has("not reachable yet: no account") && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    sign_in();
    finish_on(clock, done);
    // Exactly one failed attempt: the next one found the new account and the task stopped trying.
    EXPECT_EQ(log_.count("[velk] not reachable yet: no account"), 1u);
    EXPECT_TRUE(log_.has("): reachable by its devices")) << log_.text();
}

TEST_F(ChatCommands, AtLaunchAnUnnamedAccountTakesTheMachinesName) {
    sign_in();
    // Without a first wait the call makes its attempt at once on this thread, so no clock has to
    // be moved by hand.
    LaunchServices launch{.holder = holder_,
                          .machine_name = [] { return std::string("desk"); },
                          .schedule = {.first_wait = 0ms}};
    hold_on_launch(launch, {});
    EXPECT_EQ(requests_of(Case::set_profile), 1u);
    // The name is written to the kept session too, which is how the second launch knows that there
    // is nothing left to set.
    EXPECT_EQ(kept()->display_name, "desk");
    const auto principal = velk_testing::ok(holder_->held())->principal_id;
    EXPECT_TRUE(log_.has("[velk] this computer is desk (" + principal + "): reachable by its devices")) << log_.text();

    // Named now: the name stays and nothing is asked of the service.
    hold_on_launch(launch, {});
    EXPECT_EQ(requests_of(Case::set_profile), 1u);
}

TEST_F(ChatCommands, AtLaunchThePairedDevicesAreAskedWhatTheyHoldAndTheHoldingsTaskStarts) {
    sign_in();
    // Signs the other account in on the fixture's own service, so the two accounts can reach each
    // other.
    velk_testing::ChatAccounts others(velk_testing::ChatAccounts::Running{url_});
    auto& ben = others.sign_in("+447700900124");
    v0::Request::Kind open;
    open.set_open_direct_chat().peer_account_id = velk_testing::ok(holder_->held())->principal_id;
    const auto chat = velk_testing::got(ben.client->request(std::move(open))).chat_opened()->chat_id;
    const auto open_db = [this] { return base::sqlite::Connection::open(temp.path() / "velk.db", {}); };
    {
        auto db = velk_testing::ok(open_db());
        // One device is a real account with an open chat, the other has an id and a chat unknown
        // to the service. Asking the second must fail without keeping the first from being asked.
        velk_testing::ok(velk_terminal::velk_chat::devices_chat::paired::pair(db, ben.id, chat, "Ben's laptop", 2));
        velk_testing::ok(velk_terminal::velk_chat::devices_chat::paired::pair(db, "0123456789abcdef0123456789abcdef",
                                                                              "gone", "Old phone", 1));
    }
    base::ManualClock clock;
    std::atomic<int> composed{0};
    LaunchServices launch{.holder = holder_,
                          .machine_name = [] { return std::string("desk"); },
                          .schedule = {.first_wait = 0ms},
                          .open_app_db = open_db,
                          .holdings = std::make_shared<velk_terminal::velk_chat::devices_chat::holdings::Task>(
                              velk_terminal::velk_chat::devices_chat::holdings::Services{
                                  .compose = [&composed]() -> std::expected<std::string, std::string> {
                                      ++composed;
                                      return R"({"v":1})";
                                  },
                                  .clock = &clock})};
    hold_on_launch(launch, {});
    // Reads the chat from the other side, which proves that the question arrived and not merely
    // that it was sent.
    v0::Request::Kind history;
    history.set_get_history(v0::GetHistory{.chat_id = chat, .before_seq = 0, .limit = 50});
    const auto answer = velk_testing::got(ben.client->request(std::move(history)));
    ASSERT_TRUE(answer.history());
    std::vector<std::string> asked;
    for (const auto& entry : answer.history()->entries)
        if (entry.body && entry.body->kind.text()) asked.push_back(entry.body->kind.text()->text);
    EXPECT_EQ(asked, std::vector<std::string>{velk_terminal::velk_chat::devices_chat::facts::ask_facts_text()});
    // One failure for two devices, logged under the name the device was paired with.
    EXPECT_EQ(log_.count("could not be asked what it holds: "), 1u);
    EXPECT_TRUE(log_.has("[velk] Old phone could not be asked what it holds: ")) << log_.text();
    // The holdings task works in the background, so its summary may reach the service only after
    // hold_on_launch has returned.
    EXPECT_TRUE(velk_testing::eventually([&] { return requests_of(Case::set_device_summary) == 1; }));

    // A launch after a later sign-in leaves the task of the same link alone.
    hold_on_launch(launch, {});
    // The clock of the holdings task is never moved, so a second composing could only come from a
    // second task being started.
    EXPECT_EQ(composed, 1);
}

}  // namespace
}  // namespace velk_terminal::commands::velk_chat
