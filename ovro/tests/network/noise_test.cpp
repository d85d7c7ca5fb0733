/*
 * Exercises the Noise handshake and the encrypted channel that comes out of it, over connected
 * socket pairs. Some tests run both sides for real, with the responder spawned first and advanced
 * by the same io_context that finishes the initiator. Others replace the responder's identity
 * payload, or write raw bytes where a handshake message or an encrypted frame is expected.
 * Failures have to come back as error results, on the side that reads the bad data.
 */
#include "ovro/network/noise.hpp"

#include <gtest/gtest.h>

#include "velk_testing/peer_network.hpp"

namespace ovro::network {
namespace {

using velk_testing::connected_pair;
using velk_testing::finish;
using velk_testing::pattern;
using Bytes = std::vector<std::uint8_t>;
using Channel = base::Result<std::unique_ptr<noise::SecureChannel>>;

// On success each side owns its socket through the channel, so the io_context handed to handshake
// must outlive this value.
struct Handshook {
    Channel initiator;
    Channel responder;
};

// Both sides of one handshake; `responder_payload` stands in for the
// responder's own when given.
Handshook handshake(net::io_context& io, const Keypair& initiator, const Keypair& responder,
                    std::optional<PeerId> expected, std::optional<Bytes> responder_payload = std::nullopt) {
    auto pair = connected_pair(io);
    const auto static_key = noise::StaticKey::generate();
    // The payload's signature covers this static key, and the same key goes to handshake_with
    // below. A payload signed for any other key must be refused by the initiator.
    auto payload = responder_payload ? *responder_payload : noise::signed_payload(responder, static_key.public_key());
    auto responding = net::co_spawn(
        io, noise::handshake_with(std::move(pair.listener), noise::Role::responder, static_key, payload, std::nullopt),
        net::use_future);
    // Running io for the initiator also advances the responder, which is why the responder is
    // spawned beforehand.
    auto first = finish(io, noise::handshake(std::move(pair.dialer), initiator, noise::Role::initiator, expected));
    // A failed initiator drops its socket, which ends the responder's wait.
    while (responding.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    return {std::move(first), responding.get()};
}

TEST(Noise, BothSidesLearnTheOthersPeerIdAndExchangeFramesBothWays) {
    const auto alice = Keypair::generate();
    const auto bob = Keypair::generate();
    net::io_context io;
    auto result = handshake(io, alice, bob, PeerId::from_public_key(bob.public_key()));
    ASSERT_TRUE(result.initiator.has_value()) << result.initiator.error().message;
    ASSERT_TRUE(result.responder.has_value()) << result.responder.error().message;
    EXPECT_EQ((*result.initiator)->remote(), PeerId::from_public_key(bob.public_key()));
    EXPECT_EQ((*result.responder)->remote(), PeerId::from_public_key(alice.public_key()));

    // Over several frames of the largest size.
    for (auto [from, to] : {std::pair{result.initiator->get(), result.responder->get()},
                            std::pair{result.responder->get(), result.initiator->get()}}) {
        // Three full frames and five bytes more, so the writer has to split the data and the
        // reader has to join at least four frames. The loop covers both directions because each
        // has its own cipher state.
        const auto sent = pattern(3 * noise::max_plaintext + 5, 9);
        auto reading = [](noise::SecureChannel& in, std::size_t size) -> net::awaitable<base::Result<Bytes>> {
            Bytes got(size);
            if (auto read = co_await read_exact(in, got); !read) co_return base::failed(read);
            co_return got;
        };
        // The reader starts before the write, since the sockets' buffers may not hold this much
        // data and a write with nobody reading could stall.
        auto got = net::co_spawn(io.get_executor(), reading(*to, sent.size()), net::use_future);
        ASSERT_TRUE(finish(io, from->write(sent)).has_value());
        while (got.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
        auto received = got.get();
        ASSERT_TRUE(received.has_value()) << received.error().message;
        EXPECT_EQ(*received, sent);
    }
}

TEST(Noise, APeerOtherThanTheDialledOneFailsTheHandshake) {
    const auto bob = Keypair::generate();
    const auto someone_else = PeerId::from_public_key(Keypair::generate().public_key());
    net::io_context io;
    auto result = handshake(io, Keypair::generate(), bob, someone_else);
    ASSERT_FALSE(result.initiator.has_value());
    // Checking the text separates this refusal from any other handshake failure.
    EXPECT_NE(result.initiator.error().message.find("not the dialled"), std::string::npos)
        << result.initiator.error().message;
    // The initiator learns the responder's identity from the second of three messages and gives up
    // there, so the responder never receives the third.
    EXPECT_FALSE(result.responder.has_value());
}

TEST(Noise, PayloadsThatDoNotProveTheStaticKeyAreRefused) {
    const auto bob = Keypair::generate();
    const auto mallory = Keypair::generate();
    // The handshake helper generates its own static key for each run, so a signature over this one
    // never matches the key in use.
    const auto other_static = noise::StaticKey::generate();
    const auto bob_key = encode_public_key(bob.public_key());
    // Bob's identity key with Mallory's signature, and Bob's signature of another static key.
    auto claim = [&](const std::array<std::uint8_t, 64>& signature) {
        // The payload is protobuf: a tag is the field number times 8 plus the wire type, so 0x0a
        // is field 1 and 0x12 is field 2, both length-delimited. One length byte is enough only
        // for sizes below 128; an Ed25519 signature is 64 bytes.
        Bytes out{0x0a, static_cast<std::uint8_t>(bob_key.size())};
        out.insert(out.end(), bob_key.begin(), bob_key.end());
        out.push_back(0x12);
        out.push_back(64);
        out.insert(out.end(), signature.begin(), signature.end());
        return out;
    };
    Bytes message(std::string_view("noise-libp2p-static-key:").begin(),
                  std::string_view("noise-libp2p-static-key:").end());
    message.insert(message.end(), other_static.public_key().begin(), other_static.public_key().end());
    // The truncated field announces 0x30 = 48 bytes and has one. In the last case the four key
    // bytes give key type 0 with empty data, where Ed25519 is type 1.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"signed by another key", claim(mallory.sign(message))},
        {"signing another static key", claim(bob.sign(message))},
        {"no identity key", Bytes{0x12, 0x00}},
        {"a truncated field", Bytes{0x0a, 0x30, 0x08}},
        {"an identity key that is not Ed25519", Bytes{0x0a, 0x04, 0x08, 0x00, 0x12, 0x00}},
    };
    for (const auto& [what, payload] : cases) {
        net::io_context io;
        // No peer is expected here, so the refusal cannot come from comparing ids and must come
        // from the payload.
        auto result = handshake(io, Keypair::generate(), bob, std::nullopt, payload);
        EXPECT_FALSE(result.initiator.has_value()) << what;
    }
}

TEST(Noise, PayloadFieldsWeDoNotUseAreSkipped) {
    const auto bob = Keypair::generate();
    // The payload has to sign the very key the responder uses, so this test calls handshake_with
    // itself instead of the helper, which makes a key of its own.
    const auto static_key = noise::StaticKey::generate();
    // Extensions (field 4) and an unknown varint field around the two we read.
    Bytes payload{0x22, 0x03, 0x0a, 0x01, 0x41, 0x28, 0x96, 0x01};
    // 0x22 0x03 opens field 4 with three bytes, and 0x28 is field 5 holding the varint 0x96 0x01 =
    // 22 + 128 = 150. The three bytes look like a field 1 themselves, so they must be skipped by
    // length; reading into them would yield a false identity key.
    const auto signed_part = noise::signed_payload(bob, static_key.public_key());
    payload.insert(payload.end(), signed_part.begin(), signed_part.end());

    net::io_context io;
    auto pair = connected_pair(io);
    auto responding = net::co_spawn(
        io, noise::handshake_with(std::move(pair.listener), noise::Role::responder, static_key, payload, std::nullopt),
        net::use_future);
    auto initiator = finish(io, noise::handshake(std::move(pair.dialer), Keypair::generate(), noise::Role::initiator,
                                                 PeerId::from_public_key(bob.public_key())));
    ASSERT_TRUE(initiator.has_value()) << initiator.error().message;
    while (responding.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    EXPECT_TRUE(responding.get().has_value());
}

TEST(Noise, TruncatedOrForgedHandshakeMessagesFailTheResponder) {
    // A handshake message follows a two-byte big-endian length. 0x00 0x20 announces 32 bytes, the
    // size of the key a first message carries, so the last case is 2 + 32 = 34 bytes long and
    // fails only when the initiator's next message does not come.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"half a length", Bytes{0x00}},
        {"a length and nothing", Bytes{0x00, 0x20}},
        {"a first message shorter than a key", Bytes{0x00, 0x05, 1, 2, 3, 4, 5}},
        {"a first message, then silence and close",
         [] {
             Bytes out{0x00, 0x20};
             out.resize(34, 0x09);
             return out;
         }()},
    };
    for (const auto& [what, bytes] : cases) {
        net::io_context io;
        auto pair = connected_pair(io);
        ASSERT_TRUE(finish(io, pair.dialer->write(bytes)).has_value());
        // The end of stream turns a wait for missing bytes into an error, and the responder can
        // still send its own message.
        pair.dialer->socket().shutdown(net::ip::tcp::socket::shutdown_send);
        auto result = finish(
            io, noise::handshake(std::move(pair.listener), Keypair::generate(), noise::Role::responder, std::nullopt));
        EXPECT_FALSE(result.has_value()) << what;
    }
}

TEST(Noise, TransportFramesThatFailAuthenticationEndTheChannel) {
    // The first frame has five bytes where the authentication tag alone takes 16. The last
    // announces 0x0100 = 256 bytes and delivers three.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"shorter than its tag", Bytes{0x00, 0x05, 1, 2, 3, 4, 5}},
        {"the largest frame, forged",
         [] {
             Bytes out{0xff, 0xff};
             out.resize(2 + noise::max_frame, 0x5a);
             return out;
         }()},
        {"a frame cut short", Bytes{0x01, 0x00, 1, 2, 3}},
    };
    for (const auto& [what, bytes] : cases) {
        // A channel keyed as after a handshake; the peer writes raw bytes under it.
        net::io_context io;
        auto pair = connected_pair(io);
        // Building the channel directly skips the handshake, so the first bytes it reads are
        // already taken as an encrypted frame.
        noise::SecureChannel channel(std::move(pair.listener), noise::CipherState(std::array<std::uint8_t, 32>{}),
                                     noise::CipherState(std::array<std::uint8_t, 32>{1}),
                                     PeerId::from_public_key(Keypair::generate().public_key()));
        ASSERT_TRUE(finish(io, pair.dialer->write(bytes)).has_value());
        pair.dialer->socket().shutdown(net::ip::tcp::socket::shutdown_send);
        Bytes into(16);
        // The read must report an error and not a short or empty success, which a caller could
        // mistake for data or a clean close.
        auto read = finish(io, channel.read_some(into));
        EXPECT_FALSE(read.has_value()) << what;
    }
}

}  // namespace
}  // namespace ovro::network
