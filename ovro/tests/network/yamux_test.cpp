/*
 * Tests the stream multiplexer from two sides. SessionPair joins two real sessions, the server
 * echoing what it gets, for limits, resets, half-closing and go-away. Other tests put a bare
 * socket opposite one session and speak the protocol by hand, with frame() building headers and
 * read_header() taking them apart, to check window use and the handling of bad or late frames. The
 * coroutines advance only while a test drives the io_context, through finish, run_one or poll. A
 * test that makes its own session therefore ends it with close and a poll, as SessionPair's
 * destructor does, unless the session has already ended.
 */
#include "ovro/network/yamux.hpp"

#include <gtest/gtest.h>

#include "velk_testing/peer_network.hpp"

namespace ovro::network {
namespace {

using velk_testing::connected_pair;
using velk_testing::echo_through;
using velk_testing::finish;
using velk_testing::pattern;
using Bytes = std::vector<std::uint8_t>;

// The flags are single bits in a 16-bit field, whereas the frame types below are plain numbers.
constexpr std::uint16_t syn = 1, ack = 2, rst = 8;
constexpr std::uint8_t data = 0, window_update = 1, ping = 2;

// Builds the 12-byte header: version and type in one byte each, flags in two, id and length in
// four each, all big-endian. frame(window_update, syn, 1, 0) is 0 1 0 1, 0 0 0 1, 0 0 0 0. For
// data, length is the payload's size and the caller appends the payload; a window update carries
// the added credit there and a ping its value. version comes last with a default, so that one case
// can send a wrong one.
Bytes frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length, std::uint8_t version = 0) {
    Bytes out{version, type, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)};
    for (auto value : {id, length})
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
    return out;
}

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

struct Header {
    std::uint8_t type;
    std::uint16_t flags;
    std::uint32_t id;
    std::uint32_t length;
};

// Takes exactly 12 bytes and leaves a payload in the stream. After a data header the caller has to
// read length bytes before asking for the next one, or payload would be parsed as a header. The
// version byte is not returned.
net::awaitable<base::Result<Header>> read_header(Duplex& from) {
    Bytes raw(12);
    if (auto got = co_await read_exact(from, raw); !got) co_return base::failed(got);
    auto word = [&](int at) {
        // The top byte is made unsigned before the shift, since shifted by 24 it can reach bit 31;
        // the other three fit an int.
        return static_cast<std::uint32_t>(raw[at]) << 24 | raw[at + 1] << 16 | raw[at + 2] << 8 | raw[at + 3];
    };
    co_return Header{raw[1], static_cast<std::uint16_t>(raw[2] << 8 | raw[3]), word(4), word(8)};
}

// Two sessions over one loopback pair; the server echoes every stream.
struct SessionPair {
    // Declared first and so destroyed last: the sessions run on its executor.
    net::io_context io;
    std::shared_ptr<yamux::Session> client;
    std::shared_ptr<yamux::Session> server;
    std::size_t server_open = 0;

    explicit SessionPair(yamux::Limits limits = {}) {
        auto pair = connected_pair(io);
        client = yamux::Session::create(std::move(pair.dialer), yamux::Mode::client, limits, io.get_executor());
        server = yamux::Session::create(std::move(pair.listener), yamux::Mode::server, limits, io.get_executor());
        client->start([](auto) {}, [](const base::Error&) {});
        // The callbacks capture this, so a SessionPair must stay where it was built. Each stream
        // the client opens gets an echo coroutine of its own, which takes over the pointer. The
        // last callback keeps server_open at the server's count of open streams.
        server->start(
            [this](std::shared_ptr<yamux::Stream> stream) {
                net::co_spawn(io, velk_testing::serve_echo(std::move(stream), PeerId::from_public_key({})),
                              net::detached);
            },
            [](const base::Error&) {}, [this](std::size_t open) { server_open = open; });
    }
    ~SessionPair() {
        client->close({base::ErrorKind::closed, "test over"});
        server->close({base::ErrorKind::closed, "test over"});
        // A context that has run out of work or was stopped ignores poll until it is restarted.
        // The poll then runs what the two closes left ready, while the sessions and server_open
        // still exist, and does not block.
        io.restart();
        io.poll();
    }
};

TEST(Yamux, FiveHundredTwelveStreamsEchoAtOnceAndTheNextIsRefused) {
    SessionPair sessions;
    auto all = [&]() -> net::awaitable<base::Result<std::size_t>> {
        // Keeps all 512 streams in hand, so none has ended when the 513th is tried.
        std::vector<std::shared_ptr<yamux::Stream>> streams;
        for (int i = 0; i < 512; ++i) {
            auto stream = co_await sessions.client->open_stream();
            if (!stream) co_return base::failed(stream);
            streams.push_back(*stream);
        }
        auto over = co_await sessions.client->open_stream();
        if (over) co_return base::fail(base::ErrorKind::internal, "a 513th stream was opened");
        // The echoes are all started before any is awaited, so the streams are in use together.
        // Each pattern is made from the stream's index, and data that strayed into another stream
        // would not match.
        std::vector<std::future<base::Result<Bytes>>> echoes;
        for (std::size_t i = 0; i < streams.size(); ++i)
            echoes.push_back(net::co_spawn(co_await net::this_coro::executor,
                                           echo_through(streams[i], pattern(3000, static_cast<unsigned>(i))),
                                           net::use_future));
        std::size_t intact = 0;
        for (std::size_t i = 0; i < echoes.size(); ++i) {
            // Calling get() on an unfinished future would block the thread this coroutine runs on,
            // and the echoes need it to finish. The zero wait only looks, and the 1 ms timer hands
            // the thread back.
            while (echoes[i].wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                net::steady_timer turn(co_await net::this_coro::executor, std::chrono::milliseconds(1));
                co_await turn.async_wait(no_throw);
            }
            auto got = echoes[i].get();
            intact += got && *got == pattern(3000, static_cast<unsigned>(i));
        }
        co_return intact;
    };
    auto intact = finish(sessions.io, all());
    ASSERT_TRUE(intact.has_value()) << intact.error().message;
    EXPECT_EQ(*intact, 512u);
    // Every stream was closed both ways, so both sides hold none.
    EXPECT_EQ(sessions.client->open_streams(), 0u);
    EXPECT_EQ(sessions.server_open, 0u);
}

TEST(Yamux, WritesStayInsideTheGrantedWindowAndAreSplitAt16KiB) {
    net::io_context io;
    auto pair = connected_pair(io);
    auto client = yamux::Session::create(std::move(pair.dialer), yamux::Mode::client, {}, io.get_executor());
    client->start([](auto) {}, [](const base::Error&) {});
    auto& peer = *pair.listener;
    // 614,400 bytes, more than the 256 KiB a stream may send at first, so the write cannot end
    // without further credit.
    const auto sent = pattern(600 * 1024, 3);

    // A coroutine lambda's captures live in the lambda object, not in the coroutine. It is
    // therefore a named local that outlasts the write instead of a temporary passed to co_spawn.
    auto writing = [&]() -> net::awaitable<base::Result<void>> {
        auto stream = co_await client->open_stream();
        if (!stream) co_return base::failed(stream);
        co_return co_await (*stream)->write(sent);
    };
    auto written = net::co_spawn(io, writing(), net::use_future);

    auto receiving = [&]() -> net::awaitable<base::Result<Bytes>> {
        Bytes received;
        std::uint64_t granted = 256 * 1024;
        while (received.size() < sent.size()) {
            auto header = co_await read_header(peer);
            if (!header) co_return base::failed(header);
            // Other frames, such as the window update that opens the stream, have no payload, so
            // the next header follows directly.
            if (header->type != data) continue;
            if (header->length > 16 * 1024) co_return base::fail(base::ErrorKind::internal, "a frame over 16 KiB");
            Bytes payload(header->length);
            if (auto got = co_await read_exact(peer, payload); !got) co_return base::failed(got);
            append(received, payload);
            if (received.size() > granted) co_return base::fail(base::ErrorKind::internal, "wrote past the window");
            // Credit only once the window is used up, in odd amounts.
            if (received.size() == granted) {
                // 102,407 bytes, no multiple of a frame's size. Four such credits on top of
                // 262,144 give 671,772, enough for the 614,400 sent; after three the limit is
                // 569,365. Waiting until received equals granted means that a writer overstepping
                // the window is caught by the check above.
                const std::uint32_t more = 100 * 1024 + 7;
                granted += more;
                if (auto sent_update = co_await peer.write(frame(window_update, 0, header->id, more)); !sent_update)
                    co_return base::failed(sent_update);
            }
        }
        co_return received;
    };
    // finish returns when the last byte has been read. The writer may still have to resume and
    // report, so the context is driven further until its future is ready.
    auto received = finish(io, receiving());
    ASSERT_TRUE(received.has_value()) << received.error().message;
    EXPECT_EQ(*received, sent);
    while (written.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    EXPECT_TRUE(written.get().has_value());
    client->close({base::ErrorKind::closed, "test over"});
    io.poll();
}

TEST(Yamux, AResetMidWriteFailsOnlyThatStream) {
    SessionPair sessions;
    auto run = [&]() -> net::awaitable<base::Result<bool>> {
        auto stream = co_await sessions.client->open_stream();
        if (!stream) co_return base::failed(stream);
        auto ex = co_await net::this_coro::executor;
        // 4 MiB is sixteen times the first window, so the write depends on credit again and again
        // and is still under way when the reset comes.
        auto write = net::co_spawn(ex, (*stream)->write(pattern(4 * 1024 * 1024, 1)), net::use_future);
        Bytes some(10 * 1024);
        // The echo sends back what arrives; part of it, then the reset.
        if (auto got = co_await read_exact(**stream, some); !got) co_return base::failed(got);
        (*stream)->reset();
        while (write.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            net::steady_timer turn(ex, std::chrono::milliseconds(1));
            co_await turn.async_wait(no_throw);
        }
        // The pending write has to end with an error. Were it left waiting for credit, the loop
        // above would never finish.
        if (write.get()) co_return base::fail(base::ErrorKind::internal, "the write outlived the reset");
        // A fresh stream on the same session echoes in full, which shows that the reset took
        // neither the connection nor the frame boundaries with it.
        auto next = co_await sessions.client->open_stream();
        if (!next) co_return base::failed(next);
        auto echoed = co_await echo_through(*next, pattern(50'000, 2));
        co_return echoed&&* echoed == pattern(50'000, 2);
    };
    auto result = finish(sessions.io, run());
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(*result);
    EXPECT_FALSE(sessions.client->closed());
}

TEST(Yamux, HalfClosedStreamsStillCarryTheOtherDirection) {
    SessionPair sessions;
    auto run = [&]() -> net::awaitable<base::Result<Bytes>> {
        auto stream = co_await sessions.client->open_stream();
        if (!stream) co_return base::failed(stream);
        // Our half closes at once; the echo keeps writing until it has sent everything.
        if (auto sent = co_await (*stream)->write(pattern(70'000, 4)); !sent) co_return base::failed(sent);
        // Closes our direction only. The 70,000 bytes written before it are under the 256 KiB
        // window, so that write can finish without any of the echo having been read.
        if (auto closed = co_await (*stream)->close_write(); !closed) co_return base::failed(closed);
        if (auto again = co_await (*stream)->write(pattern(1, 0)); again)
            co_return base::fail(base::ErrorKind::internal, "wrote after closing");
        // Reads until the server closes its half as well, so the comparison covers everything
        // echoed, not just a first part.
        co_return co_await velk_testing::read_to_end(**stream);
    };
    auto echoed = finish(sessions.io, run());
    ASSERT_TRUE(echoed.has_value()) << echoed.error().message;
    EXPECT_EQ(*echoed, pattern(70'000, 4));
}

TEST(Yamux, PingAnswersAndGoAwayStopsNewStreamsOnly) {
    SessionPair sessions;
    auto run = [&]() -> net::awaitable<base::Result<void>> {
        auto before = co_await sessions.client->open_stream();
        if (!before) co_return base::failed(before);
        // The answer follows the stream's opening, so the server has it before its go-away.
        if (auto pinged = co_await sessions.client->ping(); !pinged) co_return base::failed(pinged);
        // Frames on one connection arrive in the order they were sent; that is why a ping on
        // either side of this call is enough to fix the sequence, with no timers.
        sessions.server->go_away();
        // The answer comes after the go-away, so the client has seen it.
        if (auto pinged = co_await sessions.client->ping(); !pinged) co_return base::failed(pinged);
        if (!sessions.client->remote_went_away()) co_return base::fail(base::ErrorKind::internal, "no go-away seen");
        if (auto after = co_await sessions.client->open_stream(); after)
            co_return base::fail(base::ErrorKind::internal, "a stream opened after go-away");
        // This stream was opened before the go-away and has to keep carrying data both ways.
        auto echoed = co_await echo_through(*before, pattern(1000, 5));
        if (!echoed || *echoed != pattern(1000, 5))
            co_return base::fail(base::ErrorKind::internal, "the open stream stopped working");
        co_return base::Result<void>{};
    };
    auto result = finish(sessions.io, run());
    EXPECT_TRUE(result.has_value()) << result.error().message;
}

TEST(Yamux, HostileFramesEndTheSession) {
    // Ids 1, 3, 5 and so on: a client's streams are odd. syns(513) ends with id 1025, one stream
    // over the limit of 512.
    auto syns = [](int count) {
        Bytes out;
        for (int i = 0; i < count; ++i)
            append(out, frame(window_update, syn, static_cast<std::uint32_t>(2 * i + 1), 0));
        return out;
    };
    auto joined = [](Bytes a, const Bytes& b) {
        append(a, b);
        return a;
    };
    // error is a part of the message the session must end with, so a case cannot pass by failing
    // for another reason.
    struct Case {
        std::string what;
        Bytes bytes;
        std::string error;
    };
    // Data frames are sent here without their payload, so the session has to judge them by the
    // header alone. 256 * 1024 + 1 is one byte over a new stream's window; 0x7fffffff is added to
    // the 262,144 already granted. Stream 2 is even, which is the server's own half of the ids.
    const std::vector<Case> cases = {
        {"another version", frame(ping, syn, 0, 1, 1), "another version"},
        {"an unknown type", frame(9, 0, 0, 0), "unknown type"},
        {"data for a stream never opened", frame(data, 0, 7, 4), "unknown stream"},
        {"a stream with the server's parity", frame(window_update, syn, 2, 0), "our parity"},
        {"a stream opened twice", joined(syns(1), frame(window_update, syn, 1, 0)), "opened twice"},
        {"data beyond the window", frame(data, syn, 1, 256 * 1024 + 1), "beyond the stream's window"},
        {"a window update past the limit", frame(window_update, syn, 1, 0x7fffffff), "beyond the window limit"},
        {"a 513th stream", syns(513), "more than 512 streams"},
        {"a stream frame on stream 0", frame(data, 0, 0, 0), "stream 0"},
    };
    for (const auto& c : cases) {
        net::io_context io;
        auto pair = connected_pair(io);
        auto server = yamux::Session::create(std::move(pair.listener), yamux::Mode::server, {}, io.get_executor());
        std::optional<base::Error> why;
        // Keeps the accepted streams until the case is over, so the outcome does not hinge on what
        // dropping the last pointer to one does.
        std::vector<std::shared_ptr<yamux::Stream>> held;
        server->start([&](std::shared_ptr<yamux::Stream> stream) { held.push_back(std::move(stream)); },
                      [&](const base::Error& error) { why = error; });
        // The read returns once the session has closed the connection, so why is set by the time
        // finish is done. The coroutine's own result is ignored, because a session closing on bad
        // input can just as well show up here as a read or write error.
        auto hostile = [&]() -> net::awaitable<base::Result<Bytes>> {
            if (auto sent = co_await pair.dialer->write(c.bytes); !sent) co_return base::failed(sent);
            co_return co_await velk_testing::read_to_end(*pair.dialer);
        };
        (void)finish(io, hostile());
        ASSERT_TRUE(why.has_value()) << c.what;
        EXPECT_NE(why->message.find(c.error), std::string::npos) << c.what << ": " << why->message;
        EXPECT_TRUE(server->closed()) << c.what;
    }
}

TEST(Yamux, DataStillInFlightForAStreamWeResetIsDropped) {
    net::io_context io;
    auto pair = connected_pair(io);
    auto server = yamux::Session::create(std::move(pair.listener), yamux::Mode::server, {}, io.get_executor());
    // Resets each stream as soon as it is accepted, while its data is already on the way.
    server->start([](std::shared_ptr<yamux::Stream> stream) { stream->reset(); }, [](const base::Error&) {});
    auto peer = [&]() -> net::awaitable<base::Result<Header>> {
        // Opening, data and ping go out in one write, as from a peer that has not yet heard of the
        // reset. Data for a stream never opened ends the session, as the cases above show; for a
        // stream that was reset, the five bytes have to be read and thrown away.
        Bytes bytes = frame(window_update, syn, 1, 0);
        append(bytes, frame(data, 0, 1, 5));
        append(bytes, Bytes{1, 2, 3, 4, 5});
        append(bytes, frame(ping, syn, 0, 42));
        if (auto sent = co_await pair.dialer->write(bytes); !sent) co_return base::failed(sent);
        // Passes over frames such as the reset, which are headers without payload, until the
        // ping's answer or an error comes.
        for (;;) {
            auto header = co_await read_header(*pair.dialer);
            if (!header || header->type == ping) co_return header;
        }
    };
    auto answer = finish(io, peer());
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    // The answer repeats the ping's value, 42, with the ack flag. It can come only if the session
    // skipped exactly the five payload bytes and found the next header where it starts.
    EXPECT_EQ(answer->flags, ack);
    EXPECT_EQ(answer->length, 42u);
    EXPECT_FALSE(server->closed());
    server->close({base::ErrorKind::closed, "test over"});
    io.poll();
}

}  // namespace
}  // namespace ovro::network
