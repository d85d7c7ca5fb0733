// The running client against the stand-in service: requests with their retries
// and deadline, the typed calls, the session's sign-out, reconnection and pushes,
// and the pure rules (delays, pauses) over many draws.

#include "morva/client/client.hpp"

#include "loopback_tls.hpp"
#include "standin_accounts.hpp"

#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stop_token>
#include <thread>

namespace morva::client {
namespace {

using namespace std::chrono_literals;
using testing::Account;
using testing::StandIn;
using Case = v0::Request::Kind::Case;
using Code = v0::Status::Code;

// A refusal the service sends as an ordinary response; the client has to turn it into an error or
// a retry itself.
v0::Response refusal(Code code, std::uint32_t retry_after_ms = 0) {
    v0::Response response;
    response.kind.set_error(v0::Status{.code = code, .message = "scripted", .retry_after_ms = retry_after_ms});
    return response;
}

// Only the ids are filled in, which is all the callers compare. An empty cursor makes it the last
// page.
v0::Response chats_page(std::vector<std::string> ids, std::string cursor) {
    v0::Response response;
    auto& page = response.kind.set_chats();
    for (auto& id : ids) page.chats.push_back(v0::ChatSummary{.chat_id = std::move(id)});
    page.cursor = std::move(cursor);
    return response;
}

// The next event, or none within `limit`.
std::optional<Event> next_within(Events& events, std::chrono::milliseconds limit) {
    std::stop_source give_up;
    // The sleep yields true only when the whole limit has passed, and then stops the wait for an
    // event. When an event comes first, leaving the function cancels the sleep and joins the
    // thread. The timer is declared after `give_up` so that it is joined before the source it
    // refers to is destroyed.
    std::jthread timer([&](std::stop_token cancelled) {
        if (base::system_clock().sleep_for(limit, cancelled)) give_up.request_stop();
    });
    return events.next(give_up.get_token());
}

// The next event of `kind`, passing over others, or none within 10 s.
std::optional<Event> next_of_kind(Events& events, EventKind kind) {
    // The 10 s start again with each event passed over, so the whole search can take longer than
    // that.
    while (auto event = next_within(events, 10s)) {
        if (event->kind() == kind) return event;
    }
    return std::nullopt;
}

std::vector<v0::Request> requests_of(standin::Server& server, Case kind) {
    std::vector<v0::Request> found;
    for (const auto& frame : server.received()) {
        if (const auto* request = frame.body.request(); request && request->kind.which() == kind) {
            found.push_back(*request);
        }
    }
    return found;
}

std::size_t hellos(standin::Server& server) {
    std::size_t count = 0;
    for (const auto& frame : server.received()) count += frame.body.hello() ? 1 : 0;
    return count;
}

// Several tests pass an empty list, because their answer is scripted and the ids do not matter.
v0::Request::Kind profiles_of(std::vector<std::string> ids) {
    v0::Request::Kind kind;
    kind.set_get_profiles().account_ids = std::move(ids);
    return kind;
}

TEST(ClientRules, ReconnectDelaysStayWithinHalfToAllOfTheBound) {
    // The seed is fixed and one generator serves all the bounds in turn. For 5000 ms there are
    // 2501 whole-millisecond delays for 5000 draws, so whether both ends turn up depends on the
    // sequence; another seed, order of bounds or number of draws may change the result.
    std::mt19937_64 random(7);
    for (const auto bound : {0ms, 2ms, 200ms, 400ms, 1600ms, 5000ms}) {
        SCOPED_TRACE(bound.count());
        auto lowest = std::chrono::milliseconds::max(), highest = std::chrono::milliseconds::min();
        for (int draw = 0; draw < 5000; ++draw) {
            // A bound of 0 must give 0 for any random number; a bound of 2 ms gives 1 or 2 ms.
            const auto delay = reconnect_delay(bound, random());
            lowest = std::min(lowest, delay);
            highest = std::max(highest, delay);
        }
        EXPECT_EQ(lowest, bound / 2);  // both ends are reached over enough draws
        EXPECT_EQ(highest, bound);
    }
}

TEST(ClientRules, PausesTicksAndSignOuts) {
    for (const auto& [asked, pause] : std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>>{
             {0, 100ms}, {100, 100ms}, {101, 101ms}, {20'000, 20'000ms}}) {
        // The service's pause is kept but never falls below 100 ms: 0 becomes 100, while 101 stays
        // 101.
        EXPECT_EQ(retry_after(v0::Status{.code = Code::CODE_UNAVAILABLE, .retry_after_ms = asked}), pause) << asked;
    }
    // The tick is half of the given time with a floor of 50 ms, so a time of 0 does not make the
    // client spin.
    EXPECT_EQ(hole_tick(1000ms), 500ms);
    EXPECT_EQ(hole_tick(100ms), 50ms);
    EXPECT_EQ(hole_tick(0ms), 50ms);
    for (int code = 0; code <= 10; ++code) {
        // Of the codes 0 to 10 only these four end the session; a code wrongly added here would
        // sign users out on an error that passes.
        const bool refusal = code == 1 || code == 2 || code == 4 || code == 9;
        EXPECT_EQ(signs_out(Error::status(v0::Status{.code = static_cast<Code>(code)})), refusal) << code;
    }
    // A timeout carries no verdict from the service, so the session is kept.
    EXPECT_FALSE(signs_out(Error::timeout()));
}

// The empty host list is refused by start itself, before any connection is tried, so no events or
// deadline are involved.
TEST(ClientRules, AClientNeedsAHost) {
    auto started = Client::start(Config{}, Resume{});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), "cannot connect: a client needs at least one host");
}

class ClientTest : public ::testing::Test {
protected:
    Started start(Config config, Resume resume = {}) {
        auto started = Client::start(std::move(config), std::move(resume));
        EXPECT_TRUE(started);
        return std::move(*started);
    }
    // Starts with an empty Resume, so the first session reports pts 0.
    Started start_for(const Account& account) { return start(standin.config(account)); }

    // Must stay declared above `alice`, whose initializer already signs in through it.
    StandIn standin;
    Account alice = standin.sign_in("+447700900001");
};

TEST_F(ClientTest, ThrottledRequestsAreAskedAgainUntilAnswered) {
    auto [client, events] = start_for(alice);
    standin.server().arm(Case::get_profiles, {.answer = refusal(Code::CODE_RATE_LIMITED)});
    standin.server().arm(Case::get_profiles, {.answer = refusal(Code::CODE_UNAVAILABLE, 150)});
    auto answer = client->request(profiles_of({alice.account_id}));
    ASSERT_TRUE(answer) << answer.error().debug();
    ASSERT_TRUE(answer->profiles());
    EXPECT_EQ(requests_of(standin.server(), Case::get_profiles).size(), 3u);
}

TEST_F(ClientTest, RefusalsThatRetryingWouldNotChangeComeBackAfterOneAttempt) {
    auto config = standin.config(alice);
    // Short enough that the 20 s pause in the last row cannot fit before the deadline.
    config.deadline = 1s;
    auto [client, events] = start(config);
    struct Row {
        v0::Response answer;
        Code code;
    };
    // Code 10 stands for any code the client has no retry rule for: it is handed back with its
    // number unchanged.
    const std::vector<Row> rows = {
        {refusal(Code::CODE_NOT_FOUND), Code::CODE_NOT_FOUND},
        {refusal(Code::CODE_CONFLICT), Code::CODE_CONFLICT},
        {refusal(Code::CODE_INVALID), Code::CODE_INVALID},
        {refusal(static_cast<Code>(10)), static_cast<Code>(10)},
        // Its pause would reach the deadline: returned at once.
        {refusal(Code::CODE_UNAVAILABLE, 20'000), Code::CODE_UNAVAILABLE},
    };
    std::size_t sent = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.code));
        standin.server().arm(Case::get_profiles, {.answer = row.answer});
        auto answer = client->request(profiles_of({}));
        ASSERT_FALSE(answer);
        ASSERT_TRUE(answer.error().service_status());
        EXPECT_EQ(answer.error().service_status()->code, row.code);
        // The count runs on across the rows because the server keeps all frames; each row may add
        // exactly one.
        EXPECT_EQ(requests_of(standin.server(), Case::get_profiles).size(), ++sent);
    }
}

TEST_F(ClientTest, ARequestLostWithItsConnectionIsSentAgainWithTheSameContent) {
    const Account bob = standin.sign_in("+447700900002");
    auto [client, events] = start_for(alice);
    // The session has to be up first, so that exactly one later Hello can be put down to the
    // dropped connection.
    ASSERT_TRUE(client->welcome());
    // The request is received but gets no answer, so it is still pending when its connection goes.
    standin.server().arm(Case::open_direct_chat, {.silent = true});
    v0::Request::Kind open;
    open.set_open_direct_chat(v0::OpenDirectChat{.peer_account_id = bob.account_id, .client_msg_id = "open-1"});
    // The drop waits until the service has seen the request. Dropped earlier, it might be sent for
    // the first time on the new connection, and nothing would have been repeated.
    std::jthread dropper([&] {
        while (requests_of(standin.server(), Case::open_direct_chat).empty()) std::this_thread::sleep_for(5ms);
        standin.server().drop_connections();
    });
    auto answer = client->request(open);
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_TRUE(answer->chat_opened());
    const auto sent = requests_of(standin.server(), Case::open_direct_chat);
    ASSERT_EQ(sent.size(), 2u);
    // The whole request is compared, client_msg_id included: with a new id the service could not
    // tell the second attempt from a second wish to open a chat.
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_EQ(hellos(standin.server()), 4u);  // two sign-ins, then the session twice
}

TEST_F(ClientTest, ARefusedSessionSignsOutAndEndsTheEvents) {
    auto [client, events] = start_for(Account{.token = "not-a-token", .account_id = ""});
    auto welcome = client->welcome();
    ASSERT_FALSE(welcome);
    ASSERT_TRUE(welcome.error().service_status());
    EXPECT_EQ(welcome.error().service_status()->code, Code::CODE_UNAUTHENTICATED);
    auto answer = client->request(profiles_of({}));
    ASSERT_FALSE(answer);
    // A request made after the refusal gets the same error as the welcome, not a timeout, since
    // there is no session left to wait for.
    EXPECT_EQ(answer.error(), welcome.error());
    EXPECT_EQ(next_within(events, 10s), std::nullopt);
    // One Hello is the fixture's sign-in of Alice, the other the refused session.
    EXPECT_EQ(hellos(standin.server()), 2u);  // no attempt after the refusal
}

TEST_F(ClientTest, WithoutAConnectionCallsEndAtTheirDeadline) {
    auto config = standin.config(alice);
    config.deadline = 300ms;
    // With nothing listening the client still starts, because connecting goes on in the
    // background. Each call below then waits out its own 300 ms and reports a timeout, not the
    // connection error.
    standin.stop();
    auto [client, events] = start(config);
    EXPECT_EQ(client->request(profiles_of({})).error(), Error::timeout());
    EXPECT_EQ(client->welcome().error(), Error::timeout());
}

// wss:// through a TLS front to the stand-in: the session connects with the
// test's root handed in, and never with the public roots alone.
TEST_F(ClientTest, SecureHostsNeedTheRootTheClientWasGiven) {
    const auto certificate = testing::make_loopback_certificate();
    testing::TlsFront front(certificate, standin.port());
    auto config = standin.config(alice);
    config.hosts = {front.url()};
    {
        auto trusting = config;
        // This root takes the place of the public ones for this client alone; `config` itself
        // stays without it for the second half.
        trusting.trust = *tls::Trust::only(certificate.certificate);
        auto [client, events] = start(trusting);
        auto welcome = client->welcome();
        ASSERT_TRUE(welcome) << welcome.error().debug();
        EXPECT_EQ(welcome->principal_id, alice.account_id);
        // A request after the welcome shows that ordinary traffic passes the front as well, not
        // just the Hello.
        EXPECT_TRUE(client->chats());
    }
    // The second client can only fail by running out of time, so a short deadline keeps the test
    // quick.
    config.deadline = 500ms;
    auto [client, events] = start(config);
    // A certificate the client does not trust shows up as a timeout: the failed handshake is not
    // handed to the caller.
    EXPECT_EQ(client->welcome().error(), Error::timeout());
    // The second client adds no Hello, because its handshake fails before anything of the protocol
    // is sent.
    EXPECT_EQ(hellos(standin.server()), 2u);  // the sign-in and the trusting client
}

TEST_F(ClientTest, PagedListsFollowTheirCursorsAndFailWhole) {
    auto [client, events] = start_for(alice);
    auto& server = standin.server();
    server.arm(Case::list_chats, {.answer = chats_page({"a", "b"}, "p1")});
    // A page without chats in the middle of the list: its cursor p2 still has to be followed, or
    // chat c would be missing.
    server.arm(Case::list_chats, {.answer = chats_page({}, "p2")});
    server.arm(Case::list_chats, {.answer = chats_page({"c"}, "")});
    auto chats = client->chats();
    ASSERT_TRUE(chats) << chats.error().debug();
    std::vector<std::string> ids;
    for (const auto& chat : *chats) ids.push_back(chat.chat_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
    std::vector<std::string> cursors;
    for (const auto& request : requests_of(server, Case::list_chats)) cursors.push_back(request.kind.list_chats()->cursor);
    // The first request has an empty cursor, and each later one repeats the cursor of the page
    // before it.
    EXPECT_EQ(cursors, (std::vector<std::string>{"", "p1", "p2"}));

    server.arm(Case::list_chats, {.answer = chats_page({"a"}, "again")});
    server.arm(Case::list_chats, {.answer = chats_page({"b"}, "again")});
    // The second page returns the cursor it was asked with, so a third request would go round in a
    // circle.
    EXPECT_EQ(client->chats().error(), Error::protocol("the chat list did not end: a cursor came back"));

    server.arm(Case::list_chats, {.answer = chats_page({"a"}, "p1")});
    server.arm(Case::list_chats, {.answer = refusal(Code::CODE_INVALID)});
    // The first page had arrived with chat a, yet the call returns only the error, so a caller
    // never takes half a list for the whole.
    EXPECT_EQ(client->chats().error().service_status()->code, Code::CODE_INVALID);
}

TEST_F(ClientTest, TypedCallsNameTheAnswerTheyExpected) {
    auto [client, events] = start_for(alice);
    standin.server().arm(Case::get_group, {.answer = chats_page({"a"}, "")});
    auto group = client->get_group("a");
    ASSERT_FALSE(group);
    // Only the beginning is compared, since the text goes on with the contents of the unexpected
    // answer. The armed answer is spent after one use, so this error also shows that the call was
    // not repeated.
    EXPECT_TRUE(group.error().display().starts_with("protocol: expected Group, got Chats(")) << group.error().display();

    v0::Response ok;
    ok.kind.set_ok();
    standin.server().arm(Case::list_chats, {.answer = ok});
    EXPECT_EQ(client->chats().error().display(), "protocol: expected Chats, got Ok(Ok)");
}

TEST_F(ClientTest, ProfilesAreAskedAHundredAtATime) {
    auto [client, events] = start_for(alice);
    // The same id 250 times: repeats are neither merged nor dropped, so 250 profiles come back.
    std::vector<std::string> ids(250, alice.account_id);
    auto profiles = client->profiles(ids);
    ASSERT_TRUE(profiles) << profiles.error().debug();
    EXPECT_EQ(profiles->size(), 250u);
    std::vector<std::size_t> sizes;
    for (const auto& request : requests_of(standin.server(), Case::get_profiles)) {
        sizes.push_back(request.kind.get_profiles()->account_ids.size());
    }
    // The last request carries the remainder, 250 - 2 * 100 = 50.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
}

TEST_F(ClientTest, TheDevicesChatAndRevokingADevice) {
    auto [client, events] = start_for(alice);
    auto first = client->open_devices_chat();
    ASSERT_TRUE(first) << first.error().debug();
    // Opening again gives back the same chat instead of making a second one.
    EXPECT_EQ(client->open_devices_chat(), first);

    // A second device of the same account, to revoke after one throttled attempt.
    const Account second_desk = standin.sign_in("+447700900001");
    std::string second_device;
    {
        // This client is needed only to learn the device id from its welcome, and it is gone
        // before the device is revoked.
        auto [second, second_events] = start_for(second_desk);
        auto second_welcome = second->welcome();
        ASSERT_TRUE(second_welcome);
        second_device = second_welcome->device_id;
    }
    standin.server().arm(Case::revoke_device, {.answer = refusal(Code::CODE_RATE_LIMITED)});
    EXPECT_TRUE(client->revoke_device(second_device));
    const auto sent = requests_of(standin.server(), Case::revoke_device);
    ASSERT_EQ(sent.size(), 2u);
    // The attempt after the throttled one names the same device in an identical request.
    EXPECT_EQ(sent[0], sent[1]);
}

TEST_F(ClientTest, PushesBecomeBatchesAndAReconnectCarriesThePosition) {
    auto [client, events] = start_for(alice);
    // The push goes to the account's open connection, so the session has to exist before it is
    // sent.
    ASSERT_TRUE(client->welcome());
    v0::Push typing;
    typing.kind.set_typing(v0::Typing{.chat_id = "chat-1", .member_id = "bob"});
    standin.server().push(alice.account_id, typing);
    // Alice's own sign-in comes first, from the catch-up.
    ASSERT_TRUE(next_of_kind(events, EventKind::device_signed_in));
    // Taken without skipping over others: typing must be the very next event after the sign-in.
    auto event = next_within(events, 10s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind(), EventKind::typing);

    const Account bob = standin.sign_in("+447700900002");
    v0::Request::Kind open;
    open.set_open_direct_chat(v0::OpenDirectChat{.peer_account_id = bob.account_id, .client_msg_id = "open-2"});
    ASSERT_TRUE(client->request(open));
    ASSERT_TRUE(next_of_kind(events, EventKind::chat_created));
    // Read after chat_created was handed over, so it is the position the application has really
    // reached.
    const std::uint64_t reached = events.resume().pts;
    EXPECT_GT(reached, 0u);

    standin.server().send_reconnect(0);
    // Alice's and Bob's sign-ins, then alice's session twice.
    for (int waited = 0; hellos(standin.server()) < 4 && waited < 1000; ++waited) std::this_thread::sleep_for(10ms);
    // Both kinds of Hello are recorded, and only those that resume a session carry a position
    // worth comparing; the sign-ins are filtered out by their auth.
    std::vector<std::uint64_t> last_pts;
    for (const auto& frame : standin.server().received()) {
        if (const auto* hello = frame.body.hello(); hello && hello->auth.session()) last_pts.push_back(hello->last_pts);
    }
    ASSERT_EQ(last_pts.size(), 2u) << hellos(standin.server());
    EXPECT_EQ(last_pts[0], 0u);
    // The second Hello takes its position from the running client, not from the empty Resume it
    // was started with; otherwise the service would send again what was already delivered.
    EXPECT_EQ(last_pts[1], reached);
}

}  // namespace
}  // namespace morva::client
