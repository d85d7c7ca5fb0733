// Two whole nodes of ours on 127.0.0.1, each with its own data folder and
// loop, without mDNS (multicast stays inside namespaces of a test's own).

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "ovro/network/client.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/peer_network.hpp"
#include "velk_testing/support.hpp"

namespace ovro::network::client {
namespace {

using velk_testing::eventually;

struct RealNode {
    velk_testing::TempFiles data;
    std::optional<base::Receiver<OvroEvent>> events;
    std::optional<ClientHandle> handle;
    std::string id;
    Multiaddr address;
    std::jthread loop;

    RealNode() {
        auto [event_tx, event_rx] = base::bounded_channel<OvroEvent>(64);
        events.emplace(std::move(event_rx));
        auto built = Client::create(std::nullopt, std::nullopt, std::move(event_tx),
                                    Settings{data.temp.path(), "127.0.0.1", false});
        EXPECT_TRUE(built.has_value()) << built.error().message;
        address = built->first.listen_address();
        id = address.peer->to_text();
        handle.emplace(std::move(built->second));
        loop = start_network_service(std::move(built->first));
    }

    std::filesystem::path shared() const { return data.temp.path() / "shared"; }
    std::filesystem::path downloads() const { return data.temp.path() / "downloads"; }

    void dial(const RealNode& other) { ASSERT_TRUE(handle->send(DialAddr{other.address.to_text()})); }

    // The next event of the kind, within the tests' patience.
    template <class E>
    std::optional<E> next() {
        std::optional<E> found;
        eventually([&] {
            while (auto event = events->try_recv())
                if (auto* typed = std::get_if<E>(&*event)) {
                    found = *typed;
                    return true;
                }
            return false;
        });
        return found;
    }

    base::Result<req_res::RResponse> ask(std::function<Command(Reply)> make) {
        auto [reply, answer] = base::oneshot<base::Result<req_res::RResponse>>();
        EXPECT_TRUE(handle->send(make(std::move(reply))));
        auto got = answer.wait();
        if (!got) return base::fail(base::ErrorKind::closed, "no answer");
        return std::move(*got);
    }

    // News from the first known peer, once identify has made one known.
    std::optional<std::string> news() {
        std::optional<std::string> headlines;
        eventually([&] {
            auto got = ask([](Reply reply) { return AskNews{std::move(reply)}; });
            if (!got) return false;
            headlines = std::get<req_res::ResponseNews>(*got).headlines;
            return *headlines != no_news;
        });
        return headlines;
    }

    std::vector<PeerId> connected() {
        auto [reply, answer] = base::oneshot<std::vector<PeerId>>();
        EXPECT_TRUE(handle->send(ConnectedPeers{std::move(reply)}));
        return answer.wait().value_or(std::vector<PeerId>{});
    }

    std::vector<std::filesystem::path> downloaded() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(downloads())) found.push_back(entry.path());
        return found;
    }
};

TEST(PeerNodes, TheFoldersAreMadePrivateAtStart) {
    RealNode node;
    for (const auto& folder : {node.shared(), node.downloads()}) {
        ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
        EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all) << folder;
    }
}

TEST(PeerNodes, TrustedNodesAnswerNewsAndAFiftyMegabyteFileArrivesWhole) {
    RealNode a, b;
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
    RealNode a, b;
    b.handle->trust_peer_str(a.id);
    b.dial(a);
    EXPECT_TRUE(eventually([&] { return log.has("TrustGate: rejecting inbound from untrusted peer " + b.id); }));
    EXPECT_TRUE(eventually([&] { return log.has("peer " + b.id + " not trusted"); }));
    a.dial(b);
    EXPECT_TRUE(eventually([&] { return log.has("TrustGate: rejecting outbound to untrusted peer " + b.id); }));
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

TEST(PeerNodes, UntrustingMidTransferEndsItsConnectionsAndLeavesNoFile) {
    RealNode a, b;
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
