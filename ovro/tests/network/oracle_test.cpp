// Our node against an independent implementation of the same wire
// protocols, run as a peer on 127.0.0.1.

#include <sodium.h>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "network_node.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/peer_oracle.hpp"
#include "velk_testing/support.hpp"

namespace ovro::network {
namespace {

using ovro_testing::Node;
using velk_testing::PeerOracle;

// Declares two names in the caller's scope: started_<name> owns the result, and <name> is a
// reference into it, so the oracle lives until that scope ends. A failed ASSERT_TRUE returns from
// the enclosing function, which limits the macro to functions returning void. It expands to
// several statements, so it cannot be the body of an if without braces. The ## before __VA_ARGS__
// drops the comma when no extra argument is given.
#define START_ORACLE(name, ...)                                                \
    auto started_##name = PeerOracle::start(VELK_SOURCE_DIR, ##__VA_ARGS__);   \
    ASSERT_TRUE(started_##name.has_value()) << started_##name.error().message; \
    auto& name = *started_##name

TEST(PeerInterop, PeerIdTextsAgreeBothWaysForATableOfSeeds) {
    START_ORACLE(oracle);
    // The vector value-initializes its arrays, so bytes not set below are zero; seeds[3] differs
    // from all zeros in its last byte only.
    std::vector<std::array<std::uint8_t, 32>> seeds(5);
    seeds[1].fill(0xff);
    for (std::uint8_t i = 0; i < 32; ++i) seeds[2][i] = static_cast<std::uint8_t>(i + 1);
    seeds[3][31] = 1;
    // 64 hex digits give the 32 bytes of a seed. std::copy writes as many bytes as it is given, so
    // a longer text here would run past seeds[4].
    const auto arbitrary = base::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    std::copy(arbitrary->begin(), arbitrary->end(), seeds[4].begin());
    for (const auto& seed : seeds) {
        const auto hex = base::to_hex(seed);
        const auto theirs = oracle.ask({{"cmd", "peer-id"}, {"seed", hex}});
        // value("ok", false) counts a reply without an "ok" field as a failure, and the dump shows
        // what came back.
        ASSERT_TRUE(theirs.value("ok", false)) << theirs.dump();
        const auto text = theirs.at("peer").get<std::string>();
        const auto keypair = Keypair::from_seed(seed);
        EXPECT_EQ(peer_id_from_keypair(keypair), text) << hex;
        // The oracle's text is parsed by our code, compared by key and printed again, so parser
        // and printer are both held to the other implementation and not just to each other.
        auto parsed = PeerId::from_text(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(parsed->public_key(), keypair.public_key()) << hex;
        EXPECT_EQ(parsed->to_text(), text);
    }
}

TEST(PeerInterop, OurNodeDialsTheOracleAndEachKnowsTheOther) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x42);
    // The oracle gets a known seed, so its id can be worked out here from the same seed before any
    // connection exists.
    START_ORACLE(oracle, base::to_hex(seed));
    EXPECT_EQ(oracle.peer(), peer_id_from_keypair(Keypair::from_seed(seed)));
    Node ours;
    auto address = Multiaddr::parse(oracle.address());
    ASSERT_TRUE(address.has_value()) << oracle.address();
    auto connection = ours.dial(*address);
    ASSERT_TRUE(connection.has_value()) << connection.error().message;
    EXPECT_EQ((*connection)->peer().to_text(), oracle.peer());
    EXPECT_EQ(oracle.connected_peer(), ours.manager->local_peer().to_text());

    // The oracle's id held against another dialled id.
    address->peer = PeerId::from_public_key(Keypair::generate().public_key());
    // Only the expected id has changed: the address still reaches the running oracle, so this dial
    // has to fail on the identity and not for want of a listener.
    EXPECT_FALSE(ours.dial(*address).has_value());
}

TEST(PeerInterop, TheOracleDialsOurNodeAndEachKnowsTheOther) {
    START_ORACLE(oracle);
    Node ours;
    const auto reply = oracle.ask({{"cmd", "dial"}, {"addr", ours.address().to_text()}});
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    EXPECT_EQ(reply.at("peer").get<std::string>(), ours.manager->local_peer().to_text());
    // The reply above speaks for the oracle's end only. Our end reports through its own event, so
    // the test waits for that instead of looking at once.
    const auto seen = ours.events.wait_for<ConnectionEstablished>();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->peer.to_text(), oracle.peer());
    EXPECT_EQ(seen->direction, Direction::inbound);
}

TEST(PeerInterop, OneHundredMegabytesCrossSixtyFourStreamsIntactBothWays) {
    constexpr std::size_t streams = 64;
    // 100,000,000 / 64 is 1,562,500, and one more makes 1,562,501 bytes a stream, 100,000,064 in
    // all. The odd size is no multiple of a 16 KiB frame, so a stream cannot consist of full
    // frames alone.
    constexpr std::size_t each = 100'000'000 / streams + 1;
    START_ORACLE(oracle);
    Node ours;
    auto connection = ours.dial(*Multiaddr::parse(oracle.address()));
    ASSERT_TRUE(connection.has_value()) << connection.error().message;
    // The result is compared with the number of streams, so one damaged or unfinished echo fails
    // the test. Here our node opens the streams; in the request below the oracle dials us and
    // does.
    EXPECT_EQ(ours.manager->run(ovro_testing::parallel_echoes(*connection, streams, each)), streams);

    const auto reply =
        oracle.ask({{"cmd", "echo"}, {"addr", ours.address().to_text()}, {"streams", streams}, {"bytes", each}});
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    EXPECT_EQ(reply.at("intact").get<std::size_t>(), streams);
}

// Compares whole strings, so an address that merely starts with the wanted one does not count. An
// empty array gives false, and an element that is not a string makes get throw.
bool lists(const nlohmann::json& texts, std::string_view one) {
    for (const auto& text : texts)
        if (text.get<std::string>() == one) return true;
    return false;
}

TEST(PeerInterop, IdentifyRunsBothWaysAndANewListenAddressIsPushed) {
    START_ORACLE(oracle);
    ovro_testing::IdentifiedNode ours;
    const auto our_peer = ours.node.manager->local_peer().to_text();
    const auto our_address = ours.node.manager->listen_address().to_text();
    auto oracle_address = *Multiaddr::parse(oracle.address());
    auto connection = ours.node.dial(oracle_address);
    ASSERT_TRUE(connection.has_value()) << connection.error().message;

    const auto theirs = ours.wait_for<identify::Received>();
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(theirs->peer.to_text(), oracle.peer());
    const auto& protocols = theirs->info.protocols;
    // Looks for each wanted protocol on its own, so the oracle may offer more and in another
    // order.
    for (const auto want : {identify::protocol_id, identify::push_protocol_id, velk_testing::echo_protocol})
        EXPECT_NE(std::find(protocols.begin(), protocols.end(), want), protocols.end()) << want;
    // The dial above needed the peer id in the address, but the listen addresses identify carries
    // come without it. Clearing it makes the two comparable, and the vector comparison also
    // demands that exactly one address was sent.
    oracle_address.peer.reset();
    EXPECT_EQ(theirs->info.listen_addresses, std::vector{oracle_address});
    EXPECT_FALSE(theirs->info.agent_version.empty());

    // Waits for an identified event about us that lists the given address. The defaults in value()
    // let events lacking those fields pass by, and addrs is read only after the first two tests
    // hold. Naming the address is what tells the push from the first exchange: an earlier event
    // without /tcp/1 cannot satisfy the second call.
    const auto identified_us = [&](std::string_view address) {
        return oracle.wait_for_event([&](const nlohmann::json& event) {
            return event.value("event", "") == "identified" && event.value("peer", "") == our_peer &&
                   lists(event.at("addrs"), address);
        });
    };
    const auto told = identified_us(our_address);
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(told->at("protocolVersion"), "/ovro/identify/1.0.0");
    for (const auto want : {identify::protocol_id, identify::push_protocol_id, velk_testing::echo_protocol})
        EXPECT_TRUE(lists(told->at("protocols"), want)) << want;
    EXPECT_EQ(told->at("agentVersion"), identify::agent_version);

    // The old address is given again next to the new one, and the check below expects both in the
    // push. The /tcp/1 address is only announced; this test never dials it.
    ours.identify.set_listen_addresses(
        {ours.node.manager->listen_address(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/1")});
    const auto pushed = identified_us("/ip4/127.0.0.1/tcp/1");
    ASSERT_TRUE(pushed.has_value());
    EXPECT_TRUE(lists(pushed->at("addrs"), our_address));
    EXPECT_TRUE(ours.wait_for<identify::Pushed>().has_value());
}

// The same exchange with the dialling side swapped: identify has to run in both directions
// whichever side opened the connection.
TEST(PeerInterop, TheOracleDiallingUsIsIdentifiedBothWays) {
    START_ORACLE(oracle);
    ovro_testing::IdentifiedNode ours;
    const auto reply = oracle.ask({{"cmd", "dial"}, {"addr", ours.node.address().to_text()}});
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    const auto theirs = ours.wait_for<identify::Received>();
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(theirs->peer.to_text(), oracle.peer());
    const auto told = oracle.wait_for_event([&](const nlohmann::json& event) {
        return event.value("event", "") == "identified" &&
               event.value("peer", "") == ours.node.manager->local_peer().to_text();
    });
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(told->at("protocolVersion"), "/ovro/identify/1.0.0");
    EXPECT_TRUE(lists(told->at("addrs"), ours.node.manager->listen_address().to_text()));
}

namespace request_response {

using namespace client;
using ovro_testing::WholeNode;

std::string sha256_hex(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    // libsodium writes exactly 32 bytes, the size of digest. The cast only changes the character
    // type, through which any object may be read.
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return base::to_hex(digest);
}

TEST(PeerInterop, TheOracleAsksOurNodeAndGetsEveryAnswerAndAFile) {
    START_ORACLE(oracle);
    WholeNode ours;
    // Trust has to be in place before the first request; the stranger at the end of this test
    // shows what happens without it.
    ours.handle->trust_peer_str(oracle.peer());
    const auto content = velk_testing::pattern(5000, 1);
    const std::string file(content.begin(), content.end());
    velk_testing::ok(base::write_file_atomic(ours.shared() / "clip.bin", file));
    struct Case {
        int tag;
        std::string text;
        std::string answer;
    };
    // Tags 0, 1 and 3 are answered with text. Tag 2 asks for a file and is checked separately,
    // because its reply has a name, chunks and a digest instead.
    const std::vector<Case> cases{{0, "Hello from client", "News about Hello from client..."},
                                  {1, "Oslo", "Info about Oslo..."},
                                  {3, "978", "Content of book 978..."}};
    for (const auto& c : cases) {
        const auto reply =
            oracle.ask({{"cmd", "request"}, {"addr", ours.address.to_text()}, {"tag", c.tag}, {"text", c.text}});
        ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
        EXPECT_EQ(reply.at("tag"), c.tag);
        EXPECT_EQ(reply.at("text"), c.answer);
    }
    const auto got =
        oracle.ask({{"cmd", "request"}, {"addr", ours.address.to_text()}, {"tag", 2}, {"text", "clip.bin"}});
    ASSERT_TRUE(got.value("ok", false)) << got.dump();
    EXPECT_EQ(got.at("name"), "clip.bin");
    // Each pair is a chunk's length and its last flag: 5000 bytes go out as 4096 with flag 0, then
    // the remaining 904 with flag 1.
    EXPECT_EQ(got.at("chunks"), nlohmann::json::parse("[[4096, 0], [904, 1]]"));
    EXPECT_EQ(got.at("sha256"), sha256_hex(file));

    // Another oracle, never trusted, is refused before any protocol runs.
    START_ORACLE(stranger);
    const auto refused =
        stranger.ask({{"cmd", "request"}, {"addr", ours.address.to_text()}, {"tag", 0}, {"text", "x"}});
    // The default is true here, so only an explicit "ok": false passes; a reply without the field
    // would fail the check.
    EXPECT_FALSE(refused.value("ok", true)) << refused.dump();
}

TEST(PeerInterop, AnUntrustedOracleThatKeepsRedialingCostsAFewHandshakesAndLogLines) {
    START_ORACLE(oracle);
    // Capture starts before the node exists, so lines from the first refusal on are counted.
    const velk_testing::LogCapture log;
    WholeNode ours;
    constexpr int redials = 40;
    for (int i = 0; i < redials; ++i) (void)oracle.ask({{"cmd", "dial"}, {"addr", ours.address.to_text()}});
    // The hold starts at a second and doubles: the redials fit in a few holds.
    const auto refused = log.count("TrustGate: rejecting inbound from untrusted peer " + oracle.peer());
    // At least one line proves the gate met this peer, so the upper bound cannot be met by
    // silence. With holds of 1, 2, 4, 8 and 16 seconds, refusals could fall at 0, 1, 3, 7, 15 and
    // 31 seconds, so six lines leave room for a slow run.
    EXPECT_GE(refused, 1u);
    EXPECT_LE(refused, 6u);
    EXPECT_LE(log.count("refused the connection from"), 1u);
    EXPECT_TRUE(ours.connected().empty());
}

TEST(PeerInterop, OurNodeAsksTheOracleForNewsAndAFile) {
    START_ORACLE(oracle);
    WholeNode ours;
    ours.handle->trust_peer_str(oracle.peer());
    const velk_testing::TempFiles shared;
    // A chunk carries at most 4096 bytes, so 300,000 bytes need at least 74 of them (73 x 4096 is
    // 299,008), and the download has to be put together from many reads.
    const auto content = velk_testing::pattern(300'000, 9);
    shared.write("clip.bin", std::string(content.begin(), content.end()));
    ASSERT_TRUE(oracle.ask({{"cmd", "share"}, {"dir", shared.temp.path().string()}}).value("ok", false));

    ASSERT_TRUE(ours.handle->send(DialAddr{oracle.address()}));
    // The dial is only a command handed to the node. Waiting for the event makes sure there is a
    // connection before the first request goes out.
    ASSERT_TRUE(ours.next<PeerConnected>().has_value());
    EXPECT_EQ(ours.news(), "News about Hello from client...");
    // The oracle's own record of the request, tied to our id, shows that the answer came over the
    // wire from it.
    const auto served = oracle.wait_for_event([&](const nlohmann::json& event) {
        return event.value("event", "") == "served" && event.value("peer", "") == ours.id;
    });
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->at("text"), "Hello from client");

    // The lambda receives the reply handle and moves it into the command, so the answer finds its
    // way back to this call.
    const auto file = ours.ask([&](Reply reply) { return AskFile{oracle.peer(), "clip.bin", std::move(reply)}; });
    ASSERT_TRUE(file.has_value()) << file.error().message;
    const auto& received = std::get<req_res::ResponseFile>(*file);
    EXPECT_EQ(received.path, ours.downloads() / "downloaded_clip.bin");
    // 1 << 20 is the most read_file may return here, well above the 300,000 bytes expected.
    EXPECT_EQ(velk_testing::ok(base::read_file(received.path, 1 << 20)), std::string(content.begin(), content.end()));
}

}  // namespace request_response

}  // namespace
}  // namespace ovro::network
