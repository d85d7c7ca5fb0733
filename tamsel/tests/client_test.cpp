// The relay client against the relay stand-in: every route, what the
// signature covers, the long-poll, the limits, and replies it must refuse.

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http.hpp"
#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "relay_fixture.hpp"
#include "tamsel/types.hpp"
#include "velk_testing/reporting_child.hpp"

namespace {

using namespace tamsel_testing;
using tamsel::standin::Fault;
using tamsel::standin::Route;
using tamsel::types::Retention;
using testing::HasSubstr;
using testing::StartsWith;

// Drops the value and keeps the error, so that calls with different reply types can be assigned to
// one Result<void> and checked by the same assertions.
template <class T>
base::Result<void> outcome(base::Result<T> result) {
    if (!result) return base::failed(result);
    return {};
}

// Each test starts with its own device, already enrolled, registered and listed in the membership
// the relay holds. A fatal failure in SetUp keeps the test body from running, so the bodies can
// take that state for granted.
class ClientTest : public RelayTest {
protected:
    void SetUp() override {
        RelayTest::SetUp();
        enroll(key_);
        ASSERT_TRUE(client().register_device());
        ASSERT_TRUE(client().put_membership(roster_.membership_view()));
    }
    // Builds a new client on each call, all with the same key, so a test can tighten the limits
    // for a single request without touching the others.
    TamselClient client(tamsel::client::Limits limits = {}) const { return client_for(key_, limits); }

    const DeviceKey key_ = new_key();
};

TEST_F(ClientTest, EveryRouteRoundTrips) {
    const auto c = client();
    const std::string channel = "catalog." + key_.device_id();
    ASSERT_TRUE(c.publish(channel, 1, Retention::retain, bytes_of("first")));
    // The explicit length of 6 keeps the NUL byte and what follows it; without it the string would
    // end after "sec" and the test would say nothing about binary payloads.
    ASSERT_TRUE(c.publish(channel, 2, Retention::retain, bytes_of(std::string("sec\0nd", 6))));
    ASSERT_TRUE(c.publish("roster", 1, Retention::retain, {}));

    // The sequence given to pull is exclusive: after 0 both segments come back, after 1 just
    // segment 2.
    const auto all = c.pull(channel, 0);
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(*all,
              (std::vector<tamsel::client::Pulled>{{1, bytes_of("first")}, {2, bytes_of(std::string("sec\0nd", 6))}}));
    const auto later = c.pull(channel, 1);
    ASSERT_TRUE(later);
    ASSERT_EQ(later->size(), 1u);
    EXPECT_EQ((*later)[0].seq, 2u);
    // The roster head is 1, so nothing lies after it; being up to date is an empty list, not an
    // error.
    const auto empty = c.pull("roster", 1);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // A wait of 0 seconds answers at once. The event number is 3 after three publishes, so the
    // registration and membership calls in SetUp did not count, and each channel appears once with
    // its highest sequence.
    const auto waited = c.wait(0, 0);
    ASSERT_TRUE(waited) << waited.error().message;
    EXPECT_EQ(waited->event, 3u);
    EXPECT_EQ(waited->heads, (std::vector<tamsel::types::ChannelHead>{{channel, 2}, {"roster", 1}}));
}

TEST_F(ClientTest, CompactKeepsOnlyTheNewestSegment) {
    const auto c = client();
    const std::string channel = "vault." + key_.device_id();
    for (std::uint64_t seq = 1; seq <= 3; ++seq)
        ASSERT_TRUE(c.publish(channel, seq, Retention::compact, bytes_of(std::to_string(seq))));
    // Segments 1 and 2 are gone after the third compact publish, so even a reader starting from 0
    // gets 3 alone.
    const auto pulled = c.pull(channel, 0);
    ASSERT_TRUE(pulled);
    EXPECT_EQ(*pulled, (std::vector<tamsel::client::Pulled>{{3, bytes_of("3")}}));
    // Compacting does not make the head replaceable: a second publish at sequence 3 is a conflict,
    // answered with 409.
    const auto again = c.publish(channel, 3, Retention::compact, bytes_of("again"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, 409);
}

TEST_F(ClientTest, RefusalNamesTheCallAndKeepsTheStatus) {
    struct Case {
        Route route;
        Fault fault;
        int status;
    };
    const std::string url = server_->address() + "/v1/" + identity_.profile_id();
    for (const auto& [route, fault, status] : std::vector<Case>{{Route::wait, Fault::forbidden, 403},
                                                                {Route::pull, Fault::server_error, 500},
                                                                {Route::publish, Fault::forbidden, 403},
                                                                {Route::register_device, Fault::server_error, 500},
                                                                {Route::membership, Fault::forbidden, 403}}) {
        server_->set_fault(route, fault);
        // A fresh Result<void> counts as success, so a route the switch did not handle would fail
        // the ASSERT_FALSE below instead of reusing the previous row's error.
        base::Result<void> answer;
        switch (route) {
            case Route::wait: answer = outcome(client().wait(4, 25)); break;
            case Route::pull: answer = outcome(client().pull("roster", 7)); break;
            case Route::publish: answer = client().publish("keys", 1, Retention::retain, {}); break;
            case Route::register_device: answer = client().register_device(); break;
            case Route::membership: answer = client().put_membership(roster_.membership_view()); break;
        }
        // Cleared before the assertions, so that the next row runs with one faulty route and not
        // two.
        server_->set_fault(route, std::nullopt);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, status);
        if (route == Route::wait) {
            // The expected text is the call's label, the full URL with its query, then the status;
            // the 4 and 25 passed to wait show up as after_event and wait.
            EXPECT_EQ(answer.error().message, "wait: " + url + "/wait?after_event=4&wait=25: status code 403");
        }
        if (route == Route::pull) {
            EXPECT_EQ(answer.error().message,
                      "pull: " + url + "/channels/roster/segments?after_seq=7: status code 500");
        }
        if (route == Route::membership) {
            EXPECT_EQ(answer.error().message, "put membership: " + url + "/membership: status code 403");
        }
    }
}

TEST_F(ClientTest, UnreadableRepliesFailWholeWithoutTheCallsLabel) {
    struct Case {
        Route route;
        Fault fault;
        std::string says;
    };
    // Both kinds of bad body are tried on both reading calls. A repeated key is refused by name,
    // where a lenient parser would quietly keep one of the two values.
    for (const auto& [route, fault, says] : std::vector<Case>{
             {Route::pull, Fault::malformed, "parse error at line 1"},
             {Route::pull, Fault::duplicate_key, "duplicate field `segments`"},
             {Route::wait, Fault::malformed, "parse error at line 1"},
             {Route::wait, Fault::duplicate_key, "duplicate field `event`"},
         }) {
        server_->set_fault(route, fault);
        // The two calls return different result types but share the error type, so the conditional
        // picks between errors. It is copied because the results themselves are temporaries.
        const auto error = route == Route::pull ? client().pull("roster", 0).error() : client().wait(0, 0).error();
        server_->set_fault(route, std::nullopt);
        EXPECT_EQ(error.kind, base::ErrorKind::invalid_input) << error.message;
        EXPECT_THAT(error.message, HasSubstr(says));
        // The message is the reader's own, without the "pull: " or "wait: " that status and
        // transport failures carry; callers can tell these cases apart by the kind, not by the
        // label.
        EXPECT_THAT(error.message, testing::Not(StartsWith(route == Route::pull ? "pull" : "wait")));
    }
    // A dropped connection is a transport failure, named by the call and the address.
    server_->set_fault(Route::pull, Fault::drop);
    // Only the start of the message is fixed, since what follows is the transport's wording. The
    // fault stays set because nothing later in this test pulls.
    const auto dropped = client().pull("roster", 0);
    ASSERT_FALSE(dropped);
    EXPECT_THAT(dropped.error().message,
                StartsWith("pull: " + server_->address() + "/v1/" + identity_.profile_id() + "/channels/roster"));
    EXPECT_EQ(dropped.error().kind, base::ErrorKind::network);
}

TEST_F(ClientTest, ReplyFieldsOfTheWrongTypeOrBadBase64AreRefused) {
    struct Case {
        std::string text;
        std::string says;
    };
    // These texts go straight to the reader without a relay: a number given as a string, a missing
    // list and a negative sequence are each refused, with no conversion and no default.
    for (const auto& [text, says] : std::vector<Case>{
             {R"({"event":"3","heads":[]})", "invalid type: string \"3\", expected u64"},
             {R"({"event":3})", "missing field `heads`"},
             {R"({"event":3,"heads":[{"channel":"roster","head_seq":-1}]})", "invalid value: integer `-1`"},
         }) {
        const auto read = tamsel::types::read_wait_response(text);
        ASSERT_FALSE(read) << text;
        EXPECT_THAT(read.error().message, HasSubstr(says)) << text;
    }
    // Unknown keys are skipped, so a relay may add fields to its reply without breaking this
    // reader; a required key that is missing, as in the next line, still fails.
    EXPECT_TRUE(tamsel::types::read_wait_response(R"({"extra":[1],"event":3,"heads":[]})"));
    EXPECT_FALSE(tamsel::types::read_pull_response("{}"));

    // A stored payload that is not Base64 fails the whole pull.
    const auto c = client();
    ASSERT_TRUE(c.publish("keys", 1, Retention::retain, bytes_of("good")));
    ASSERT_TRUE(c.publish("keys", 2, Retention::retain, bytes_of("spoilt")));
    // Opens the relay's own database to spoil a stored row behind its back. The busy timeout lets
    // this connection wait up to five seconds if the relay holds the lock.
    auto db = velk_testing::ok(
        base::sqlite::Connection::open(temp.path() / "relay.db", {.busy_timeout = std::chrono::milliseconds(5000)}));
    // The asterisk lies outside the Base64 alphabet. Segment 1 stays intact, so a client that
    // returned the good part of a reply would be caught here.
    ASSERT_TRUE(db.execute("UPDATE segments SET payload_b64 = 'c3BvaWx0*' WHERE seq = 2"));
    const auto pulled = c.pull("keys", 0);
    ASSERT_FALSE(pulled);
    EXPECT_THAT(pulled.error().message, StartsWith("segment base64: "));
}

TEST_F(ClientTest, AReplyPastItsCapIsRefused) {
    const auto c = client();
    // 4096 bytes become 5464 characters of Base64, well past the 1024-byte cap set below even
    // before the JSON around them.
    ASSERT_TRUE(c.publish("escrow", 1, Retention::compact, std::vector<std::uint8_t>(4096, 7)));
    tamsel::client::Limits small;
    small.pull_reply_bytes = 1024;
    const auto pulled = client(small).pull("escrow", 0);
    ASSERT_FALSE(pulled);
    EXPECT_THAT(pulled.error().message, HasSubstr("over the 1 KiB cap"));
    // With the default limits the same segment is read, which shows that the small cap caused the
    // refusal and the stored data is fine.
    EXPECT_TRUE(client().pull("escrow", 0));
}

TEST_F(ClientTest, APublishWakesAHeldLongPoll) {
    const auto c = client();
    base::Result<tamsel::types::WaitResponse> waited;
    // The thread writes waited by reference, so the test must not read it before the join. Since
    // waiter is declared later, it is destroyed first and joins even when an assertion leaves the
    // test early.
    std::jthread waiter([&] { waited = c.wait(0, 100); });
    // The publish must come after the relay holds the poll. Otherwise the wait could find the
    // event already there and return at once, and the test would pass without waking anything.
    ASSERT_TRUE(velk_testing::eventually([&] { return server_->waiting() == 1; }));
    ASSERT_TRUE(c.publish("keys", 5, Retention::retain, bytes_of("rotation")));
    waiter.join();
    ASSERT_TRUE(waited) << waited.error().message;
    EXPECT_EQ(waited->event, 1u);
    // The first publish on the channel used sequence 5, so a channel need not start at 1: the
    // event number counts publishes, the head gives the sequence.
    EXPECT_EQ(waited->heads, (std::vector<tamsel::types::ChannelHead>{{"keys", 5}}));
    EXPECT_EQ(server_->waiting(), 0u);
}

TEST_F(ClientTest, AStalledRelayEndsTheCallAtItsLimit) {
    tamsel::client::Limits quick;
    // Both limits are cut to one second so that none of the three stalled calls has to run out a
    // longer default.
    quick.call = std::chrono::seconds(1);
    quick.wait_margin = std::chrono::seconds(1);
    for (const auto route : {Route::pull, Route::publish, Route::wait}) {
        server_->set_fault(route, Fault::stall);
        base::Result<void> answer;
        if (route == Route::pull) answer = outcome(client(quick).pull("roster", 0));
        if (route == Route::publish) answer = client(quick).publish("roster", 1, Retention::retain, {});
        if (route == Route::wait) answer = outcome(client(quick).wait(0, 0));
        server_->set_fault(route, std::nullopt);
        ASSERT_FALSE(answer);
        // A relay that accepts the request and then goes silent gives timeout, a different kind
        // from the network error of a dropped connection.
        EXPECT_EQ(answer.error().kind, base::ErrorKind::timeout) << answer.error().message;
    }
}

TEST_F(ClientTest, AStopEndsAHeldLongPoll) {
    std::stop_source stop;
    base::Result<tamsel::types::WaitResponse> waited;
    // The temporary client lives until wait returns, so it outlasts the held request. The token
    // comes from stop, which is declared before the thread and therefore outlives it.
    std::jthread waiter([&] { waited = client().wait(0, 100, stop.get_token()); });
    // Stopping before the relay holds the poll would test a call cancelled early, not one
    // interrupted while waiting.
    ASSERT_TRUE(velk_testing::eventually([&] { return server_->waiting() == 1; }));
    stop.request_stop();
    waiter.join();
    ASSERT_FALSE(waited);
    // A stop has its own kind, so a caller can tell its own shutdown from a timeout; the message
    // keeps the call's label.
    EXPECT_EQ(waited.error().kind, base::ErrorKind::cancelled);
    EXPECT_THAT(waited.error().message, StartsWith("wait: "));
}

TEST_F(ClientTest, NamesThatWouldBendThePathAreRefusedBeforeSending) {
    const std::string device = key_.device_id();
    struct Case {
        std::string profile;
        std::string device_id;
        std::string channel;
        std::string names;
    };
    // Each row spoils one name and leaves the others good. Some would change the URL, through a
    // slash, dots or a question mark; others have the right characters but the wrong form, such as
    // uppercase hex, one hex digit too many after "enroll." or an unlisted channel name. The
    // altered ids keep their length where they can, so a length check alone would not catch them.
    for (const auto& [profile, device_id, channel, names] : std::vector<Case>{
             {identity_.profile_id(), device, "catalog." + device + "/../x", "channel"},
             {identity_.profile_id(), device, "roster?after_seq=9", "channel"},
             {identity_.profile_id(), device, "..", "channel"},
             {identity_.profile_id(), device,
              "catalog." + base::to_hex(std::vector<std::uint8_t>(16, 0xAB)).replace(0, 2, "AB"), "channel"},
             {identity_.profile_id(), device, "enroll.0123456789abcdef0", "channel"},
             {identity_.profile_id(), device, "inbox", "channel"},
             {"../" + identity_.profile_id(), device, "roster", "profile id"},
             {"ABCDEF" + identity_.profile_id().substr(6), device, "roster", "profile id"},
             {identity_.profile_id(), device.substr(0, 31) + "/", "roster", "device id"},
             {identity_.profile_id(), "", "roster", "device id"},
         }) {
        // The key accepts whatever device id it is given, so a bad one comes to light at the first
        // call and not here. The secret is the enrolled device's own, leaving the name as the only
        // thing wrong.
        TamselClient c(server_->address(), profile, velk_testing::ok(DeviceKey::from_bytes(device_id, key_.secret())));
        const auto pulled = c.pull(channel, 0);
        ASSERT_FALSE(pulled) << channel;
        EXPECT_EQ(pulled.error().kind, base::ErrorKind::invalid_input) << pulled.error().message;
        EXPECT_THAT(pulled.error().message, StartsWith("pull: " + names)) << channel;
        const auto published = c.publish(channel, 9, Retention::retain, {});
        ASSERT_FALSE(published);
        EXPECT_THAT(published.error().message, StartsWith("publish: " + names));
    }
    // The event number is still 0, which confirms from the relay's side that none of the refused
    // publishes got through.
    EXPECT_EQ(client().wait(0, 0)->event, 0u) << "nothing refused was published";
}

TEST_F(ClientTest, TheBaseAddressIsAPrefixAsGiven) {
    // The trailing slash is kept and "/v1/..." is appended to it, so the path begins with two
    // slashes and matches no route. Whoever configures the address must leave the slash off.
    const TamselClient c(server_->address() + "/", identity_.profile_id(), key_);
    EXPECT_EQ(c.base_url(), server_->address() + "/");
    const auto refused = c.register_device();
    ASSERT_FALSE(refused) << "the path became //v1/...";
    EXPECT_EQ(refused.error().message,
              "register: " + server_->address() + "//v1/" + identity_.profile_id() + "/register: status code 404");
}

TEST_F(ClientTest, PlainHttpOffLoopbackIsRefused) {
    TamselClient c("http://192.0.2.1:7900", identity_.profile_id(), key_);
    const auto registered = c.register_device();
    ASSERT_FALSE(registered);
    // The kind is what shows that the call was refused up front: an attempt that failed to connect
    // would be a network error instead.
    EXPECT_EQ(registered.error().kind, base::ErrorKind::invalid_input);
    EXPECT_THAT(registered.error().message, StartsWith("register: http://192.0.2.1:7900/v1/"));
}

TEST_F(ClientTest, TheSignatureCoversPathBodyAndSecond) {
    const std::string profile_path = "/v1/" + identity_.profile_id();
    const std::string path = profile_path + "/channels/keys/segments";
    // The changed body further down is just as well formed and differs in one character of the
    // payload, so its 401 comes from the signature and not from parsing.
    const std::string body = tamsel::types::write_publish({1, Retention::retain, "Ym9keQ=="});
    struct Case {
        std::string name;
        std::string sent_path;  // what the request goes to
        std::string sent_body;
        std::int64_t sent_ts_shift;  // from the second signed
        std::string signed_path;
        std::string signed_body;
        int status;
    };
    // The first row proves that the hand-built request is acceptable; each later one alters a
    // single signed part, so its 401 can have no other cause.
    for (const auto& c : std::vector<Case>{
             {"as signed", path, body, 0, path, body, 200},
             {"body changed", path, tamsel::types::write_publish({1, Retention::retain, "Ym9keg=="}), 0, path, body,
              401},
             {"path changed", profile_path + "/channels/escrow/segments", body, 0, path, body, 401},
             {"timestamp changed", path, body, 1, path, body, 401},
         }) {
        // Read once per row, so that the signature and the header differ by exactly the shift. One
        // second is far inside the accepted window, which leaves the signature as the reason for
        // refusal.
        const std::int64_t ts = base::unix_seconds();
        // Built by hand because TamselClient signs what it sends and could not produce a mismatch.
        base::http::Request request{.method = base::http::Method::post, .url = server_->address() + c.sent_path};
        request.body = c.sent_body;
        request.headers = {{"Content-Type", "application/json"},
                           {"x-tamsel-device", key_.device_id()},
                           {"x-tamsel-ts", std::to_string(ts + c.sent_ts_shift)},
                           {"x-tamsel-sig", key_.sign(c.signed_path, c.signed_body, ts)}};
        // The callback discards the body, as the status is all that matters. fetch reports a 401
        // as an answer, not as an error, hence the ASSERT_TRUE.
        const auto answer = base::http::fetch(request, [](std::string_view) -> base::Result<void> { return {}; });
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->status, c.status) << c.name;
    }
    // Signed truly, but far outside the relay's window.
    for (const std::int64_t shift : {-301, 301}) {
        // The shift goes into the signed second as well as the header, so the signature matches
        // and only the age, 301 seconds either way, is wrong. The signed path leaves out the
        // query.
        const std::int64_t ts = base::unix_seconds() + shift;
        base::http::Request request{.method = base::http::Method::get,
                                    .url = server_->address() + profile_path + "/wait?after_event=0&wait=0"};
        request.headers = {{"x-tamsel-device", key_.device_id()},
                           {"x-tamsel-ts", std::to_string(ts)},
                           {"x-tamsel-sig", key_.sign(profile_path + "/wait", "", ts)}};
        const auto answer = base::http::fetch(request, [](std::string_view) -> base::Result<void> { return {}; });
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 401) << shift;
    }
}

TEST_F(ClientTest, TheProgramPrintsItsAddressAndServes) {
    // Port 0 lets the system choose a free port, so the address can be known only from what the
    // program prints; it arrives as the second half of the pair.
    auto started =
        velk_testing::start_reporting(TAMSEL_RELAY_STANDIN, {"--port", "0", (temp.path() / "program.db").string()});
    ASSERT_TRUE(started) << "the stand-in program did not start";
    EXPECT_THAT(started->second, StartsWith("http://127.0.0.1:"));
    // This relay has its own empty database and knows nothing of the fixture's device, so a new
    // key has to register before it publishes.
    const DeviceKey other = new_key();
    TamselClient c(started->second, identity_.profile_id(), other);
    ASSERT_TRUE(c.register_device());
    ASSERT_TRUE(c.publish("roster", 1, Retention::retain, bytes_of("founding")));
    EXPECT_EQ(c.pull("roster", 0)->size(), 1u);
    started->first.kill_group(SIGTERM);
    // Exit code 0 means the program handled SIGTERM and ended by itself; a process killed by the
    // signal would not exit normally.
    EXPECT_EQ(velk_testing::ok(started->first.wait()).exit_code, 0);

    // A fault given by flag holds for every request of its route.
    auto faulty = velk_testing::start_reporting(
        TAMSEL_RELAY_STANDIN, {"--port", "0", "--fault", "pull=403", (temp.path() / "program.db").string()});
    ASSERT_TRUE(faulty);
    // The second run opens the same program.db, and the device does not register again. The pull
    // is refused by the flag while wait still works, so the fault is confined to its route.
    TamselClient refused(faulty->second, identity_.profile_id(), other);
    EXPECT_EQ(refused.pull("roster", 0).error().code, 403);
    EXPECT_TRUE(refused.wait(0, 0));
    faulty->first.kill_group(SIGTERM);
    (void)faulty->first.wait();
}

}  // namespace
