/*
 * Runs real nodes over loopback TCP to test how the manager dials, accepts, limits, refuses and
 * closes connections. A test acts on one side, through a node's dial or a raw socket, and then
 * reads the other side's events and counters. Those change on the manager's own thread, so tests
 * wait for them instead of reading them straight after an action. Where holds or log intervals
 * matter, a clock moved by hand replaces the steady clock, while setup deadlines still run in real
 * time.
 */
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
    // Polls for up to 6000 * 10 ms, one minute. The test is for equality, so a counter that jumps
    // past the wanted value counts as a failure.
    for (int i = 0; i < 6000 && read() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return read() == want;
}

bool failed_with(const ConnectionFailed& failure, std::string_view text) {
    return failure.error.message.find(text) != std::string::npos;
}

// A raw TCP connection from one of loopback's other addresses, standing for another host.
net::ip::tcp::socket connect_from(net::io_context& io, std::string_view host, const net::ip::tcp::endpoint& to) {
    net::ip::tcp::socket socket(io);
    socket.open(net::ip::tcp::v4());
    // Port 0 lets the system choose the port. The bind must come before the connect, since it
    // fixes the source address by which the listener tells hosts apart.
    socket.bind({net::ip::make_address_v4(std::string(host)), 0});
    socket.connect(to);
    return socket;
}

// Whether the listener has closed the socket: it reads the end, not a byte.
bool closed_by_listener(net::ip::tcp::socket& socket) {
    std::array<std::uint8_t, 1> byte{};
    boost::system::error_code ec;
    // Blocks until a byte arrives or the connection ends. A byte leaves ec clear and the result
    // false. There is no time limit here, so call it only where the listener is due to close the
    // socket.
    net::read(socket, net::buffer(byte), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
}

// A clock the test moves by hand.
struct HandClock {
    std::shared_ptr<std::atomic<std::chrono::steady_clock::duration>> ahead =
        std::make_shared<std::atomic<std::chrono::steady_clock::duration>>();
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    Clock clock() const {
        // Captures the shared pointer by value, so the returned clock sees later calls of
        // advance() and can outlive this object.
        return [ahead = ahead, start = start] { return start + ahead->load(); };
    }
    void advance(std::chrono::steady_clock::duration by) { *ahead = ahead->load() + by; }
};

TEST(PeerManager, TwoNodesConnectKnowEachOtherAndCarryAStream) {
    Node a, b;
    auto connection = a.dial(b.address());
    ASSERT_TRUE(connection.has_value()) << connection.error().message;
    EXPECT_EQ((*connection)->peer(), b.manager->local_peer());
    EXPECT_EQ((*connection)->direction(), Direction::outbound);
    // The dial's success is known on a's side only. The listener reports its own end separately,
    // so its event has to be waited for.
    const auto seen = b.events.wait_for<ConnectionEstablished>();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->peer, a.manager->local_peer());
    EXPECT_EQ(seen->direction, Direction::inbound);

    // One mebibyte, 1 << 20 bytes, sent through a stream and compared byte for byte.
    const auto sent = pattern(1 << 20, 11);
    auto echoed = a.echo(*connection, sent);
    ASSERT_TRUE(echoed.has_value()) << echoed.error().message;
    EXPECT_EQ(*echoed, sent);
}

TEST(PeerManager, ADialledIdThatIsNotThePeersFailsAndTheNodeGoesOn) {
    Node a, b;
    velk_testing::LogCapture log;
    auto wrong = b.address();
    // The host and port still lead to b, and only the expected id is changed. The TCP connection
    // therefore succeeds and the failure comes from comparing identities.
    wrong.peer = PeerId::from_public_key(Keypair::generate().public_key());
    auto refused = a.dial(wrong);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("not the dialled"), std::string::npos) << refused.error().message;
    EXPECT_TRUE(log.has("dialling " + wrong.to_text() + " failed"));
    // The failed dial is reported on the listening side as well, though b did nothing but accept.
    EXPECT_TRUE(b.events.wait_for<ConnectionFailed>().has_value());

    auto right = a.dial(b.address());
    ASSERT_TRUE(right.has_value()) << right.error().message;
    // The later dial, with the right id, is the only one counted: the mismatched connection has
    // left nothing in the counter.
    EXPECT_TRUE(eventually([&] { return b.manager->counts().established_incoming; }, 1));
}

TEST(PeerManager, GateRefusalsCloseTheConnectionAndCountInNoLimit) {
    std::atomic<int> asked{0};
    Node b([&](ManagerOptions& options) {
        // With room for one inbound connection, a single refused peer that was still counted would
        // keep the last dial out.
        options.limits.max_established_incoming = 1;
        options.gate = [&](const PeerId&, const Multiaddr&, Direction) -> base::Result<void> {
            // The first three questions are refused and the fourth, from node a, passes. The
            // counter is atomic because the gate is called from the listener's side while the
            // test's thread runs on.
            if (++asked <= 3) return base::fail(base::ErrorKind::invalid_input, "peer not trusted");
            return {};
        };
    });
    // Three peers, so that no one of them is taken for a redialler.
    Node refused[3];
    for (auto& one : refused) (void)one.dial(b.address());
    Node a;
    // All three refusals must be in before a dials, as the gate goes by the order in which it is
    // asked.
    ASSERT_TRUE(eventually([&] { return b.events.count<ConnectionFailed>(); }, 3));
    EXPECT_EQ(b.manager->counts().established_incoming, 0u);
    ASSERT_TRUE(a.dial(b.address()).has_value());
    EXPECT_TRUE(eventually([&] { return b.manager->counts().established_incoming; }, 1));
    EXPECT_TRUE(b.events.wait_for<ConnectionFailed>([](auto& f) { return failed_with(f, "peer not trusted"); }));
}

TEST(PeerManager, TheSixthPendingTwentyFirstInboundAndFiftyFirstConnectionAreRefused) {
    Node listener;
    const auto endpoint = listener.manager->listen_address().endpoint();

    // Five connections from five hosts that never begin their setup hold every pending place.
    net::io_context io;
    std::vector<net::ip::tcp::socket> silent;
    for (int i = 0; i < 5; ++i) silent.push_back(connect_from(io, "127.0.0." + std::to_string(i + 2), endpoint));
    ASSERT_TRUE(eventually([&] { return listener.manager->counts().pending_incoming; }, 5));
    auto sixth = connect_from(io, "127.0.0.7", endpoint);
    EXPECT_TRUE(closed_by_listener(sixth));
    EXPECT_TRUE(listener.events.wait_for<ConnectionFailed>(
        [](auto& f) { return failed_with(f, "5 incoming connections are already being set up"); }));
    // Destroying the sockets closes them, which frees the pending places. The next part waits for
    // zero so that its dials are not refused for lack of one.
    silent.clear();
    ASSERT_TRUE(eventually([&] { return listener.manager->counts().pending_incoming; }, 0));

    // Connections per peer are not limited: one dialler fills the inbound places.
    Node dialler;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(dialler.dial(listener.address()).has_value()) << i;
    ASSERT_TRUE(eventually([&] { return listener.manager->counts().established_incoming; }, 20));
    (void)dialler.dial(listener.address());
    // The refusal is read from the listener's events, as the result of the dial is not what is
    // under test.
    EXPECT_TRUE(listener.events.wait_for<ConnectionFailed>(
        [](auto& f) { return failed_with(f, "20 incoming connections are already established"); }));
    EXPECT_EQ(listener.manager->counts().established_incoming, 20u);

    // Thirty outbound make fifty in all; the next is refused whatever its direction.
    Node first, second;
    // Twenty go to the first node and ten to the second, because a node takes at most 20 inbound
    // connections. With the listener's 20 inbound that makes 50.
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(listener.dial(i < 20 ? first.address() : second.address()).has_value()) << i;
    EXPECT_EQ(listener.manager->counts().established_outgoing, 30u);
    // The second node has only ten inbound connections and would still have room, so this refusal
    // comes from the dialling side's own total.
    auto fifty_first = listener.dial(second.address());
    ASSERT_FALSE(fifty_first.has_value());
    EXPECT_NE(fifty_first.error().message.find("50 connections are already established"), std::string::npos);
    EXPECT_EQ(listener.manager->counts().established_outgoing, 30u);
}

TEST(PeerManager, OneHostHoldsOnlyItsShareOfTheSetupsAndItsRefusalsAreLoggedOnceAMinute) {
    HandClock time;
    Node listener([&](ManagerOptions& options) {
        options.now = time.clock();
        // Long enough to look at the held places in each round, short enough for three rounds to
        // run out in real time.
        options.setup_timeout = std::chrono::milliseconds(2'000);
    });
    const auto endpoint = listener.manager->listen_address().endpoint();
    velk_testing::LogCapture log;
    net::io_context io;
    const std::string refused_line = "refused the connection from /ip4/127.0.0.2/tcp/";

    // A squatter renewing five idle connections from one host, round after round.
    for (int round = 0; round < 3; ++round) {
        std::vector<net::ip::tcp::socket> squatting;
        // One host may hold two setups at once, so two of the five stay pending and three are
        // refused.
        for (int i = 0; i < 5; ++i) squatting.push_back(connect_from(io, "127.0.0.2", endpoint));
        // Three refused, and each earlier round's two cut off at the deadline.
        const auto failed = static_cast<std::size_t>(5 * round + 3);
        // The expected totals are 3, 8 and 13. Each finished round adds five failures, three
        // refusals and two deadlines, and the current round adds three more.
        ASSERT_TRUE(velk_testing::eventually([&] { return listener.events.count<ConnectionFailed>() >= failed; }));
        EXPECT_TRUE(listener.events.wait_for<ConnectionFailed>(
            [](auto& f) { return failed_with(f, "2 connections from 127.0.0.2 are already being set up"); }));
        EXPECT_EQ(listener.manager->counts().pending_incoming, 2u) << round;

        // Another host's peer still gets in while the squatter holds its share.
        Node paired;
        ASSERT_TRUE(paired.dial(listener.address()).has_value()) << round;

        // The setup deadline closes what the squatter holds.
        for (auto& socket : squatting) EXPECT_TRUE(closed_by_listener(socket)) << round;
        ASSERT_TRUE(eventually([&] { return listener.manager->counts().pending_incoming; }, 0)) << round;
    }
    // The rounds take several real seconds, but the hand clock has not moved. To the log they all
    // fall within the same minute.
    EXPECT_EQ(log.count(refused_line), 1u) << "nine refusals, one line";

    // A minute on, the next refusal is logged with the count of those unlogged.
    time.advance(std::chrono::seconds(61));
    std::vector<net::ip::tcp::socket> again;
    // The first two take the host's places again and the third is refused. That refusal is the one
    // that prints the second line.
    for (int i = 0; i < 3; ++i) again.push_back(connect_from(io, "127.0.0.2", endpoint));
    EXPECT_TRUE(closed_by_listener(again.back()));
    ASSERT_TRUE(eventually([&] { return log.count(refused_line); }, 2));
    // Of the nine earlier refusals one was printed, which leaves eight to report.
    EXPECT_TRUE(log.has("(8 more refused from 127.0.0.2 since)"));
}

TEST(PeerManager, APeerTheGateKeepsRefusingIsHeldOffItsAddressForLongerEachTime) {
    HandClock time;
    std::atomic<int> asked{0};
    Node listener([&](ManagerOptions& options) {
        options.now = time.clock();
        options.gate = [&](const PeerId& peer, const Multiaddr&, Direction) -> base::Result<void> {
            ++asked;
            return base::fail(base::ErrorKind::invalid_input, "peer " + peer.to_text() + " not trusted");
        };
    });
    velk_testing::LogCapture log;
    Node redialler;
    // Each dial waits for the listener's verdict on it, the gate's or the hold's.
    const auto redial_from = [&](Node& node, int times) {
        for (int i = 0; i < times; ++i) {
            // The count is taken before the dial and must rise before the next one starts. Dials
            // are thus judged one by one, and the asked counter is settled when a step checks it.
            const auto before = listener.events.count<ConnectionFailed>();
            (void)node.dial(listener.address());
            ASSERT_TRUE(velk_testing::eventually([&] { return listener.events.count<ConnectionFailed>() > before; }));
        }
    };
    const auto redial = [&](int times) { redial_from(redialler, times); };
    // The first refusal holds nothing off; the second holds the address off.
    struct Step {
        std::chrono::milliseconds wait;
        int asked;  // by the end of the step
    };
    // Each wait is added to the clock before the step's 20 dials, so the steps run at 0, 0.9, 1.1,
    // 2.6 and 3.2 s. The hold set at 1.1 s lasts until 3.1 s, which puts 2.6 s inside it and 3.2 s
    // past it.
    const Step steps[] = {
        {std::chrono::milliseconds(0), 2},      // refused twice, then held off for 1 s
        {std::chrono::milliseconds(900), 2},    // still held off
        {std::chrono::milliseconds(200), 3},    // past 1 s: one handshake, then held off for 2 s
        {std::chrono::milliseconds(1'500), 3},  // inside the doubled hold
        {std::chrono::milliseconds(600), 4},    // past it
    };
    for (const auto& step : steps) {
        time.advance(step.wait);
        redial(20);
        // Twenty dials at 1.1 s raise the count by just one, from 2 to 3: the first reaches the
        // gate and the rest meet the new hold.
        EXPECT_EQ(asked, step.asked) << step.wait.count();
    }
    EXPECT_TRUE(listener.events.wait_for<ConnectionFailed>(
        [](auto& f) { return failed_with(f, "held off for 2000 ms after refusing peer"); }));
    // The five steps make 100 dials. Four reached the gate and got a line each, and the other 96
    // were held off within the same minute and share one line.
    EXPECT_EQ(log.count("ended: peer "), 4u) << "one line per handshake";
    EXPECT_EQ(log.count("refused the connection from"), 1u);

    // Past the hold, another peer refused from the address starts it over.
    time.advance(std::chrono::seconds(5));
    Node other;
    redial_from(other, 1);
    // The refusal of the other peer counts as a first one and holds nothing off, so this dial
    // still reaches the gate. The two dials raise the count from 4 to 6.
    redial(1);
    EXPECT_EQ(asked, 6);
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
    // The explicit lengths take in the bytes after the text, and in the last case also a zero byte
    // that would otherwise end the string. There, 20 bytes of version line, 8 of protocol line and
    // 5 of frame make 33. The frame cut short claims ff ff, 65535 bytes, and brings two.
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
        // Ends the sending side, so the listener reads an end of input instead of waiting for more
        // bytes until its setup deadline.
        peer.shutdown(net::ip::tcp::socket::shutdown_send);
        // Failures add up over the loop, so case i is done when the count is i + 1.
        ASSERT_TRUE(eventually([&] { return listener.events.count<ConnectionFailed>(); }, i + 1)) << cases[i].first;
    }
    EXPECT_EQ(log.count("the connection from /ip4/127.0.0.1/tcp/"), cases.size());
    Node dialler;
    EXPECT_TRUE(dialler.dial(listener.address()).has_value());
}

TEST(PeerManager, IdleConnectionsCloseAndClosePeerEndsEveryConnection) {
    // Only a gets the short limit. Its event carries the idle reason, and b is merely expected to
    // see the connection close.
    auto quick_idle = [](ManagerOptions& options) { options.idle_timeout = std::chrono::milliseconds(100); };
    Node a(quick_idle), b;
    ASSERT_TRUE(a.dial(b.address()).has_value());
    const auto idle = a.events.wait_for<ConnectionClosed>();
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(idle->reason, "idle with no stream open");
    EXPECT_TRUE(b.events.wait_for<ConnectionClosed>().has_value());

    Node c, d;
    ASSERT_TRUE(c.dial(d.address()).has_value());
    // A second dial to the same peer opens a second connection, so one close_peer() call must
    // produce two closing events.
    ASSERT_TRUE(c.dial(d.address()).has_value());
    c.manager->close_peer(d.manager->local_peer());
    EXPECT_TRUE(eventually([&] { return c.events.count<ConnectionClosed>(); }, 2));
    EXPECT_TRUE(eventually([&] { return d.manager->counts().established_incoming; }, 0));
}

TEST(PeerManager, NodesInTwoProcessesConnect) {
    auto child = base::process::Child::spawn({.program = OVRO_PEER_NODE, .inherit_stderr = true});
    ASSERT_TRUE(child.has_value()) << child.error().message;
    std::string line;
    // Read byte by byte, so nothing after the newline is consumed. An early end of output also
    // stops the loop, and the line then fails the checks below.
    for (char c = 0; read(child->stdout_fd(), &c, 1) == 1 && c != '\n';) line.push_back(c);
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    auto address = Multiaddr::parse(line.substr(space + 1));
    ASSERT_TRUE(address.has_value()) << line;
    // The child prints its peer id, a space and its address. The id is set on the address so that
    // the dial also checks who answers.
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
    // Stdin is closed before the wait, as the child is expected to run until then.
    child->close_stdin();
    EXPECT_TRUE(child->wait().has_value());
}

}  // namespace
}  // namespace ovro::network
