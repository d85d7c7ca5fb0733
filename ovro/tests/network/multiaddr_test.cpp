/*
 * Checks how a Multiaddr converts to and from its text and its packed bytes. Accepted input is
 * converted back and compared with what went in, so parser and writer must agree, and one address
 * is also pinned to fixed bytes. Peer ids come from freshly generated keys, so nothing depends on
 * a particular id.
 */
#include "ovro/network/multiaddr.hpp"

#include <gtest/gtest.h>

namespace ovro::network {
namespace {

TEST(PeerMultiaddr, ParsesAndWritesTheTcpForms) {
    const auto peer = PeerId::from_public_key(Keypair::generate().public_key()).to_text();
    for (const auto& text : std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001", "/ip4/0.0.0.0/tcp/0",
                                                     "/ip4/10.1.2.3/tcp/65535/p2p/" + peer}) {
        auto parsed = Multiaddr::parse(text);
        ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message;
        EXPECT_EQ(parsed->to_text(), text);
    }
    auto with_peer = Multiaddr::parse("/ip4/127.0.0.1/tcp/9/p2p/" + peer);
    ASSERT_TRUE(with_peer.has_value());
    ASSERT_TRUE(with_peer->peer.has_value());
    EXPECT_EQ(with_peer->peer->to_text(), peer);
    EXPECT_EQ(with_peer->endpoint().port(), 9);
}

TEST(PeerMultiaddr, RefusesEveryOtherForm) {
    const auto peer = PeerId::from_public_key(Keypair::generate().public_key()).to_text();
    // Leading zeros are refused because a parser that read /tcp/01 as port 1 would write back
    // /tcp/1, and the text would no longer round-trip. The /ipfs/ case carries a valid id, so its
    // protocol name is what gets it refused.
    const std::vector<std::string> cases = {
        "",
        "ip4/127.0.0.1/tcp/1",
        "/ip4/127.0.0.1/tcp/1/",
        "/ip4/127.0.0.1",
        "/ip4/127.0.0/tcp/1",
        "/ip4/127.0.0.256/tcp/1",
        "/ip4/127.000.0.1/tcp/1",
        "/ip4/127.0.0.1/tcp/65536",
        "/ip4/127.0.0.1/tcp/01",
        "/ip4/127.0.0.1/tcp/-1",
        "/ip4/127.0.0.1/tcp/",
        "/ip4/127.0.0.1/udp/1",
        "/ip6/::1/tcp/1",
        "/ip4/127.0.0.1/tcp/1/p2p/",
        "/ip4/127.0.0.1/tcp/1/p2p/not-an-id",
        "/ip4/127.0.0.1/tcp/1/ipfs/" + peer,
        "/ip4/127.0.0.1/tcp/1/p2p/" + peer + "/tcp/2",
    };
    for (const auto& text : cases) EXPECT_FALSE(Multiaddr::parse(text).has_value()) << text;
}

TEST(PeerMultiaddr, BinaryFormMatchesTheStandardBytesAndRoundTrips) {
    auto plain = Multiaddr::parse("/ip4/127.0.0.1/tcp/4001");
    ASSERT_TRUE(plain.has_value());
    const std::vector<std::uint8_t> standard = {0x04, 0x7f, 0x00, 0x00, 0x01, 0x06, 0x0f, 0xa1};
    EXPECT_EQ(plain->to_bytes(), standard);

    auto with_peer = *plain;
    with_peer.peer = PeerId::from_public_key(Keypair::generate().public_key());
    const auto bytes = with_peer.to_bytes();
    // 421 as a varint, then the 38-byte id's length.
    EXPECT_EQ(bytes[8], 0xa5);
    // 421 is 3 * 128 + 37: the low seven bits plus the continuation bit give 37 + 0x80 = 0xa5, and
    // 3 is left for this byte. IPv4 and TCP fill indexes 0 to 7.
    EXPECT_EQ(bytes[9], 0x03);
    EXPECT_EQ(bytes[10], 38);
    for (const auto& addr : {*plain, with_peer}) {
        auto back = Multiaddr::from_bytes(addr.to_bytes());
        ASSERT_TRUE(back.has_value()) << addr.to_text() << ": " << back.error().message;
        EXPECT_EQ(*back, addr);
    }
}

TEST(PeerMultiaddr, BinaryFormRefusesTruncatedAndForeignBytes) {
    auto full = *Multiaddr::parse("/ip4/10.0.0.1/tcp/80");
    full.peer = PeerId::from_public_key(Keypair::generate().public_key());
    const auto bytes = full.to_bytes();
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
    };
    // In the udp case 0x91 0x02 is the varint for 273, where TCP would have 0x06. Cutting one byte
    // off the full address leaves 37 bytes behind a peer length of 38.
    std::vector<Case> cases = {
        {"empty", {}},
        {"ip6", {0x29, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x06, 0, 1}},
        {"udp", {0x04, 127, 0, 0, 1, 0x91, 0x02, 0, 1}},
        {"short ip", {0x04, 127, 0}},
        {"short port", {0x04, 127, 0, 0, 1, 0x06, 1}},
        {"unending varint", {0x84, 0x80, 0x80}},
        {"peer length past the end", std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1)},
        {"trailing byte", bytes},
    };
    // back() is the last entry, so the trailing byte case has to stay at the end of the list.
    cases.back().bytes.push_back(0);
    for (const auto& c : cases) EXPECT_FALSE(Multiaddr::from_bytes(c.bytes).has_value()) << c.name;
}

}  // namespace
}  // namespace ovro::network
