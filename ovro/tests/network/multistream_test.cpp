/*
 * Runs protocol negotiation between two connected streams on one io_context. Agreement tests drive
 * the real dialer and listener against each other through negotiate, while the others write
 * hand-built bytes and run the listener alone. Everything happens on the test's own thread, so a
 * coroutine advances only while that thread runs the io_context.
 */
#include "ovro/network/multistream.hpp"

#include <gtest/gtest.h>

#include "velk_testing/peer_network.hpp"

namespace ovro::network {
namespace {

using velk_testing::connected_pair;
using velk_testing::finish;
using Bytes = std::vector<std::uint8_t>;

// Frames text as one wire message: its length as a varint, then the text. The caller supplies the
// newline, which the length counts, so "/noise\n" becomes 0x07 and seven bytes. Leaving it out is
// how the tests build malformed lines.
Bytes message(std::string_view text) {
    Bytes out;
    append_uvarint(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct Agreement {
    base::Result<std::string> dialer;
    base::Result<std::string> listener;
};

Agreement negotiate(std::vector<std::string> proposals, std::vector<std::string> supported) {
    net::io_context io;
    auto pair = connected_pair(io);
    auto listening = net::co_spawn(io, multistream::accept(*pair.listener, supported), net::use_future);
    auto dialer = finish(io, multistream::select(*pair.dialer, proposals));
    // A listener that has refused every proposal goes on waiting for another. Closing the dialer
    // ends that wait; without it the loop below might never see the future ready.
    if (!dialer) pair.dialer->close();
    while (listening.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    // get() has to follow the loop: called earlier it would block the only thread that runs io.
    return {dialer, listening.get()};
}

TEST(Multistream, DialerAndListenerAgreeOnTheFirstSharedProtocol) {
    struct Case {
        std::string what;
        std::vector<std::string> proposals;
        std::vector<std::string> supported;
        std::string agreed;
    };
    // The dialer's order decides. In the second case /tls/1.0.0 is turned down and /noise agreed,
    // although the listener lists /yamux/1.0.0 first.
    const std::vector<Case> cases = {
        {"first choice", {"/noise"}, {"/noise"}, "/noise"},
        {"second after na", {"/tls/1.0.0", "/noise"}, {"/yamux/1.0.0", "/noise"}, "/noise"},
        {"third after two na", {"/a", "/b", "/c"}, {"/c"}, "/c"},
    };
    for (const auto& c : cases) {
        const auto agreement = negotiate(c.proposals, c.supported);
        ASSERT_TRUE(agreement.dialer.has_value()) << c.what << ": " << agreement.dialer.error().message;
        ASSERT_TRUE(agreement.listener.has_value()) << c.what;
        EXPECT_EQ(*agreement.dialer, c.agreed) << c.what;
        EXPECT_EQ(*agreement.listener, c.agreed) << c.what;
    }
}

TEST(Multistream, NothingSharedFailsTheDialer) {
    const auto agreement = negotiate({"/tls/1.0.0", "/plaintext/2.0.0"}, {"/noise"});
    ASSERT_FALSE(agreement.dialer.has_value());
    EXPECT_EQ(agreement.dialer.error().kind, base::ErrorKind::unavailable);
    EXPECT_FALSE(agreement.listener.has_value());
}

TEST(Multistream, BytesPipelinedAfterTheProposalReachTheNextLayer) {
    net::io_context io;
    auto pair = connected_pair(io);
    const auto pipelined = join({message("/multistream/1.0.0\n"), message("/noise\n"), Bytes{'D', 'A', 'T', 'A'}});
    ASSERT_TRUE(finish(io, pair.dialer->write(pipelined)).has_value());
    auto agreed = finish(io, multistream::accept(*pair.listener, {"/noise"}));
    ASSERT_TRUE(agreed.has_value()) << agreed.error().message;
    // Read from the same stream accept used, so accept must not swallow bytes beyond the agreed
    // proposal, even though all of them arrived in one write.
    Bytes rest(4);
    ASSERT_TRUE(finish(io, read_exact(*pair.listener, rest)).has_value());
    EXPECT_EQ(rest, (Bytes{'D', 'A', 'T', 'A'}));
}

TEST(Multistream, HostileLinesEndTheNegotiation) {
    // Cases about proposals start with a valid header, so that the listener gets past it. The
    // truncated line announces 0x13 = 19 bytes, the length of the real header with its newline,
    // and delivers three.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"a header without its newline", message("/multistream/1.0.0")},
        {"another header", message("/multistream/2.0.0\n")},
        {"a proposal without its newline", join({message("/multistream/1.0.0\n"), message("/noise")})},
        {"an empty message", join({message("/multistream/1.0.0\n"), message("")})},
        {"a line over the cap", join({message("/multistream/1.0.0\n"), message(std::string(2000, 'a') + "\n")})},
        {"a varint that never ends", Bytes(12, 0xff)},
        {"a truncated line", Bytes{0x13, '/', 'm', 'u'}},
        {"too many proposals",
         [] {
             Bytes all = message("/multistream/1.0.0\n");
             for (int i = 0; i < 40; ++i) all = join({all, message("/nope\n")});
             return all;
         }()},
    };
    for (const auto& [what, bytes] : cases) {
        net::io_context io;
        auto pair = connected_pair(io);
        ASSERT_TRUE(finish(io, pair.dialer->write(bytes)).has_value()) << what;
        // Closing only the sending side gives the listener an end of stream after the bytes, so a
        // read for more fails instead of hanging, while its replies can still be written.
        pair.dialer->socket().shutdown(net::ip::tcp::socket::shutdown_send);
        auto agreed = finish(io, multistream::accept(*pair.listener, {"/noise"}));
        EXPECT_FALSE(agreed.has_value()) << what;
    }
}

}  // namespace
}  // namespace ovro::network
