// Two whole nodes of ours on 127.0.0.1, each with its own data folder and
// loop, without mDNS (multicast stays inside namespaces of a test's own).

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "network_node.hpp"
#include "velk_testing/log_capture.hpp"

namespace ovro::network::client {
namespace {

using ovro_testing::WholeNode;
using velk_testing::eventually;

TEST(PeerNodes, TheFoldersAreMadePrivateAtStart) {
    WholeNode node;
    for (const auto& folder : {node.shared(), node.downloads()}) {
        ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
        EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all) << folder;
    }
}

TEST(PeerNodes, TrustedNodesAnswerNewsAndAFiftyMegabyteFileArrivesWhole) {
    WholeNode a, b;
    a.handle->trust_peer_str(b.id);
    b.handle->trust_peer_str(a.id);
    const auto content = velk_testing::pattern(50'000'000, 3);
    velk_testing::ok(base::write_file_atomic(b.shared() / "movie.bin", content));
    a.dial(b);
    const auto connected = a.next<PeerConnected>();
    ASSERT_TRUE(connected.has_value());
    EXPECT_EQ(connected->peer, b.id);
    ASSERT_TRUE(b.next<PeerConnected>().has_value());

    EXPECT_EQ(a.news(), "News about Hello from client...");
    EXPECT_EQ(b.news(), "News about Hello from client...");

    const auto file = a.ask([&](Reply reply) { return AskFile{b.id, "movie.bin", std::move(reply)}; });
    ASSERT_TRUE(file.has_value()) << file.error().message;
    const auto& received = std::get<req_res::ResponseFile>(*file);
    EXPECT_EQ(received.name, "movie.bin");
    EXPECT_EQ(received.path, a.downloads() / "downloaded_movie.bin");
    const auto arrived = velk_testing::ok(base::read_file(received.path, 60'000'000));
    EXPECT_TRUE(arrived == std::string(content.begin(), content.end()));
    EXPECT_EQ(a.downloaded().size(), 1u);

    // A file that is not there answers its caller with the failure.
    const auto missing = a.ask([&](Reply reply) { return AskFile{b.id, "nothing.bin", std::move(reply)}; });
    EXPECT_FALSE(missing.has_value());
    EXPECT_EQ(a.downloaded().size(), 1u);
}

TEST(PeerNodes, AnUntrustedNodeIsRefusedBothWaysWithTheTrustReason) {
    const velk_testing::LogCapture log;
    WholeNode a, b;
    // Whichever comes first, A's refusal or A taking the connection: a gate
    // that lets B in fails here at once rather than at the end of a wait.
    const auto a_decided = [&](const std::string& refusal) {
        return eventually([&] { return log.has(refusal) || log.has("established with " + b.id); });
    };
    b.handle->trust_peer_str(a.id);
    b.dial(a);
    ASSERT_TRUE(a_decided("ended: peer " + b.id + " not trusted"));
    ASSERT_FALSE(log.has("established with " + b.id));
    EXPECT_TRUE(log.has("TrustGate: rejecting inbound from untrusted peer " + b.id));
    a.dial(b);
    ASSERT_TRUE(a_decided("dialling " + b.address.to_text() + " failed"));
    ASSERT_FALSE(log.has("established with " + b.id));
    EXPECT_TRUE(log.has("TrustGate: rejecting outbound to untrusted peer " + b.id));
    EXPECT_TRUE(eventually([&] { return a.connected().empty() && b.connected().empty(); }));
    EXPECT_FALSE(a.events->try_recv().has_value()) << "no peer event for a refused connection";
    EXPECT_FALSE(log.has("Received request"));

    // Trusted after it was refused, it is let in at its next connection.
    a.handle->trust_peer_str(b.id);
    a.dial(b);
    const auto connected = a.next<PeerConnected>();
    ASSERT_TRUE(connected.has_value());
    EXPECT_EQ(connected->peer, b.id);
}

TEST(PeerNodes, APeerThatClosesItsConnectionLeavesTheConnectedListAndIsReported) {
    WholeNode a, b;
    a.handle->trust_peer_str(b.id);
    b.handle->trust_peer_str(a.id);
    a.dial(b);
    ASSERT_TRUE(a.next<PeerConnected>().has_value());
    ASSERT_TRUE(b.next<PeerConnected>().has_value());

    // B closes; A hears of it and lists nobody.
    b.handle->disconnect_peer(a.id);
    const auto gone = a.next<PeerDisconnected>();
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->peer, b.id);
    EXPECT_TRUE(a.connected().empty());
    const auto left = b.next<PeerDisconnected>();
    ASSERT_TRUE(left.has_value()) << "the closing side reports it too";
    EXPECT_EQ(left->peer, a.id);
}

TEST(PeerNodes, UntrustingMidTransferEndsItsConnectionsAndLeavesNoFile) {
    WholeNode a, b;
    a.handle->trust_peer_str(b.id);
    b.handle->trust_peer_str(a.id);
    // Large enough that the transfer is still under way when the untrusting comes.
    velk_testing::ok(base::write_file_atomic(b.shared() / "big.bin", velk_testing::pattern(50'000'000, 5)));
    a.dial(b);
    ASSERT_TRUE(a.next<PeerConnected>().has_value());

    auto [reply, answer] = base::oneshot<base::Result<req_res::RResponse>>();
    ASSERT_TRUE(a.handle->send(AskFile{b.id, "big.bin", std::move(reply)}));
    ASSERT_TRUE(eventually([&] { return !a.downloaded().empty(); }));
    a.handle->untrust_peer(*PeerId::from_text(b.id));
    const auto got = answer.wait();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value()) << "the transfer was cut";
    EXPECT_TRUE(eventually([&] { return a.connected().empty() && b.connected().empty(); }));
    EXPECT_TRUE(eventually([&] { return a.downloaded().empty(); }));
}

}  // namespace
}  // namespace ovro::network::client
