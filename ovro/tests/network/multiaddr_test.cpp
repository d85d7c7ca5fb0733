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

}  // namespace
}  // namespace ovro::network
