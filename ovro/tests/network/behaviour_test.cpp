// The request-response part over two bare managers whose connection the
// gate never sees: what it answers is decided per request.

#include "ovro/network/behaviour.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "network_node.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace ovro::network::behaviour {
namespace {

// A manager serving the request-response part, its events recorded.
struct Responder {
    // Declared first and so destroyed last: the folders stay in place until the node and the part
    // are gone.
    velk_testing::TempFiles data;
    velk_testing::EventLog<req_res::Event> events;
    // Both switches are read anew inside the callbacks, so a test can flip them while a connection
    // is open.
    std::atomic<bool> trusting{true};
    std::atomic<bool> answering{true};
    // Declared before the node, so the manager that was given this part's handlers is destroyed
    // first.
    std::optional<RequestResponse> part;
    std::optional<ovro_testing::Node> node;

    // The long default keeps the deadline out of the tests that are not about it.
    explicit Responder(std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000)) {
        velk_testing::ok(base::ensure_private_dir(data.temp.path() / "shared"));
        velk_testing::ok(base::ensure_private_dir(data.temp.path() / "downloads"));
        RequestResponseOptions options;
        options.folders = {data.temp.path() / "shared", data.temp.path() / "downloads"};
        options.request_timeout = timeout;
        // The callbacks capture this, so a Responder must stay where it was built.
        options.is_allowed = [this](const PeerId&) { return trusting.load(); };
        options.on_event = [this, sink = events.sink()](req_res::Event event) {
            // Answers before recording, so a test that sees the Request knows the answer was
            // already handed over. With answering off, the event is still recorded along with its
            // channel, which lets a test try a late answer.
            if (auto* request = std::get_if<req_res::Request>(&event); request && answering)
                (void)request->channel.send(req_res::answer(request->request));
            sink(event);
        };
        part.emplace(std::move(options));
        // The handlers go in while the manager's options are still open; attach needs the finished
        // manager and so comes after.
        node.emplace([this](ManagerOptions& manager) { part->add_handlers(manager); });
        part->attach(*node->manager);
    }
};

TEST(PeerRequestResponse, ARequestIsAnsweredAndBothSidesReportIt) {
    Responder a, b;
    ASSERT_TRUE(b.node->dial(a.node->address()).has_value());
    // The empty list offers no address to dial, so the request has to travel over the connection
    // made above.
    const auto id = b.part->send_request(a.node->manager->local_peer(), {}, req_res::GetNearby{"Oslo"});
    const auto response = b.events.wait_for<req_res::Response>();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->id, id);
    EXPECT_EQ(std::get<req_res::ResponseNearby>(response->response).info, "Info about Oslo...");
    EXPECT_TRUE(a.events.wait_for<req_res::ResponseSent>().has_value());
    const auto asked = a.events.wait_for<req_res::Request>();
    ASSERT_TRUE(asked.has_value());
    // The peer that a reports must be the one that asked, which ties the event to b's identity on
    // the connection.
    EXPECT_EQ(asked->peer, b.node->manager->local_peer());
}

TEST(PeerRequestResponse, AnUntrustedPeersRequestOnAnOpenConnectionReachesNoHandler) {
    // Created before the nodes, so it is already capturing when the refusal is logged.
    const velk_testing::LogCapture log;
    Responder a, b;
    // Only a's view changes. The dial below must still succeed, because trust is asked for each
    // request and not for the connection.
    a.trusting = false;
    ASSERT_TRUE(b.node->dial(a.node->address()).has_value());
    b.part->send_request(a.node->manager->local_peer(), {}, req_res::GetNews{"x"});
    // Waits for whichever outcome comes, so that an answer fails at once.
    ASSERT_TRUE(velk_testing::eventually(
        [&] { return b.events.count<req_res::OutboundFailure>() + b.events.count<req_res::Response>() > 0; }));
    ASSERT_EQ(b.events.count<req_res::Response>(), 0u) << "the untrusted peer was answered";
    EXPECT_TRUE(log.has("refused a request of untrusted peer " + b.node->manager->local_peer().to_text()));
    // count does not wait, but b already has its outcome, so a has made its decision by now. Zero
    // shows that the refusal came before on_event was told.
    EXPECT_EQ(a.events.count<req_res::Request>(), 0u);
    EXPECT_EQ(a.events.count<req_res::ResponseSent>(), 0u);

    // Trusted again, the same connection is answered.
    a.trusting = true;
    // There is no second dial, so an answer here shows that the refusal left the connection
    // usable.
    b.part->send_request(a.node->manager->local_peer(), {}, req_res::GetNews{"x"});
    EXPECT_TRUE(b.events.wait_for<req_res::Response>().has_value());
}

TEST(PeerRequestResponse, AnUnansweredRequestTimesOutOnBothSides) {
    // The asker gives up first, so each side fails by its own deadline.
    Responder a(std::chrono::milliseconds(400)), b(std::chrono::milliseconds(100));
    // With no answer sent, only the deadlines can end the request: b's after 100 ms, a's after 400
    // ms.
    a.answering = false;
    ASSERT_TRUE(b.node->dial(a.node->address()).has_value());
    const auto id = b.part->send_request(a.node->manager->local_peer(), {}, req_res::GetBook{"1"});
    const auto failed = b.events.wait_for<req_res::OutboundFailure>();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->id, id);
    EXPECT_EQ(failed->error.kind, base::ErrorKind::timeout);
    // This must come from a's own timer, as b gave up some 300 ms earlier.
    const auto inbound = a.events.wait_for<req_res::InboundFailure>();
    ASSERT_TRUE(inbound.has_value());
    EXPECT_EQ(inbound->error.kind, base::ErrorKind::timeout);
    // An answer after the end is refused, so the handler logs it as undelivered.
    const auto late = a.events.wait_for<req_res::Request>();
    ASSERT_TRUE(late.has_value());
    // The recorded event still holds the reply channel, and sending on it after the deadline must
    // report failure, not pretend delivery.
    EXPECT_FALSE(late->channel.send(req_res::ResponseBook{"late"}));
}

TEST(PeerRequestResponse, APeerWithoutConnectionOrAddressFailsAtOnce) {
    Responder b;
    // A freshly generated key gives an identity that none of the nodes has, so no connection to it
    // can exist.
    const auto stranger = PeerId::from_public_key(Keypair::generate().public_key());
    const auto id = b.part->send_request(stranger, {}, req_res::GetNews{"x"});
    const auto failed = b.events.wait_for<req_res::OutboundFailure>();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->id, id);
    // No connection was ever involved, so the failure must not name one.
    EXPECT_FALSE(failed->connection.has_value());
}

}  // namespace
}  // namespace ovro::network::behaviour
