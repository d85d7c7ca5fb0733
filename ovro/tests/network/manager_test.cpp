#include "ovro/network/manager.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/process.hpp"
#include "network_node.hpp"
#include "velk_testing/log_capture.hpp"

namespace ovro::network {
namespace {

using ovro_testing::Node;
using velk_testing::echo_through;
using velk_testing::Events;
using velk_testing::pattern;
using Bytes = std::vector<std::uint8_t>;

// A counter that only changes on the manager's thread, waited for here.
template <class Read>
bool eventually(Read read, std::size_t want) {
    for (int i = 0; i < 6000 && read() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return read() == want;
}

bool failed_with(const ConnectionFailed& failure, std::string_view text) {
    return failure.error.message.find(text) != std::string::npos;
}

TEST(PeerManager, TwoNodesConnectKnowEachOtherAndCarryAStream) {
    Node a, b;
    auto connection = a.dial(b.address());
    ASSERT_TRUE(connection.has_value()) << connection.error().message;
    EXPECT_EQ((*connection)->peer(), b.manager->local_peer());
    EXPECT_EQ((*connection)->direction(), Direction::outbound);
    const auto seen = b.events.wait_for<ConnectionEstablished>();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->peer, a.manager->local_peer());
    EXPECT_EQ(seen->direction, Direction::inbound);

    const auto sent = pattern(1 << 20, 11);
    auto echoed = a.echo(*connection, sent);
    ASSERT_TRUE(echoed.has_value()) << echoed.error().message;
    EXPECT_EQ(*echoed, sent);
}

TEST(PeerManager, ADialledIdThatIsNotThePeersFailsAndTheNodeGoesOn) {
    Node a, b;
    velk_testing::LogCapture log;
    auto wrong = b.address();
    wrong.peer = PeerId::from_public_key(Keypair::generate().public_key());
    auto refused = a.dial(wrong);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("not the dialled"), std::string::npos) << refused.error().message;
    EXPECT_TRUE(log.has("dialling " + wrong.to_text() + " failed"));
    EXPECT_TRUE(b.events.wait_for<ConnectionFailed>().has_value());

    auto right = a.dial(b.address());
    ASSERT_TRUE(right.has_value()) << right.error().message;
    EXPECT_TRUE(eventually([&] { return b.manager->counts().established_incoming; }, 1));
}

TEST(PeerManager, GateRefusalsCloseTheConnectionAndCountInNoLimit) {
    std::atomic<int> asked{0};
    Node b([&](ManagerOptions& options) {
        options.limits.max_established_incoming = 1;
        options.gate = [&](const PeerId&, const Multiaddr&, Direction) -> base::Result<void> {
            if (++asked <= 3) return base::fail(base::ErrorKind::invalid_input, "peer not trusted");
            return {};
        };
    });
    Node a;
    for (int i = 0; i < 3; ++i) (void)a.dial(b.address());
    ASSERT_TRUE(eventually([&] { return b.events.count<ConnectionFailed>(); }, 3));
    EXPECT_EQ(b.manager->counts().established_incoming, 0u);
    ASSERT_TRUE(a.dial(b.address()).has_value());
    EXPECT_TRUE(eventually([&] { return b.manager->counts().established_incoming; }, 1));
    EXPECT_TRUE(b.events.wait_for<ConnectionFailed>([](auto& f) { return failed_with(f, "peer not trusted"); }));
}

TEST(PeerManager, TheSixthPendingTwentyFirstInboundAndFiftyFirstConnectionAreRefused) {
    Node listener;
    const auto endpoint = listener.manager->listen_address().endpoint();

    // Five connections that never begin their setup hold every pending place.
    net::io_context io;
    std::vector<net::ip::tcp::socket> silent;
    for (int i = 0; i < 5; ++i) {
        silent.emplace_back(io);
        silent.back().connect(endpoint);
    }
    ASSERT_TRUE(eventually([&] { return listener.manager->counts().pending_incoming; }, 5));
    net::ip::tcp::socket sixth(io);
    sixth.connect(endpoint);
    std::array<std::uint8_t, 1> byte{};
    boost::system::error_code ec;
    net::read(sixth, net::buffer(byte), ec);
    EXPECT_EQ(ec, net::error::eof);
    EXPECT_TRUE(listener.events.wait_for<ConnectionFailed>(
        [](auto& f) { return failed_with(f, "5 incoming connections are already being set up"); }));
    silent.clear();
    ASSERT_TRUE(eventually([&] { return listener.manager->counts().pending_incoming; }, 0));

    // Connections per peer are not limited: one dialler fills the inbound places.
    Node dialler;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(dialler.dial(listener.address()).has_value()) << i;
    ASSERT_TRUE(eventually([&] { return listener.manager->counts().established_incoming; }, 20));
    (void)dialler.dial(listener.address());
    EXPECT_TRUE(listener.events.wait_for<ConnectionFailed>(
        [](auto& f) { return failed_with(f, "20 incoming connections are already established"); }));
    EXPECT_EQ(listener.manager->counts().established_incoming, 20u);

    // Thirty outbound make fifty in all; the next is refused whatever its direction.
    Node first, second;
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(listener.dial(i < 20 ? first.address() : second.address()).has_value()) << i;
    EXPECT_EQ(listener.manager->counts().established_outgoing, 30u);
    auto fifty_first = listener.dial(second.address());
    ASSERT_FALSE(fifty_first.has_value());
    EXPECT_NE(fifty_first.error().message.find("50 connections are already established"), std::string::npos);
    EXPECT_EQ(listener.manager->counts().established_outgoing, 30u);
}

TEST(PeerManager, SetupsThatStallFailAtTheDeadlineBothWays) {
    auto short_deadline = [](ManagerOptions& options) { options.setup_timeout = std::chrono::milliseconds(200); };
    Node listener(short_deadline);
    net::io_context io;
    net::ip::tcp::socket stalling(io);
    stalling.connect(listener.manager->listen_address().endpoint());
    // multistream agreed on Noise, then nothing more.
    const std::string hello = "\x13/multistream/1.0.0\n\x07/noise\n";
    net::write(stalling, net::buffer(hello));
    const auto failed = listener.events.wait_for<ConnectionFailed>();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->error.kind, base::ErrorKind::timeout) << failed->error.message;
    EXPECT_EQ(listener.manager->counts().pending_incoming, 0u);

    // A listener that accepts and never answers.
    net::ip::tcp::acceptor silent(io, {net::ip::make_address_v4("127.0.0.1"), 0});
    Node dialler(short_deadline);
    auto address = Multiaddr::from_endpoint(silent.local_endpoint());
    auto dialled = dialler.dial(address);
    ASSERT_FALSE(dialled.has_value());
    EXPECT_EQ(dialled.error().kind, base::ErrorKind::timeout) << dialled.error().message;
}

TEST(PeerManager, HostileBytesAfterConnectEndOnlyThatConnection) {
    Node listener;
    velk_testing::LogCapture log;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"garbage", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"a line without its newline", std::string("\x12/multistream/1.0.0", 19)},
        {"a Noise frame cut short", std::string("\x13/multistream/1.0.0\n\x07/noise\n\xff\xff\x01\x02", 32)},
        {"a forged first Noise message", std::string("\x13/multistream/1.0.0\n\x07/noise\n\x00\x03\x01\x02\x03", 33)},
    };
    net::io_context io;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        net::ip::tcp::socket peer(io);
        peer.connect(listener.manager->listen_address().endpoint());
        net::write(peer, net::buffer(cases[i].second));
        peer.shutdown(net::ip::tcp::socket::shutdown_send);
        ASSERT_TRUE(eventually([&] { return listener.events.count<ConnectionFailed>(); }, i + 1)) << cases[i].first;
    }
    EXPECT_EQ(log.count("the connection from /ip4/127.0.0.1/tcp/"), cases.size());
    Node dialler;
    EXPECT_TRUE(dialler.dial(listener.address()).has_value());
}

TEST(PeerManager, IdleConnectionsCloseAndClosePeerEndsEveryConnection) {
    auto quick_idle = [](ManagerOptions& options) { options.idle_timeout = std::chrono::milliseconds(100); };
    Node a(quick_idle), b;
    ASSERT_TRUE(a.dial(b.address()).has_value());
    const auto idle = a.events.wait_for<ConnectionClosed>();
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(idle->reason, "idle with no stream open");
    EXPECT_TRUE(b.events.wait_for<ConnectionClosed>().has_value());

    Node c, d;
    ASSERT_TRUE(c.dial(d.address()).has_value());
    ASSERT_TRUE(c.dial(d.address()).has_value());
    c.manager->close_peer(d.manager->local_peer());
    EXPECT_TRUE(eventually([&] { return c.events.count<ConnectionClosed>(); }, 2));
    EXPECT_TRUE(eventually([&] { return d.manager->counts().established_incoming; }, 0));
}

TEST(PeerManager, NodesInTwoProcessesConnect) {
    auto child = base::process::Child::spawn({.program = OVRO_PEER_NODE, .inherit_stderr = true});
    ASSERT_TRUE(child.has_value()) << child.error().message;
    std::string line;
    for (char c = 0; read(child->stdout_fd(), &c, 1) == 1 && c != '\n';) line.push_back(c);
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    auto address = Multiaddr::parse(line.substr(space + 1));
    ASSERT_TRUE(address.has_value()) << line;
    auto peer = PeerId::from_text(line.substr(0, space));
    ASSERT_TRUE(peer.has_value()) << line;
    address->peer = *peer;

    Node ours;
    auto connection = ours.dial(*address);
    ASSERT_TRUE(connection.has_value()) << connection.error().message;
    const auto sent = pattern(4 << 20, 17);
    auto echoed = ours.echo(*connection, sent);
    ASSERT_TRUE(echoed.has_value()) << echoed.error().message;
    EXPECT_EQ(*echoed, sent);
    child->close_stdin();
    EXPECT_TRUE(child->wait().has_value());
}

}  // namespace
}  // namespace ovro::network
