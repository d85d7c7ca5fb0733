// The phone sign-in client against the real stand-in service on 127.0.0.1,
// with hosts that refuse TCP beside it.

#include "morva/client/signin.hpp"

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "client/fake_service.hpp"
#include "morva/client/device_key.hpp"
#include "morva/proto/ids.hpp"
#include "client/standin_accounts.hpp"
#include "velk_testing/refusing_port.hpp"

namespace morva::client::signin {
namespace {

namespace net = boost::asio;
namespace v0 = proto::v0;
using Case = RequestKind::Case;
using Code = v0::Status::Code;
using Clock = std::chrono::steady_clock;
using testing::test_code;
// Bounds the wait for a request to reach the service, so a client that stops asking ends that wait
// instead of hanging the loop in `call_refused`.
constexpr auto generous = std::chrono::seconds(30);

RequestKind request_code(const std::string& phone) {
    RequestKind kind;
    kind.set_request_code().phone = phone;
    return kind;
}

// Each call makes a new device key and a new client_msg_id, so two calls give two separate
// requests. A test of repeated tries therefore builds the kind once and hands that one to the
// client.
RequestKind verify_code(const std::string& phone) {
    RequestKind kind;
    auto& verify = kind.set_verify_code();
    verify.phone = phone;
    verify.code = test_code;
    verify.device = device_key::DeviceKey::generate().device(v0::DeviceKind::DEVICE_KIND_PHONE, "phone",
                                                             std::string(client_platform));
    verify.client_msg_id = base::uuid_text(proto::ids::new_id());
    return kind;
}

// A `retry_after_ms` of 0 names no pause, which leaves the wait to the client's own minimum.
v0::Status refusal(Code code, std::string message, std::uint32_t retry_after_ms = 0) {
    return {.code = code, .message = std::move(message), .retry_after_ms = retry_after_ms};
}

class PhoneSignInTest : public ::testing::Test {
protected:
    std::string service_host() const { return standin_.url(); }

    PhoneSignIn made(std::vector<std::string> hosts) {
        const Timings scaled{.handshake_timeout = std::chrono::seconds(2),
                             .answer_timeout = std::chrono::seconds(2),
                             .ping_every = std::chrono::seconds(25)};
        auto signin = PhoneSignIn::create(loop_.executor(), std::move(hosts), client_, scaled);
        // A fatal gtest assertion needs a function returning void, so a failed create throws,
        // which fails the test as well.
        if (!signin) throw std::runtime_error(signin.error().display());
        return std::move(*signin);
    }

    // A connection opens with one Hello, so the size of this list tells how many connections got
    // through to the service.
    std::vector<v0::Hello> hellos() {
        std::vector<v0::Hello> found;
        for (const auto& frame : standin_.server().received())
            if (const auto* hello = frame.body.hello()) found.push_back(*hello);
        return found;
    }

    std::size_t requests_of(Case which) {
        std::size_t count = 0;
        for (const auto& frame : standin_.server().received())
            if (const auto* request = frame.body.request(); request && request->kind.which() == which) ++count;
        return count;
    }

    // Calls while the service refuses the next requests of that kind with
    // `refusals` in order; each is armed once the one before was taken, in the
    // client's pause of at least 200 ms. Later requests get real answers.
    Result<ResponseKind> call_refused(PhoneSignIn& signin, const RequestKind& kind, std::uint32_t tries,
                                      const std::vector<v0::Status>& refusals) {
        const Case which = kind.which();
        // Taken before the call starts, since requests of this kind may already be on record from
        // the test's setup.
        const std::size_t before = requests_of(which);
        auto arm = [&](const v0::Status& status) {
            v0::Response answer;
            answer.kind.set_error(status);
            standin_.server().arm(which, {.answer = answer});
        };
        // The first refusal has to be in place before the call starts, or the first request could
        // get a real answer.
        if (!refusals.empty()) arm(refusals.front());
        // The call blocks until it is settled, so it runs on another thread while this one arms
        // the later refusals. The lambda borrows the arguments by reference; that holds because
        // the future is waited for before this function returns.
        auto call = std::async(std::launch::async, [&] { return signin.call(kind, tries); });
        // With four refusals `taken` runs from 1 to 3: once request `before + 1` has arrived,
        // `refusals[1]` is armed, and so on. With one refusal or none the loop does not run.
        for (std::size_t taken = 1; taken < refusals.size(); ++taken) {
            const auto give_up = Clock::now() + generous;
            // Ends when the request arrives, the time is up or the call has already finished. The
            // `wait_for` is both the check for a finished call and the 2 ms sleep between polls.
            while (requests_of(which) < before + taken && Clock::now() < give_up &&
                   call.wait_for(std::chrono::milliseconds(2)) == std::future_status::timeout) {
            }
            arm(refusals[taken]);
        }
        return call.get();
    }

    const v0::ClientInfo client_{.app = "velk", .version = "test", .platform = std::string(client_platform)};
    testing::StandIn standin_;
    testing::ClientLoop loop_;
};

TEST_F(PhoneSignInTest, SignsInOverTheFirstHostThatOpensAndKeepsItsConnection) {
    const velk_testing::RefusingPort refusing;
    // The refusing host comes first, so an answer shows that the client moved on to index 1.
    auto signin = made({refusing.url("ws") + "/v0/ws", service_host()});
    const std::string phone = "+15550000101";

    auto sent = signin.call(request_code(phone), 1);
    ASSERT_TRUE(sent) << sent.error().debug();
    EXPECT_TRUE(sent->code_sent()) << v0::debug_string(*sent);
    EXPECT_EQ(signin.next_host(), 1u) << "the kept connection is to the second host";

    auto verified = signin.call(verify_code(phone), 1);
    ASSERT_TRUE(verified) << verified.error().debug();
    ASSERT_TRUE(verified->signed_in()) << v0::debug_string(*verified);
    EXPECT_FALSE(verified->signed_in()->session_token.empty());
    EXPECT_EQ(signin.next_host(), 1u);

    // The refusing host took no greeting, and both calls shared one connection, so a single Hello
    // is expected.
    const auto greetings = hellos();
    ASSERT_EQ(greetings.size(), 1u) << "the second call opened a connection of its own";
    EXPECT_EQ(greetings[0].proto_version, 0u);
    EXPECT_EQ(greetings[0].client, client_);
    EXPECT_EQ(greetings[0].last_pts, 0u);
    EXPECT_FALSE(greetings[0].asks_only);
    EXPECT_TRUE(greetings[0].auth.anonymous());
}

TEST_F(PhoneSignInTest, ReturnsTheLastHostsFailureOnceEveryHostFailed) {
    // Plain ws:// to a host off this machine fails before any traffic, with its own text.
    const velk_testing::RefusingPort refusing;
    auto signin = made({refusing.url("ws") + "/v0/ws", "ws://192.0.2.1:9/v0/ws"});
    // The second round shows that a failed call leaves the client usable and starting from host 0
    // again.
    for (int round = 0; round < 2; ++round) {
        auto failed = signin.call(request_code("+15550000102"), 5);
        ASSERT_FALSE(failed);
        const auto* connect = std::get_if<Error::Connect>(&failed.error().value);
        ASSERT_NE(connect, nullptr) << failed.error().debug();
        // The text names the second host, so the failure returned is not the first host's refused
        // connection.
        EXPECT_NE(connect->text.find("192.0.2.1"), std::string::npos) << connect->text;
        EXPECT_EQ(signin.next_host(), 0u) << "the next call starts where this one did";
    }
    EXPECT_TRUE(hellos().empty());

    // An empty host list is turned down at creation, before any call.
    auto none = PhoneSignIn::create(loop_.executor(), {}, std::nullopt, Timings{});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), Error::connect("a sign-in needs at least one host"));
}

TEST_F(PhoneSignInTest, AsksAnUnavailableServiceAgainOnTheSameConnectionOnly) {
    struct Row {
        const char* name;
        Case kind;
        std::uint32_t tries;
        std::vector<v0::Status> refusals;
        // Counts the requests of the row's kind sent after the setup call, the first try included.
        std::size_t requests_sent;
        bool answered;  // else the last refusal comes back
        // A lower bound on the whole call; zero where no pause is expected.
        std::chrono::milliseconds least_wait;
    };
    // The numbered messages let the final comparison tell which refusal came back.
    const auto busy = [](const char* message, std::uint32_t after_ms = 0) {
        return refusal(Code::CODE_UNAVAILABLE, message, after_ms);
    };
    // Four refusals within five tries make five requests with four pauses between them. With two
    // tries, the 300 ms pause follows the first refusal and the second is returned as it came. The
    // rate limit ends its call after one request, though four tries are left.
    const std::vector<Row> rows{
        {"unavailable four times, then answered", Case::verify_code, 5,
         {busy("1"), busy("2"), busy("3"), busy("4")}, 5, true, 4 * least_retry_wait},
        {"unavailable with one try", Case::request_code, 1, {busy("1")}, 1, false, {}},
        {"unavailable on the last try, after a longer wait", Case::request_code, 2,
         {busy("1", 300), busy("2")}, 2, false, std::chrono::milliseconds(300)},
        {"rate limited, never asked again", Case::request_code, 5,
         {refusal(Code::CODE_RATE_LIMITED, "slow down", 60'000)}, 1, false, {}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const std::string phone = "+1555000020" + std::to_string(i);
        auto signin = made({service_host()});
        // Opens the connection and asks for the code that a verify row then sends. It comes before
        // the counts below, so its request and its Hello are not taken for the row's own.
        ASSERT_TRUE(signin.call(request_code(phone), 1));
        const std::size_t before = requests_of(row.kind);
        const std::size_t hellos_before = hellos().size();

        const auto started = Clock::now();
        const RequestKind kind = row.kind == Case::verify_code ? verify_code(phone) : request_code(phone);
        auto result = call_refused(signin, kind, row.tries, row.refusals);
        EXPECT_GE(Clock::now() - started, row.least_wait);

        EXPECT_EQ(requests_of(row.kind) - before, row.requests_sent);
        if (row.answered) {
            ASSERT_TRUE(result) << result.error().debug();
            EXPECT_TRUE(result->signed_in()) << v0::debug_string(*result);
        } else {
            ASSERT_FALSE(result);
            // Compares the whole status, message included, so an earlier refusal of the same code
            // would not pass.
            EXPECT_EQ(result.error(), Error::status(row.refusals.back()));
        }
        EXPECT_EQ(hellos().size(), hellos_before) << "a refusal ended the connection";
        // A lost connection could be replaced unseen by this call, so the Hello count is checked
        // once more after it.
        ASSERT_TRUE(signin.call(request_code(phone), 1)) << "the connection did not stay open";
        EXPECT_EQ(hellos().size(), hellos_before);
    }
}

TEST(PhoneSignIn, UnexpectedNamesTheAnswerThatCame) {
    ResponseKind got;
    got.set_ok();
    EXPECT_EQ(unexpected("SignedIn or NeedsTwoStep", got).display(),
              "protocol: expected SignedIn or NeedsTwoStep, got Ok(Ok)");
}

}  // namespace
}  // namespace morva::client::signin
