/*
 * Tests the Kademlia message codec, the routing table and the service that answers requests from
 * it. The first tests call the codec, table and answer function directly. The later ones send
 * length-prefixed messages over streams between two nodes, or let the external oracle query a node
 * of ours. A service answers from its own table, and only while server mode is on, so a test fills
 * the table and switches the mode before it asks.
 */
#include "ovro/network/kademlia.hpp"

#include <gtest/gtest.h>

#include "network_node.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/peer_oracle.hpp"

namespace ovro::network::kademlia {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each call makes a new key, so two peers differ even when their ports are the same.
Peer some_peer(std::uint16_t port = 4001) {
    auto address = *Multiaddr::parse("/ip4/10.0.0.1/tcp/" + std::to_string(port));
    return {PeerId::from_public_key(Keypair::generate().public_key()), {address}};
}

TEST(PeerKademlia, AMessageRoundTripsAndHostileOnesAreRefused) {
    const Message message{.kind = 4, .key = {1, 2, 3}, .closer = {some_peer(1), some_peer(2)}};
    auto back = decode(encode(message));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->kind, 4u);
    EXPECT_EQ(back->key, message.key);
    EXPECT_EQ(back->closer, message.closer);

    const auto good = encode(message);
    struct Case {
        std::string name;
        Bytes bytes;
    };
    // A protobuf tag is the field number shifted left by 3, plus the wire type. 1 << 3 | 3 opens a
    // group in field 1, which the decoder does not take. The last case is a field 8 of two bytes,
    // whose inner field 1 claims 9 bytes with none left.
    std::vector<Case> cases = {
        {"over the cap", Bytes(max_message + 1, 0)},
        {"cut short", Bytes(good.begin(), good.end() - 2)},
        {"a group", {1 << 3 | 3}},
        {"a closer peer cut short inside", {8 << 3 | 2, 2, 1 << 3 | 2, 9}},
    };
    for (const auto& c : cases) EXPECT_FALSE(decode(c.bytes).has_value()) << c.name;
}

TEST(PeerKademlia, TheTableKeepsBucketsAtKAndAnswersNearestFirst) {
    const auto local = PeerId::from_public_key(Keypair::generate().public_key());
    RoutingTable table(local);
    EXPECT_FALSE(table.add({local, {}}));

    // Half of all peers land in the farthest bucket: fill it past k.
    std::size_t added = 0;
    std::size_t refused = 0;
    // Stops at the first refusal. About half of the random peers fall in the farthest bucket, so
    // 200 tries are ample to overfill it. A refusal means some bucket already holds bucket_size
    // peers, hence the lower bound on added.
    for (int i = 0; i < 200 && refused == 0; ++i) (table.add(some_peer()) ? added : refused) += 1;
    EXPECT_EQ(refused, 1u);
    EXPECT_GE(added, bucket_size);

    // A peer's own id is nearest to itself; answers are capped at the count asked.
    RoutingTable small(local);
    std::vector<Peer> peers;
    for (int i = 0; i < 6; ++i) peers.push_back(some_peer());
    for (const auto& peer : peers) small.add(peer);
    for (const auto& peer : peers) {
        // The key is the peer's own id, at XOR distance zero, so that peer must come first. Asking
        // for 4 of the 6 entries also shows the cap at work.
        const auto nearest = small.closest(peer.id.to_bytes(), 4);
        ASSERT_EQ(nearest.size(), 4u);
        EXPECT_EQ(nearest[0].id, peer.id);
    }
    small.remove(peers[0].id);
    EXPECT_EQ(small.size(), 5u);
    // at(0) throws on an empty answer, so this also needs one of the other five peers to be
    // returned.
    EXPECT_NE(small.closest(peers[0].id.to_bytes(), 1).at(0).id, peers[0].id);
}

TEST(PeerKademlia, FindNodeLeavesOutTheAskerAndOtherKindsGetAnEmptyAnswer) {
    RoutingTable table(PeerId::from_public_key(Keypair::generate().public_key()));
    const auto asker = some_peer();
    table.add(asker);
    table.add(some_peer());
    // The table holds two peers and the asker is one of them, so exactly one is left to return.
    const auto found = answer(table, {.kind = 4, .key = {9}, .closer = {}}, asker.id);
    EXPECT_EQ(found.kind, 4u);
    ASSERT_EQ(found.closer.size(), 1u);
    EXPECT_NE(found.closer[0].id, asker.id);
    for (const auto kind : {Kind::ping, Kind::put_value, Kind::get_value, Kind::add_provider, Kind::get_providers}) {
        // The reply repeats the kind of the request, but no peers are handed out even though the
        // table has some.
        const auto reply =
            answer(table, {.kind = static_cast<std::uint64_t>(kind), .key = {9}, .closer = {}}, asker.id);
        EXPECT_EQ(reply.kind, static_cast<std::uint64_t>(kind));
        EXPECT_TRUE(reply.closer.empty());
    }
}

// One request on a new stream, and its answer.
net::awaitable<base::Result<Message>> ask(std::shared_ptr<Connection> over, Bytes framed) {
    auto stream = co_await over->open_stream(std::string(protocol_id));
    if (!stream) co_return base::failed(stream);
    if (auto written = co_await (*stream)->write(framed); !written) co_return base::failed(written);
    // The limit is applied to the length prefix before a buffer of that size is allocated.
    auto length = co_await read_uvarint(**stream, max_message);
    if (!length) co_return base::failed(length);
    Bytes reply(*length);
    if (auto read = co_await read_exact(**stream, reply); !read) co_return base::failed(read);
    co_return decode(reply);
}

Bytes framed(const Message& message) {
    const auto bytes = encode(message);
    Bytes out;
    // The body's size goes first as a varint, which is what ask() reads back from the reply. A
    // body of 300 bytes would get the prefix ac 02.
    append_uvarint(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

TEST(PeerKademlia, OnlyServerModeOffersTheProtocolAndBadRequestsAreDroppedWithALine) {
    velk_testing::LogCapture log;
    ovro_testing::Node server, client;
    Service kad(server.manager->local_peer());
    const auto listed = some_peer();
    auto connection = client.dial(server.address());
    ASSERT_TRUE(connection.has_value()) << connection.error().message;
    const Message find{.kind = 4, .key = {1}, .closer = {}};
    // Server mode has not been switched on yet, so the same request that succeeds further down
    // must fail here.
    EXPECT_FALSE(client.manager->run(ask(*connection, framed(find))).has_value());

    // The table and the mode are changed in a coroutine handed to the manager's run(), and the
    // next request goes out after it returns. What the coroutine needs comes in as parameters
    // rather than captures, so it does not depend on the lambda object.
    server.manager->run([](Service& service, Manager& manager, Peer peer) -> net::awaitable<void> {
        service.table().add(peer);
        service.set_server_mode(manager, true);
        co_return;
    }(kad, *server.manager, listed));
    auto found = client.manager->run(ask(*connection, framed(find)));
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(found->closer, std::vector{listed});

    struct Case {
        std::string name;
        Bytes bytes;
        std::string line;
    };
    Bytes over_cap;
    // Only the prefix is sent, with no body behind it, so the request has to be refused on its
    // length alone.
    append_uvarint(over_cap, max_message + 1);
    // Each case gives the bytes sent and a part of the log line expected for them. The last is a
    // body of one byte, the start of a group in field 1.
    const std::vector<Case> cases = {
        {"over the cap", over_cap, "length over the limit"},
        {"an unknown kind", framed({.kind = 77, .key = {1}, .closer = {}}), "unknown kind 77"},
        {"a group field", {1, 1 << 3 | 3}, "unknown wire type"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(client.manager->run(ask(*connection, c.bytes)).has_value()) << c.name;
        EXPECT_TRUE(log.has("dropped a Kademlia request of " + client.manager->local_peer().to_text() + ": "))
            << c.name;
        EXPECT_TRUE(log.has(c.line)) << c.name << ": " << log.text();
    }
    // The three dropped requests each cost only their own stream. The connection itself still
    // carries a good one.
    EXPECT_TRUE(client.manager->run(ask(*connection, framed(find))).has_value());

    server.manager->run([](Service& service, Manager& manager) -> net::awaitable<void> {
        service.set_server_mode(manager, false);
        co_return;
    }(kad, *server.manager));
    // Switching the mode off also takes effect on a connection that was already open.
    EXPECT_FALSE(client.manager->run(ask(*connection, framed(find))).has_value());
}

TEST(PeerInterop, TheOraclesClosestPeersQueryIsAnsweredFromOurServerModeTable) {
    auto oracle = velk_testing::PeerOracle::start(VELK_SOURCE_DIR, {}, {"--kad"});
    ASSERT_TRUE(oracle.has_value()) << oracle.error().message;
    ovro_testing::IdentifiedNode ours;
    Service kad(ours.node.manager->local_peer());
    // Ports 1 to 3 tell the peers apart. The loop below keeps the port and replaces the host with
    // loopback.
    std::vector<Peer> listed = {some_peer(1), some_peer(2), some_peer(3)};
    for (auto& peer : listed)
        peer.addresses = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(peer.addresses[0].port))};
    ours.node.manager->run([](Service& service, Manager& manager, std::vector<Peer> peers) -> net::awaitable<void> {
        for (auto& peer : peers) service.table().add(peer);
        service.set_server_mode(manager, true);
        co_return;
    }(kad, *ours.node.manager, listed));

    ASSERT_TRUE(ours.node.dial(*Multiaddr::parse(oracle->address())).has_value());
    const auto reply = oracle->ask({{"cmd", "closest"}, {"key", "0123456789abcdef"}});
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    std::vector<std::string> answered;
    for (const auto& response : reply.at("responses")) {
        // The query may collect answers from other peers too, and only those from our node say
        // anything about our table.
        if (response.at("from") != ours.node.manager->local_peer().to_text()) continue;
        for (const auto& peer : response.at("closer")) answered.push_back(peer.at("peer").get<std::string>());
    }
    std::vector<std::string> expected;
    for (const auto& peer : listed) expected.push_back(peer.id.to_text());
    // The order of an answer depends on the distance of random ids from the key, so both lists are
    // sorted before they are compared.
    std::ranges::sort(answered);
    std::ranges::sort(expected);
    EXPECT_EQ(answered, expected) << reply.dump();
}

}  // namespace
}  // namespace ovro::network::kademlia
