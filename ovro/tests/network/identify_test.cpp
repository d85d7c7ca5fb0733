#include "ovro/network/identify.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "network_node.hpp"
#include "velk_testing/log_capture.hpp"

namespace ovro::network::identify {
namespace {

using ovro_testing::IdentifiedNode;
using ovro_testing::Node;
using Bytes = std::vector<std::uint8_t>;

Multiaddr address(std::string_view text) { return *Multiaddr::parse(text); }

// Makes a new key on each call, so the report never carries the key of a node in these tests. The
// tests about another peer's key rely on that.
Info sample() {
    Info info;
    info.public_key = encode_public_key(Keypair::generate().public_key());
    info.listen_addresses = {address("/ip4/127.0.0.1/tcp/4001"), address("/ip4/10.0.0.2/tcp/9")};
    info.protocols = {"/ipfs/id/1.0.0", "/ovro/test/echo/1.0.0"};
    info.observed = address("/ip4/192.168.1.5/tcp/50000");
    info.protocol_version = "/ovro/identify/1.0.0";
    info.agent_version = "ovro/1.0.0";
    return info;
}

// Writes one length-delimited protobuf field: the tag, the length, then the bytes. Field 2 with a
// value of 4 bytes starts with 0x12 (2 << 3 | 2) and 0x04.
void append_bytes_field(Bytes& out, std::uint64_t field, const Bytes& value) {
    append_uvarint(out, field << 3 | 2);
    append_uvarint(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

bool contains(const std::vector<std::string>& all, std::string_view one) {
    return std::find(all.begin(), all.end(), one) != all.end();
}

TEST(PeerIdentify, AMessageRoundTripsAndSkipsFieldsItDoesNotKnow) {
    const auto info = sample();
    auto bytes = encode(info);
    // A signed peer record, a varint, a fixed32 and a fixed64 of fields to come.
    append_bytes_field(bytes, 8, Bytes(40, 0xaa));
    // A varint field takes as many bytes as have the high bit set, plus one: 0x96 goes on, 0x01
    // ends it. The decoder must skip both, or it would read 0x01 as the next tag.
    bytes.insert(bytes.end(), {7 << 3 | 0, 0x96, 0x01});
    // Fixed fields carry no length, so the decoder must know from the wire type to skip 4 bytes
    // here and 8 in the next one.
    bytes.insert(bytes.end(), {9 << 3 | 5, 1, 2, 3, 4});
    bytes.insert(bytes.end(), {10 << 3 | 1, 1, 2, 3, 4, 5, 6, 7, 8});
    // An /ip6 listen address is left out; the /ip4 ones stay.
    Bytes ip6 = {0x29};
    // 17 is the leading code byte and sixteen zero bytes of address.
    ip6.resize(17, 0);
    ip6.insert(ip6.end(), {0x06, 0x0f, 0xa1});
    append_bytes_field(bytes, 2, ip6);

    auto back = decode(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->public_key, info.public_key);
    // Still the two addresses of sample(): the third listen field was well formed but /ip6, so it
    // was passed over without failing the message.
    EXPECT_EQ(back->listen_addresses, info.listen_addresses);
    EXPECT_EQ(back->protocols, info.protocols);
    EXPECT_EQ(back->observed, info.observed);
    EXPECT_EQ(back->protocol_version, info.protocol_version);
    EXPECT_EQ(back->agent_version, info.agent_version);
}

TEST(PeerIdentify, HostileMessagesAreRefused) {
    // Small limits so that the cases stay short. sample() itself is within the address and
    // protocol caps, with two of each.
    const Caps caps{.max_message = 512, .max_addresses = 4, .max_protocols = 4};
    const auto good = encode(sample());
    struct Case {
        std::string name;
        Bytes bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"over the cap", good});
    // One byte more than max_message allows.
    cases.back().bytes.resize(513);
    cases.push_back({"cut in a field", Bytes(good.begin(), good.end() - 3)});
    // The high bit promises another byte and the message ends there.
    cases.push_back({"cut in a tag", {0x80}});
    cases.push_back({"cut in a varint", {7 << 3, 0x80}});
    cases.push_back({"cut in a fixed32", {9 << 3 | 5, 1, 2}});
    // The length says 127 bytes and one follows. Reading on would leave the buffer.
    cases.push_back({"length past the end", {2 << 3 | 2, 0x7f, 4}});
    cases.push_back({"group wire type", {3 << 3 | 3}});
    Bytes bad_ip4;
    // The address code with three of its four bytes. A broken /ip4 address fails the whole
    // message, whereas a complete /ip6 one is merely left out.
    append_bytes_field(bad_ip4, 2, {0x04, 127, 0, 0});
    cases.push_back({"an /ip4 listen address cut short", bad_ip4});
    Bytes bad_observed;
    // Here the IP address is complete but nothing follows the code after it, so the port is
    // missing.
    append_bytes_field(bad_observed, 4, {0x04, 127, 0, 0, 1, 0x06});
    cases.push_back({"an /ip4 observed address cut short", bad_observed});
    Bytes many_addresses;
    // Five valid addresses against a cap of 4, so the number alone is what gets the message
    // refused.
    for (int i = 0; i < 5; ++i) append_bytes_field(many_addresses, 2, address("/ip4/1.2.3.4/tcp/5").to_bytes());
    cases.push_back({"too many addresses", many_addresses});
    Bytes many_protocols;
    for (int i = 0; i < 5; ++i) append_bytes_field(many_protocols, 3, Bytes{'/', 'p'});
    cases.push_back({"too many protocols", many_protocols});
    for (const auto& c : cases) EXPECT_FALSE(decode(c.bytes, caps).has_value()) << c.name;
}

TEST(PeerIdentify, TwoNodesIdentifyEachOtherAndAChangeOfAddressesIsPushed) {
    IdentifiedNode a, b;
    auto connection = a.node.dial(b.node.address());
    ASSERT_TRUE(connection.has_value()) << connection.error().message;

    // Both sides are checked, because the node that was dialed asks as well. Pointers are used so
    // that the pairs refer to the nodes themselves.
    for (const auto& [asker, told] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        const auto got = asker->wait_for<Received>();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->peer, told->node.manager->local_peer());
        EXPECT_FALSE(got->pushed);
        EXPECT_EQ(got->info.protocol_version, "/ovro/identify/1.0.0");
        EXPECT_EQ(got->info.listen_addresses, std::vector{told->node.manager->listen_address()});
        EXPECT_TRUE(contains(got->info.protocols, protocol_id));
        EXPECT_TRUE(contains(got->info.protocols, push_protocol_id));
        EXPECT_TRUE(contains(got->info.protocols, velk_testing::echo_protocol));
        ASSERT_TRUE(got->info.observed.has_value());
        // The port is left unchecked, since the dialing side's port is not known to the test.
        EXPECT_EQ(got->info.observed->ip.to_string(), "127.0.0.1");
        EXPECT_TRUE(told->wait_for<Sent>().has_value());
    }
    EXPECT_EQ(a.identify.addresses_of(b.node.manager->local_peer()), std::vector{b.node.manager->listen_address()});

    const std::vector<Multiaddr> moved = {address("/ip4/127.0.0.1/tcp/1"), address("/ip4/10.9.8.7/tcp/2")};
    b.identify.set_listen_addresses(moved);
    // The predicate passes over the report from the first exchange, which was asked for and not
    // pushed.
    const auto pushed = a.wait_for<Received>([](const Received& r) { return r.pushed; });
    ASSERT_TRUE(pushed.has_value());
    EXPECT_EQ(pushed->info.listen_addresses, moved);
    EXPECT_TRUE(b.wait_for<Pushed>().has_value());
    EXPECT_EQ(a.identify.addresses_of(b.node.manager->local_peer()), moved);

    // The same addresses again are no change, so nothing more is pushed.
    b.identify.set_listen_addresses(moved);
    // This real change acts as a marker. Once port 3 has arrived, a push for the repeated
    // addresses would have been sent before it and would show in the count, which must be 2: one
    // for moved and one for this.
    b.identify.set_listen_addresses({address("/ip4/127.0.0.1/tcp/3")});
    const auto third =
        a.wait_for<Received>([](const Received& r) { return r.pushed && r.info.listen_addresses.at(0).port == 3; });
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(b.identified.count<Pushed>(), 2u);
}

TEST(PeerIdentify, ThePeerIsAskedAgainEachInterval) {
    Options often;
    // Short enough for the test to see repeats: three reports are the first one and two more, all
    // over the same connection.
    often.interval = std::chrono::milliseconds(50);
    IdentifiedNode a(often);
    IdentifiedNode b;
    ASSERT_TRUE(a.node.dial(b.node.address()).has_value());
    EXPECT_TRUE(a.identified.wait_count<Received>(3));
    EXPECT_EQ(a.identified.count<Failed>(), 0u);
}

// A peer that answers identify with `info` whatever it is asked.
Node answering_with(Info info) {
    return Node([info](ManagerOptions& options) {
        // Takes the place of a real identify service on a plain node. The report is captured by
        // value, so the handler keeps its own copy after answering_with() returns.
        options.handlers[std::string(protocol_id)] = [info](std::shared_ptr<yamux::Stream> stream,
                                                            PeerId) -> net::awaitable<void> {
            const auto message = encode(info);
            Bytes framed;
            // The message goes out behind its length as a varint, which is how the reader knows
            // where it ends.
            append_uvarint(framed, message.size());
            framed.insert(framed.end(), message.begin(), message.end());
            // The write side is closed only after a complete write; if the write fails, the
            // handler just ends.
            if (co_await stream->write(framed)) (void)co_await stream->close_write();
        };
    });
}

TEST(PeerIdentify, AReportThatIsNotTheConnectionsPeerIsDroppedAndTheNodeGoesOn) {
    velk_testing::LogCapture log;
    IdentifiedNode ours;
    struct Case {
        std::string name;
        Info info;
        std::string_view why;
    };
    // Any sample() will do as another peer's report, as its key was made for no node here.
    auto other_key = sample();
    auto no_key = sample();
    no_key.public_key.clear();
    std::vector<Case> cases = {
        {"another peer's key", other_key, "not the connection's peer"},
        {"no key", no_key, "identify: "},
    };
    for (const auto& c : cases) {
        auto liar = answering_with(c.info);
        auto connection = ours.node.dial(liar.address());
        ASSERT_TRUE(connection.has_value()) << c.name;
        // ours gathers failures from both cases, so the wait has to name the peer of this one.
        const auto failed =
            ours.wait_for<Failed>([&](const Failed& f) { return f.peer == liar.manager->local_peer(); });
        ASSERT_TRUE(failed.has_value()) << c.name;
        EXPECT_NE(failed->error.message.find(c.why), std::string::npos) << c.name << ": " << failed->error.message;
        EXPECT_TRUE(log.has("dropped the identify report of " + liar.manager->local_peer().to_text())) << c.name;
        EXPECT_TRUE(ours.identify.addresses_of(liar.manager->local_peer()).empty()) << c.name;
        const auto sent = velk_testing::pattern(1000, 3);
        // The connection is still open and carries data: a bad report costs the peer its report,
        // not its connection.
        EXPECT_EQ(ours.node.echo(*connection, sent), sent) << c.name;
    }
}

TEST(PeerIdentify, APushMayLeaveItsKeyOutButAnotherPeersKeyIsDropped) {
    velk_testing::LogCapture log;
    IdentifiedNode ours;
    Node pusher;
    auto connection = pusher.dial(ours.node.address());
    ASSERT_TRUE(connection.has_value()) << connection.error().message;
    const auto push = [&](Info info) {
        // The connection and the report are parameters because those live in the coroutine's
        // frame. Captures would live in the temporary lambda object, which a suspended coroutine
        // does not keep alive.
        return pusher.manager->run([](std::shared_ptr<Connection> over, Info sent) -> net::awaitable<bool> {
            auto stream = co_await over->open_stream(std::string(push_protocol_id));
            if (!stream) co_return false;
            const auto message = encode(sent);
            Bytes framed;
            append_uvarint(framed, message.size());
            framed.insert(framed.end(), message.begin(), message.end());
            co_return co_await (*stream)->write(framed) && co_await (*stream)->close_write();
        }(*connection, std::move(info)));
    };
    // Generic, so that the same test of the sender works for Received and Failed.
    const auto from_pusher = [&](const auto& event) { return event.peer == pusher.manager->local_peer(); };

    auto keyless = sample();
    keyless.public_key.clear();
    keyless.listen_addresses = {address("/ip4/127.0.0.1/tcp/77")};
    // Without a key there is nothing to compare, and the report is credited to the peer that the
    // connection belongs to.
    ASSERT_TRUE(push(keyless));
    const auto taken = ours.wait_for<Received>([&](const Received& r) { return r.pushed && from_pusher(r); });
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(ours.identify.addresses_of(pusher.manager->local_peer()), keyless.listen_addresses);

    // This key is present and belongs to someone else, which is refused where a missing key was
    // accepted.
    ASSERT_TRUE(push(sample()));
    // The pusher serves no identify of its own, so asking it failed first.
    const auto dropped = ours.wait_for<Failed>(
        [&](const Failed& f) { return from_pusher(f) && f.error.message.starts_with("identify: "); });
    ASSERT_TRUE(dropped.has_value());
    EXPECT_NE(dropped->error.message.find("not the connection's peer"), std::string::npos) << dropped->error.message;
    EXPECT_TRUE(log.has("dropped the identify report of " + pusher.manager->local_peer().to_text()));
    // The refused push also carried addresses. They must not replace the ones from the accepted
    // push, so tcp/77 is still the answer.
    EXPECT_EQ(ours.identify.addresses_of(pusher.manager->local_peer()), keyless.listen_addresses);
}

}  // namespace
}  // namespace ovro::network::identify
