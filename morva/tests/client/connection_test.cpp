/*
 * Drives a client connection against a fake service whose peer script decides, frame by frame,
 * what the client receives, and checks which answer, error or signal comes out. Open connects to
 * the service and holds the loop, the connection and the signal stream. Requests go out either as
 * coroutines on that loop, through request() or start() and answer(), or straight from a thread
 * through ask(). Answers return to the caller by req_id, while pushes and reconnects go to the
 * signal stream, which ends with the connection. Scripts often finish on one more read_frame(),
 * which holds the socket open while the client is still checking.
 */
#include "morva/client/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "client/fake_service.hpp"

namespace morva::client::connection {
namespace {

using testing::ClientLoop;
using testing::FakeService;
using testing::Peer;
namespace net = boost::asio;
namespace v0 = proto::v0;

// An error response to `req_id`. The message doubles as a label: shown() prints it after the code,
// so a test can tell which answer reached which caller.
v0::Frame answer(std::uint64_t req_id, v0::Status::Code code, std::string message, std::uint32_t retry_after_ms = 0) {
    v0::Frame frame;
    frame.req_id = req_id;
    auto& status = frame.body.set_response().kind.set_error();
    status.code = code;
    status.message = std::move(message);
    status.retry_after_ms = retry_after_ms;
    return frame;
}

// A success carries nothing but the req_id, so tests that must tell several answers apart send
// answer() instead.
v0::Frame ok(std::uint64_t req_id) {
    v0::Frame frame;
    frame.req_id = req_id;
    frame.body.set_response().kind.set_ok();
    return frame;
}

// The request for tests where the contents do not matter; marked() makes the ones that carry an
// identity.
RequestKind get_updates() {
    RequestKind kind;
    kind.set_get_updates();
    return kind;
}

// The answer's status message, "ok" for the ok arm, or the client's error.
std::string shown(const Result<ResponseKind>& answered) {
    // An arm other than ok gets a text that no test expects, so it fails the comparison instead of
    // passing for a success.
    if (answered) return answered->which() == ResponseKind::Case::ok ? "ok" : "another arm";
    return answered.error().display();
}

// A client connection to a fake service, with scaled-down timings.
struct Open {
    // Declared before `opened` so that it is destroyed after it: the connection was made on this
    // loop's executor.
    ClientLoop loop;
    // Empty until connect has succeeded in the constructor. Tests reset or move out its parts to
    // play a session that drops the connection or stops listening.
    std::optional<Opened> opened;

    // `lent`: asking threads may run the loop themselves.
    explicit Open(const FakeService& service, Timings timings = scaled(), bool lent = true) : loop(lent) {
        v0::Hello hello;
        hello.auth.set_anonymous();
        auto result = loop.run(connect(loop.executor(), service.url(), hello, timings));
        // Thrown because gtest's fatal assertions cannot be used in a constructor, and a test must
        // not go on with `opened` empty.
        if (!result) throw std::runtime_error(result.error().display());
        opened.emplace(std::move(*result));
    }
    // The answer deadline is far longer than an answered request needs, and the hour between pings
    // keeps them out of the scripts, where read_frame() would take a ping for the next request. A
    // test about deadlines or pings shortens the one field it needs.
    static Timings scaled() {
        Timings timings;
        timings.answer_timeout = std::chrono::seconds(30);
        timings.ping_every = std::chrono::hours(1);
        return timings;
    }
    Connection& connection() { return *opened->connection; }
    // Blocks the calling thread, running the loop until this one request has its answer or its
    // error.
    Result<ResponseKind> request() { return loop.run(connection().request(get_updates())); }

    // Every signal until the connection ends.
    std::vector<Signal> signals() {
        // The stream is a parameter and not a capture because a coroutine keeps its parameters in
        // its own frame, while captures stay in the lambda object and die with it.
        return loop.run([](Signals& stream) -> net::awaitable<std::vector<Signal>> {
            std::vector<Signal> all;
            while (auto signal = co_await stream.next()) all.push_back(std::move(*signal));
            co_return all;
        }(opened->signals));
    }
};

// Three requests are out at once. The script sends an answer for the unknown id 99, then those for
// 3, 1 and 2, then a second one for 1. The two strays must neither reach a caller nor end the
// connection, and the fourth request shows that it still works.
TEST(Connection, MatchesAnswersToRequestsByReqIdInAnyOrder) {
    std::vector<std::uint64_t> ids;
    FakeService service([&](Peer& peer) {
        peer.greet();
        // Filled before the first answer is sent, so the test can read `ids` once the answers are
        // in.
        for (int i = 0; i < 3; ++i) ids.push_back(peer.read_frame()->req_id);
        peer.send(answer(99, v0::Status::Code::CODE_NOT_FOUND, "nobody asked"));
        peer.send(answer(3, v0::Status::Code::CODE_RATE_LIMITED, "slow down", 700));
        peer.send(ok(1));
        peer.send(answer(2, v0::Status::Code::CODE_NOT_FOUND, "answer 2"));
        peer.send(answer(1, v0::Status::Code::CODE_NOT_FOUND, "answered twice"));
        const auto fourth = peer.read_frame();
        peer.send(ok(fourth->req_id));
        (void)peer.read_frame();
    });
    Open client(service);
    auto answers = client.loop.run([](Connection& connection) -> net::awaitable<std::vector<Result<ResponseKind>>> {
        std::vector<Pending> pending;
        // start() gives back a Pending without waiting for the answer. Awaiting request() here
        // instead would stall on the first one, as the script answers nothing until it has read
        // three frames.
        for (int i = 0; i < 3; ++i) pending.push_back(std::move(*co_await connection.start(get_updates())));
        std::vector<Result<ResponseKind>> results;
        // Collected in the order asked, not the order of arrival: the answer to 3 comes in first
        // and is taken last, so it has to be kept until then.
        for (auto& one : pending) results.push_back(co_await std::move(one).answer());
        results.push_back(co_await connection.request(get_updates()));
        co_return results;
    }(client.connection()));

    // The script answers the fixed ids 1, 2 and 3, so the checks below rest on ids counting up
    // from 1.
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(shown(answers[0]), "ok");
    EXPECT_EQ(shown(answers[1]), "CODE_NOT_FOUND: answer 2");
    ASSERT_FALSE(answers[2]);
    ASSERT_NE(answers[2].error().service_status(), nullptr);
    EXPECT_EQ(answers[2].error().service_status()->retry_after_ms, 700u);
    EXPECT_EQ(shown(answers[3]), "ok");
}

// The late ok for the first request arrives while the second is waiting. Were it handed to whoever
// waits, the second would show "ok" instead of its own "answer 2".
TEST(Connection, AnAnswerAfterTheDeadlineIsDropped) {
    FakeService service([](Peer& peer) {
        peer.greet();
        const auto first = peer.read_frame();
        // The second request leaves only after the first timed out.
        const auto second = peer.read_frame();
        peer.send(ok(first->req_id));
        peer.send(answer(second->req_id, v0::Status::Code::CODE_NOT_FOUND, "answer 2"));
        (void)peer.read_frame();
    });
    Timings timings = Open::scaled();
    // Short enough to run out during the test. It bounds the second request too, which the script
    // answers as soon as it has read it.
    timings.answer_timeout = std::chrono::milliseconds(200);
    Open client(service, timings);
    EXPECT_EQ(shown(client.request()), "no answer in time");
    EXPECT_EQ(shown(client.request()), "CODE_NOT_FOUND: answer 2");
}

// Eight messages go out and five signals come in. The pong, the push with no kind set and the text
// message leave no signal, and they must not end the connection either, since later pushes are
// still expected.
TEST(Connection, ForwardsPushesInOrderThenEnds) {
    FakeService service([](Peer& peer) {
        peer.greet();
        v0::Frame frame;
        frame.body.set_push().kind.set_update().pts = 1;
        peer.send(frame);
        frame.body.set_push().kind.set_typing().chat_id = "chat-a";
        peer.send(frame);
        frame.body.set_pong();
        peer.send(frame);
        frame.body.set_push();
        peer.send(frame);
        peer.send_text("ignored");
        frame.body.set_reconnect().after_ms = 1500;
        peer.send(frame);
        frame.body.set_push().kind.set_answer_piece().text = "Hello";
        peer.send(frame);
        frame.body.set_push().kind.set_update().pts = 2;
        peer.send(frame);
        // signals() returns only when the connection ends, so without this close the test would go
        // on waiting.
        peer.close();
    });
    Open client(service);
    std::vector<std::string> seen;
    for (const auto& signal : client.signals()) {
        if (const auto* push = std::get_if<Signal::Push>(&signal.value)) {
            seen.push_back("update " + std::to_string(push->update->pts));
        } else if (const auto* reconnect = std::get_if<Signal::Reconnect>(&signal.value)) {
            seen.push_back("reconnect " + std::to_string(reconnect->after.count()));
        } else if (const auto* typing = std::get_if<v0::Typing>(&signal.value)) {
            seen.push_back("typing " + typing->chat_id);
        } else {
            // std::get throws if the signal holds anything else, so an unexpected kind cannot pass
            // unnoticed.
            seen.push_back("answer " + std::get<v0::AnswerPiece>(signal.value).text);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"update 1", "typing chat-a", "reconnect 1500", "answer Hello", "update 2"}));
}

// Three requests are waiting when the end comes. All three must hear of it, and so must the signal
// stream, is_open() and a request made afterwards.
TEST(Connection, EndsForEveryWaiterWhenTheServiceGoesOrSendsWhatDoesNotDecode) {
    struct Case {
        const char* name;
        std::function<void(Peer&)> end;
    };
    // The oversized frame is one byte longer than 1 MiB, which is 1'048'576 bytes.
    const Case cases[] = {
        {"close message", [](Peer& peer) { peer.close(); }},
        {"undecodable frame", [](Peer& peer) { peer.send_bytes({0x0E}); }},
        {"frame over the limit", [](Peer& peer) { peer.send_bytes(std::vector<std::uint8_t>(1'048'577, 0)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service([&](Peer& peer) {
            peer.greet();
            for (int i = 0; i < 3; ++i) (void)peer.read_frame();
            // Only the first case closes from this side. In the other two the peer goes on
            // reading, so it is the client that has to end the connection.
            c.end(peer);
            (void)peer.read_frame();
        });
        Open client(service);
        // The Pendings are carried out of the coroutine and awaited one at a time afterwards, so
        // the connection may have ended before answer() is called on them. The error must still be
        // there to collect.
        auto waiting = client.loop.run([](Connection& connection) -> net::awaitable<std::vector<Pending>> {
            std::vector<Pending> pending;
            for (int i = 0; i < 3; ++i) pending.push_back(std::move(*co_await connection.start(get_updates())));
            co_return pending;
        }(client.connection()));
        for (auto& one : waiting) EXPECT_EQ(shown(client.loop.run(std::move(one).answer())), "the connection closed");
        // The end is not itself a signal; the stream just stops.
        EXPECT_TRUE(client.signals().empty());
        EXPECT_FALSE(client.connection().is_open());
        // A request made too late gets the closing error, not a timeout.
        EXPECT_EQ(shown(client.request()), "the connection closed");
    }
}

// The client pings by timer, so the loop has to keep running for pings to leave. Waiting for the
// push that follows the third ping does that without the test guessing at a sleep.
TEST(Connection, PingsOnItsOwnScheduleWithReqIdZero) {
    std::vector<v0::Frame> frames;
    FakeService service([&](Peer& peer) {
        peer.greet();
        // Only a ping advances the count; requests are answered in passing, however many come
        // between.
        for (int pings = 0; pings < 3;) {
            auto frame = peer.read_frame();
            if (!frame) return;
            if (frame->body.ping()) ++pings;
            if (frame->body.request()) peer.send(ok(frame->req_id));
            // Moved from last, because the checks above still read the frame.
            frames.push_back(std::move(*frame));
        }
        v0::Frame seen;
        seen.body.set_push().kind.set_update();
        peer.send(seen);
        (void)peer.read_frame();
    });
    Timings timings = Open::scaled();
    timings.ping_every = std::chrono::milliseconds(50);
    // Taken before connecting, and `after` once the client is gone, so the time in a recorded ping
    // must lie between the two.
    const std::int64_t before = now_ms();
    {
        Open client(service, timings);
        // Requests in between neither need nor move the pings.
        EXPECT_EQ(shown(client.request()), "ok");
        EXPECT_EQ(shown(client.request()), "ok");
        // The service pushes once it has seen three pings.
        EXPECT_TRUE(client.loop.run(client.opened->signals.next()));
    }
    const std::int64_t after = now_ms();
    int pings = 0;
    // The script stores its last frame before it sends the push awaited above, so `frames` no
    // longer changes by now.
    for (const auto& frame : frames) {
        if (const auto* ping = frame.body.ping()) {
            ++pings;
            EXPECT_EQ(frame.req_id, 0u);
            EXPECT_GE(ping->client_time_ms, before);
            EXPECT_LE(ping->client_time_ms, after);
        }
    }
    // Exactly 3 because the script stops recording at the third, whether or not the client pings
    // again.
    EXPECT_EQ(pings, 3);
}

// The client finds out that nobody listens only when it has a push to hand over. A reconnect in
// the same situation is dropped and the connection lives on.
TEST(Connection, ASessionThatStopsListeningEndsItAtTheNextPush) {
    FakeService service([](Peer& peer) {
        peer.greet();
        // The test destroys the signal stream before it makes this request, so having read it the
        // script knows that what it sends next finds no listener.
        const auto first = peer.read_frame();
        v0::Frame frame;
        frame.body.set_reconnect().after_ms = 10;
        peer.send(frame);
        peer.send(ok(first->req_id));
        (void)peer.read_frame();
        // Sent in place of an answer to the second request. With a deadline of 30 seconds, the
        // prompt closing error comes from this push and not from a timeout.
        frame.body.set_push().kind.set_update().pts = 1;
        peer.send(frame);
        (void)peer.read_frame();
    });
    Open client(service);
    { Signals gone = std::move(client.opened->signals); }
    // A Reconnect nobody hears keeps the connection.
    EXPECT_EQ(shown(client.request()), "ok");
    // The push after it does not.
    EXPECT_EQ(shown(client.request()), "the connection closed");
}

// The test reads no signals while the pushes come in, so they pile up in the stream until it is
// full.
TEST(Connection, ASessionThatFallsTooFarBehindEndsIt) {
    FakeService service([](Peer& peer) {
        peer.greet();
        v0::Frame typing;
        typing.body.set_push().kind.set_typing().chat_id = "chat-a";
        // `<=` sends one push more than the stream holds: with a capacity of 2, i would run
        // through 0, 1 and 2 and send three.
        for (std::size_t i = 0; i <= Signals::capacity; ++i) peer.send(typing);
        const auto request = peer.read_frame();
        // The client may have ended the connection before its request was read, and then there is
        // no frame to answer.
        if (request) peer.send(ok(request->req_id));
        (void)peer.read_frame();
    });
    Open client(service);
    // The answer comes after one push too many, so the connection has ended.
    EXPECT_EQ(shown(client.request()), "the connection closed");
    // What was queued before the end can still be read; only the push that did not fit is lost.
    EXPECT_EQ(client.signals().size(), Signals::capacity);
}

// Destroying the connection with a request outstanding ends the signal stream, but the Pending is
// not told. It waits out its own deadline and reports "no answer in time", where an end from the
// service would have given "the connection closed".
TEST(Connection, DroppingItAbortsWithoutClearingThePendingTable) {
    FakeService service([&](Peer& peer) {
        peer.greet();
        (void)peer.read_frame();
        (void)peer.read_frame();
    });
    Timings timings = Open::scaled();
    // Shortened because the pending answer is expected to use up all of this time.
    timings.answer_timeout = std::chrono::milliseconds(200);
    Open client(service, timings);
    auto pending = client.loop.run(client.connection().start(get_updates()));
    ASSERT_TRUE(pending);
    client.opened->connection.reset();
    EXPECT_EQ(client.signals().size(), 0u);
    EXPECT_EQ(shown(client.loop.run(std::move(*pending).answer())), "no answer in time");
}

// A message whose client_msg_id is `marker`, with `padding` bytes of text so
// that many of them fill the socket and then the frame queue.
RequestKind marked(int marker, std::size_t padding) {
    RequestKind kind;
    auto& message = kind.set_send_message();
    // The scripts send this marker back in their answers, which lets a caller recognise its own.
    message.client_msg_id = std::to_string(marker);
    message.body.emplace().kind.set_text().text.assign(padding, 'x');
    return kind;
}

// The script answers nobody until it has read all 100 requests, so the callers waiting for room
// must not keep the queue from draining. If they did, the last requests would never arrive and the
// answers would time out.
TEST(Connection, ThreadsAskingAtOnceEachGetTheirOwnAnswer) {
    // More callers than the frame queue holds, each frame large enough that
    // the socket backs up, so later callers wait for room in the queue.
    constexpr int callers = 100;
    FakeService service([&](Peer& peer) {
        peer.greet();
        std::vector<v0::Frame> asked;
        for (int i = 0; i < callers; ++i) asked.push_back(*peer.read_frame());
        // Answered last first, each with the marker its request carried.
        for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
            // Threads reach the connection in no fixed order, so caller i need not have req_id i;
            // the marker is what ties an answer to its caller. A request of another kind gives an
            // empty marker, which fails the check.
            const auto* message = it->body.request()->kind.send_message();
            peer.send(answer(it->req_id, v0::Status::Code::CODE_NOT_FOUND,
                             "marker " + (message ? message->client_msg_id : std::string())));
        }
        (void)peer.read_frame();
    });
    Open client(service);
    std::vector<std::string> answers(callers);
    {
        // A jthread joins when destroyed, so the end of this block waits for all callers before
        // `answers` is read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < callers; ++i) {
            // `i` is captured by value because the loop changes it while the threads run. Each
            // thread writes only its own slot, so the vector needs no lock. The texts alone come
            // to 100 * 200'000 bytes, about 20 MB.
            threads.emplace_back([&, i] { answers[i] = shown(client.connection().ask(marked(i + 1, 200'000))); });
        }
    }
    for (int i = 0; i < callers; ++i) EXPECT_EQ(answers[i], "CODE_NOT_FOUND: marker " + std::to_string(i + 1));
}

// Goes through the table twice, once where the asking thread may run the loop itself and once
// where it may not. The outcome must read the same both ways.
TEST(Connection, AThreadsAskEndsAsARequestWould) {
    struct Case {
        const char* name;
        std::function<void(Peer&, const v0::Frame&)> then;
        std::string shown;
        // Leaves ample room for the 20 ms pause below, yet lets the unanswered case run out
        // quickly.
        std::chrono::milliseconds answer_timeout{200};
    };
    // The case with a timeout of 0 checks that zero means no waiting, not waiting without limit.
    const Case cases[] = {
        {"answered", [](Peer& peer, const v0::Frame& asked) { peer.send(ok(asked.req_id)); }, "ok"},
        // The caller has gone to sleep when the answer comes.
        {"answered after a pause",
         [](Peer& peer, const v0::Frame& asked) {
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             peer.send(ok(asked.req_id));
         },
         "ok"},
        {"refused",
         [](Peer& peer, const v0::Frame& asked) {
             peer.send(answer(asked.req_id, v0::Status::Code::CODE_RATE_LIMITED, "slow down", 700));
         },
         "CODE_RATE_LIMITED: slow down"},
        {"answered with no arm",
         [](Peer& peer, const v0::Frame& asked) {
             v0::Frame empty;
             // The req_id is the caller's own, so the missing arm is the only thing wrong with
             // this response. It counts as a broken connection, not as an answer.
             empty.req_id = asked.req_id;
             empty.body.set_response();
             peer.send(empty);
         },
         "the connection closed"},
        {"unanswered", [](Peer&, const v0::Frame&) {}, "no answer in time"},
        {"unanswered with no time to wait", [](Peer&, const v0::Frame&) {}, "no answer in time",
         std::chrono::milliseconds(0)},
        {"closed while waiting", [](Peer& peer, const v0::Frame&) { peer.close(); }, "the connection closed"},
        {"told to reconnect, then closed",
         [](Peer& peer, const v0::Frame&) {
             // A reconnect is news for the signal stream: the waiting caller must not take it for
             // its answer, and hears only of the close after it.
             v0::Frame reconnect;
             reconnect.body.set_reconnect().after_ms = 10;
             peer.send(reconnect);
             peer.close();
         },
         "the connection closed"},
    };
    for (const bool lent : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (lent ? ", the loop lent" : ", the loop kept"));
            FakeService service([&](Peer& peer) {
                peer.greet();
                // A caller with no time to wait may be gone before its request arrives.
                if (auto asked = peer.read_frame()) c.then(peer, *asked);
                (void)peer.read_frame();
            });
            Timings timings = Open::scaled();
            timings.answer_timeout = c.answer_timeout;
            Open client(service, timings, lent);
            EXPECT_EQ(shown(client.connection().ask(get_updates())), c.shown);
        }
    }
}

// An update push with this pts.
v0::Frame update(std::uint64_t pts) {
    v0::Frame frame;
    frame.body.set_push().kind.set_update().pts = pts;
    return frame;
}

// The pts of every update signal and the delay of every reconnect, in order.
std::vector<std::string> seen(const std::vector<Signal>& signals) {
    // Typing and answer-piece signals are passed over, so the size of the result counts updates
    // and reconnects alone.
    std::vector<std::string> names;
    for (const auto& signal : signals) {
        if (const auto* push = std::get_if<Signal::Push>(&signal.value)) {
            names.push_back("update " + std::to_string(push->update->pts));
        } else if (const auto* reconnect = std::get_if<Signal::Reconnect>(&signal.value)) {
            names.push_back("reconnect " + std::to_string(reconnect->after.count()));
        }
    }
    return names;
}

// A thread waiting in ask() may be the one reading the connection, and then it meets frames that
// are not its answer. It has to pass them to the signal stream in the order read, where they stay
// until signals() collects them at the end.
TEST(Connection, PushesReadWhileAThreadWaitsReachTheSessionInOrder) {
    // Pushes come before any request, between a request and its answer,
    // between two answers, and after the last, when no thread waits.
    for (const bool lent : {true, false}) {
        SCOPED_TRACE(lent ? "the loop lent" : "the loop kept");
        FakeService service([](Peer& peer) {
            peer.greet();
            peer.send(update(1));
            const auto first = peer.read_frame();
            if (!first) return;
            peer.send(update(2));
            v0::Frame reconnect;
            reconnect.body.set_reconnect().after_ms = 40;
            peer.send(reconnect);
            // Sent after update 2 and the reconnect, so the asking thread has two signals to get
            // past before its answer.
            peer.send(ok(first->req_id));
            peer.send(update(3));
            const auto second = peer.read_frame();
            if (!second) return;
            peer.send(answer(second->req_id, v0::Status::Code::CODE_NOT_FOUND, "second"));
            peer.send(update(4));
            peer.close();
        });
        Open client(service, Open::scaled(), lent);
        EXPECT_EQ(shown(client.connection().ask(get_updates())), "ok");
        EXPECT_EQ(shown(client.connection().ask(get_updates())), "CODE_NOT_FOUND: second");
        EXPECT_EQ(seen(client.signals()),
                  (std::vector<std::string>{"update 1", "update 2", "reconnect 40", "update 3", "update 4"}));
    }
}

TEST(Connection, ThreadsAndCoroutinesAskingTogetherEachGetTheirOwnAnswer) {
    // Every answer out of the order asked, a push between any two; a thread
    // reading the loop must hand the coroutines' answers on as well as the
    // other threads'.
    constexpr int threads = 8;
    constexpr int coroutines = 8;
    FakeService service([&](Peer& peer) {
        peer.greet();
        std::vector<v0::Frame> asked;
        for (int i = 0; i < threads + coroutines; ++i) {
            auto frame = peer.read_frame();
            if (!frame) return;
            asked.push_back(std::move(*frame));
        }
        std::uint64_t pts = 0;
        // Odd positions first, then even ones. For the 16 requests that is 1, 3, up to 15, then 0,
        // 2, up to 14, so no two neighbours are answered one after the other.
        for (std::size_t from : {1, 0}) {
            for (std::size_t i = from; i < asked.size(); i += 2) {
                peer.send(update(++pts));
                const auto* message = asked[i].body.request()->kind.send_message();
                peer.send(answer(asked[i].req_id, v0::Status::Code::CODE_NOT_FOUND,
                                 "marker " + (message ? message->client_msg_id : std::string())));
            }
        }
        peer.close();
    });
    Open client(service);
    // Slots 0 to 7 belong to the threads and 8 to 15 to the coroutines. Markers are one higher, 1
    // to 16, so one check at the end covers both groups.
    std::vector<std::string> answers(threads + coroutines);
    {
        std::vector<std::jthread> askers;
        for (int i = 0; i < threads; ++i) {
            askers.emplace_back([&, i] { answers[i] = shown(client.connection().ask(marked(i + 1, 16))); });
        }
        auto awaited = client.loop.run([](Connection& connection) -> net::awaitable<std::vector<std::string>> {
            // All eight must be started before the first is awaited, because the script sends no
            // answer until it holds all 16 requests.
            std::vector<Pending> pending;
            for (int i = 0; i < coroutines; ++i) {
                auto started = co_await connection.start(marked(threads + i + 1, 16));
                // A failed start leaves the list short, which the size check below reports.
                if (started) pending.push_back(std::move(*started));
            }
            std::vector<std::string> shown_answers;
            for (auto& one : pending) shown_answers.push_back(shown(co_await std::move(one).answer()));
            co_return shown_answers;
        }(client.connection()));
        ASSERT_EQ(awaited.size(), static_cast<std::size_t>(coroutines));
        // The threads may still be writing slots 0 to 7 while this fills 8 to 15, so the two never
        // touch the same string.
        std::ranges::copy(awaited, answers.begin() + threads);
    }
    for (int i = 0; i < threads + coroutines; ++i) {
        EXPECT_EQ(answers[i], "CODE_NOT_FOUND: marker " + std::to_string(i + 1));
    }
    // The script sent one update before each answer, so none of the 16 may be lost, whoever was
    // reading.
    EXPECT_EQ(seen(client.signals()).size(), static_cast<std::size_t>(threads + coroutines));
}

TEST(Connection, AThreadWhoseDeadlinePassesLeavesTheLoopToTheOthers) {
    // One of several waiting threads is never answered; whichever thread was
    // reading, the others get their answers, and a later ask is answered
    // rather than left waiting behind a reader that has gone.
    constexpr int callers = 6;
    FakeService service([&](Peer& peer) {
        peer.greet();
        for (int i = 0; i < callers; ++i) {
            const auto asked = peer.read_frame();
            if (!asked) return;
            const auto* message = asked->body.request()->kind.send_message();
            // Marker "1" belongs to caller 0, the one that is left to time out.
            if (message && message->client_msg_id == "1") continue;
            peer.send(answer(asked->req_id, v0::Status::Code::CODE_NOT_FOUND, "marker " + message->client_msg_id));
        }
        // Serves the two later requests, and ends when the client goes away.
        for (;;) {
            const auto later = peer.read_frame();
            if (!later) return;
            peer.send(ok(later->req_id));
        }
    });
    Timings timings = Open::scaled();
    // Long enough for the five callers that are answered. Caller 0 uses all of it, so the threads
    // take about two seconds to join.
    timings.answer_timeout = std::chrono::seconds(2);
    Open client(service, timings);
    std::vector<std::string> answers(callers);
    {
        std::vector<std::jthread> askers;
        for (int i = 0; i < callers; ++i) {
            askers.emplace_back([&, i] { answers[i] = shown(client.connection().ask(marked(i + 1, 16))); });
        }
    }
    EXPECT_EQ(answers[0], "no answer in time");
    for (int i = 1; i < callers; ++i) EXPECT_EQ(answers[i], "CODE_NOT_FOUND: marker " + std::to_string(i + 1));
    // First a thread, then a coroutine: both ways of waiting must still work after a caller has
    // left on its deadline.
    EXPECT_EQ(shown(client.connection().ask(get_updates())), "ok");
    EXPECT_EQ(shown(client.request()), "ok");
}

// The pauses cover all four successions: quick after quick, slow after quick, quick after slow and
// slow after slow. The marker shows that no ask picks up the answer to the one before it.
TEST(Connection, AThreadGetsItsAnswerWhetherTheLastCameQuicklyOrNot) {
    // Quick and slow answers in turn; each names its own request.
    const bool pause_before[] = {false, true, false, false, true, true, false};
    constexpr int asks = std::size(pause_before);
    FakeService service([&](Peer& peer) {
        peer.greet();
        for (const bool pause : pause_before) {
            const auto asked = peer.read_frame();
            if (!asked) return;
            if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            peer.send(answer(asked->req_id, v0::Status::Code::CODE_NOT_FOUND,
                             "marker " + asked->body.request()->kind.send_message()->client_msg_id));
        }
        (void)peer.read_frame();
    });
    Open client(service);
    for (int i = 0; i < asks; ++i) {
        EXPECT_EQ(shown(client.connection().ask(marked(i + 1, 16))), "CODE_NOT_FOUND: marker " + std::to_string(i + 1));
    }
}

TEST(Connection, AskingAfterTheEndIsClosed) {
    FakeService service([](Peer& peer) {
        peer.greet();
        peer.close();
    });
    Open client(service);
    // This is also the wait for the end: signals() returns only once the close has been noticed,
    // so the ask below is sure to come after it.
    EXPECT_TRUE(client.signals().empty());
    EXPECT_EQ(shown(client.connection().ask(get_updates())), "the connection closed");
}

TEST(Connection, WallClockMillisecondsTruncateAndStopAtTheEpoch) {
    using std::chrono::system_clock;
    // 1'500'999 microseconds are 1500.999 ms, which rounding would turn into 1501. A time before
    // the epoch gives 0 and not a negative count.
    EXPECT_EQ(ms_since_epoch(system_clock::time_point(std::chrono::microseconds(1'500'999))), 1500);
    EXPECT_EQ(ms_since_epoch(system_clock::time_point(std::chrono::milliseconds(-5))), 0);
    // The bound also checks the unit: a clock counting seconds would give a number a thousand
    // times smaller.
    EXPECT_GT(now_ms(), 1'700'000'000'000);
}

}  // namespace
}  // namespace morva::client::connection
