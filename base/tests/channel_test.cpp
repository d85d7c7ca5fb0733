/*
 * Exercises the queue channel with many senders and one receiver, bounded and unbounded. The tests
 * follow values from send to recv and check what each side is told when the other closes, is
 * dropped, is stopped or runs out of time. Threaded tests hand a sender to a jthread and join it
 * before they read shared results. Where a waiter must be parked first, a manual clock reports
 * when it is.
 */
#include "base/channel.hpp"

#include "base/oneshot.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using base::RecvFailure;

#if defined(__SANITIZE_THREAD__)
// Fewer messages under ThreadSanitizer, which slows each memory access and lock considerably.
constexpr int stress_messages_per_producer = 10'000;
#else
constexpr int stress_messages_per_producer = 100'000;
#endif

TEST(Channel, QueuedValuesOutliveTheLastSender) {
    auto [tx, rx] = base::unbounded_channel<int>();
    auto tx2 = tx;
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx2.send(2));

    tx = std::move(tx2);  // overwriting one copy with another is not the last sender going
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvFailure::empty));

    ASSERT_TRUE(tx.send(3));
    ASSERT_TRUE(tx.send(4));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv(), 3);
    EXPECT_EQ(rx.try_recv(), 4);
    // recv without a stop token has a single way to fail, so it returns an optional; try_recv
    // tells empty and closed apart.
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvFailure::closed));
}

TEST(Channel, CloseRefusesSendsAndKeepsWhatIsQueued) {
    auto [tx, rx] = base::bounded_channel<std::string>(4);
    ASSERT_TRUE(tx.send("queued"));
    rx.close();

    EXPECT_TRUE(tx.is_closed());
    // send reports only an error kind, while try_send below also returns the refused value to the
    // caller.
    auto sent = tx.send("late");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, base::ErrorKind::closed);
    auto tried = tx.try_send("handed back");
    ASSERT_FALSE(tried);
    EXPECT_EQ(tried.error().reason, base::SendFailureReason::closed);
    EXPECT_EQ(tried.error().value, "handed back");

    // A live sender no longer keeps the receiver waiting.
    EXPECT_EQ(rx.recv(), "queued");
    EXPECT_EQ(rx.recv(std::stop_token{}), std::unexpected(RecvFailure::closed));
}

TEST(Channel, DroppedReceiverFailsSendsAndReleasesQueuedReplies) {
    auto [tx, rx] = base::unbounded_channel<base::OneshotSender<int>>();
    auto [reply_tx, reply_rx] = base::oneshot<int>();
    // The queued reply sender now belongs to the channel, so only the channel can release it.
    ASSERT_TRUE(tx.send(std::move(reply_tx)));

    // The wait ends with nullopt once the reply sender is destroyed unused, which dropping rx must
    // bring about.
    std::jthread requester([&reply = reply_rx] { EXPECT_EQ(reply.wait(), std::nullopt); });
    { auto gone = std::move(rx); }
    requester.join();  // would hang if the queued reply sender were kept alive

    EXPECT_TRUE(tx.is_closed());
    auto [unused_tx, unused_rx] = base::oneshot<int>();
    auto sent = tx.send(std::move(unused_tx));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, base::ErrorKind::closed);
}

TEST(Channel, TrySendHandsBackTheValueWhenFull) {
    auto [tx, rx] = base::bounded_channel<std::unique_ptr<int>>(1);
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));

    auto second = std::make_unique<int>(2);
    // Taken before the move, to show that the very same object comes back and not a new one.
    const int* address = second.get();
    auto tried = tx.try_send(std::move(second));
    ASSERT_FALSE(tried);
    EXPECT_EQ(tried.error().reason, base::SendFailureReason::full);
    EXPECT_EQ(tried.error().value.get(), address);

    EXPECT_EQ(*rx.try_recv().value(), 1);
    // The value handed back is still usable: it goes in once the receiver has made room.
    EXPECT_TRUE(tx.try_send(std::move(tried.error().value)));
    EXPECT_EQ(*rx.try_recv().value(), 2);
}

// A capacity of 0 behaves as 1 and is not a rendezvous: the first try_send succeeds with nobody
// receiving.
TEST(Channel, ZeroCapacityHoldsOneValue) {
    auto [tx, rx] = base::bounded_channel<int>(0);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_EQ(tx.try_send(2).error().reason, base::SendFailureReason::full);
}

// Every send k may return only after the consumer began taking value k - capacity:
// the log records both, in the order they happened.
TEST(Channel, BoundedSendWaitsUntilTheReceiverTakesOne) {
    constexpr int capacity = 2;
    constexpr int count = 200;
    auto [tx, rx] = base::bounded_channel<int>(capacity);

    std::mutex log_mutex;
    std::vector<int> log;  // k: send k returned; -k: consumer about to take value k
    // Both threads append under one mutex, so positions in the log give a single order of events.
    const auto note = [&](int event) {
        const std::lock_guard lock(log_mutex);
        log.push_back(event);
    };

    std::jthread producer([&, sender = std::move(tx)]() mutable {
        for (int k = 1; k <= count; ++k) {
            ASSERT_TRUE(sender.send(k));
            note(k);
        }
    });
    for (int k = 1; k <= count; ++k) {
        // Must come before recv. Noted afterwards, the producer could fill the freed place and log
        // its send first, and a correct channel would fail the check.
        note(-k);
        ASSERT_EQ(rx.recv(), k);
    }
    producer.join();

    // Events run from -count to count, so adding count turns them into indexes: -200 becomes 0 and
    // 200 becomes 400. Index 200 stands for event 0, which never occurs.
    std::vector<std::size_t> position(2 * count + 1);
    for (std::size_t i = 0; i < log.size(); ++i) position[log[i] + count] = i;
    // The first two sends fit without waiting. From the third on, with capacity 2, send 3 must be
    // logged after -1, send 4 after -2, and so on.
    for (int k = capacity + 1; k <= count; ++k) {
        EXPECT_GT(position[k + count], position[-(k - capacity) + count]) << "send " << k;
    }
}

// Many values through a channel that holds two: send_all must wake the
// receiver while it waits for room, and keep the order across the waits.
TEST(Channel, SendAllWaitsForRoomAndKeepsTheOrder) {
    constexpr int count = 200;
    auto [tx, rx] = base::bounded_channel<int>(2);
    std::vector<int> values(count);
    for (int k = 0; k < count; ++k) values[k] = k + 1;

    // The thread's closure owns the only sender, so it is gone by the time join returns and the
    // recv after it cannot block.
    std::jthread producer([&values, sender = std::move(tx)]() mutable { EXPECT_TRUE(sender.send_all(values)); });
    for (int k = 1; k <= count; ++k) ASSERT_EQ(rx.recv(), k);
    producer.join();
    EXPECT_EQ(rx.recv(), std::nullopt);  // the producer's sender went: nothing more was queued
}

TEST(Channel, SendAllStopsAtAClosedChannel) {
    auto [tx, rx] = base::bounded_channel<int>(1);
    const std::vector<int> values = {1, 2, 3};
    std::jthread receiver([&rx] {
        EXPECT_EQ(rx.recv(), 1);
        rx.close();  // while the second waits for room
    });
    // Three values cannot fit in one place, so the call depends on the receiver thread. It fails
    // whether the close arrives while it waits for room or just before it tries the next value.
    const auto sent = tx.send_all(values);
    receiver.join();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, base::ErrorKind::closed);
    // The second may have gone in before the close; the third never does.
    std::vector<int> left;
    while (auto value = rx.try_recv()) left.push_back(*value);
    // Value 1 was taken by the receiver thread, so at most 2 can be left, depending on which came
    // first, the close or the second send.
    EXPECT_TRUE(left.empty() || left == std::vector<int>{2});
}

TEST(Channel, StopCancelsBlockedWaits) {
    {
        auto [tx, rx] = base::bounded_channel<int>(1);
        // Fills the only place, so the next send has to wait.
        ASSERT_TRUE(tx.send(1));
        std::stop_source stop;
        std::jthread blocked([&, &sender = tx] {
            auto sent = sender.send(2, stop.get_token());
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().kind, base::ErrorKind::cancelled);
        });
        // May arrive before or after the send starts to wait. With the channel full, both orders
        // end in cancelled.
        stop.request_stop();
        blocked.join();
        EXPECT_EQ(rx.try_recv(), 1);
        // The cancelled send left nothing behind: 2 was never queued.
        EXPECT_EQ(rx.try_recv(), std::unexpected(RecvFailure::empty));
    }
    {
        auto [tx, rx] = base::unbounded_channel<int>();
        // jthread passes its own stop token to the callable, and request_stop below signals that
        // one.
        std::jthread blocked([&receiver = rx](std::stop_token stop) {
            EXPECT_EQ(receiver.recv(stop), std::unexpected(RecvFailure::cancelled));
        });
        blocked.request_stop();
    }
}

// A waiter parked on a manual clock, and what ends its wait.
TEST(Channel, RecvUntilWakesForEachReason) {
    struct Case {
        const char* name;
        // The sender comes in an optional so that a case can destroy the last one with reset().
        std::function<void(base::ManualClock&, std::optional<base::Sender<int>>&, std::stop_source&)> act;
        std::expected<int, RecvFailure> expected;
    };
    const std::vector<Case> cases = {
        {"value just before the deadline",
         [](auto& clock, auto& tx, auto&) {
             // One nanosecond short of the deadline, so the wait must go on and still accept the
             // value sent next.
             clock.advance(1500ms - 1ns);
             ASSERT_TRUE(tx->send(7));
         },
         7},
        {"deadline passes", [](auto& clock, auto&, auto&) { clock.advance(1500ms); },
         std::unexpected(RecvFailure::timeout)},
        {"last sender goes", [](auto&, auto& tx, auto&) { tx.reset(); }, std::unexpected(RecvFailure::closed)},
        {"stop requested", [](auto&, auto&, auto& stop) { stop.request_stop(); },
         std::unexpected(RecvFailure::cancelled)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::ManualClock clock;
        auto [tx, rx] = base::unbounded_channel<int>();
        std::optional<base::Sender<int>> sender = std::move(tx);
        std::stop_source stop;
        // Starts as empty, which no case expects, so a result that was never stored would fail the
        // comparison.
        std::expected<int, RecvFailure> got = std::unexpected(RecvFailure::empty);
        const auto deadline = clock.now() + 1500ms;
        std::jthread waiter([&, &receiver = rx] { got = receiver.recv_until(clock, deadline, stop.get_token()); });
        // Holds act back until the receiver is parked; otherwise a case could pass without any
        // waiter being woken.
        clock.wait_for_sleepers(1);
        c.act(clock, sender, stop);
        waiter.join();
        EXPECT_EQ(got, c.expected);
        // Whatever ended the wait, the receiver must no longer be registered with the clock.
        EXPECT_EQ(clock.sleepers(), 0u);
    }
}

TEST(Channel, RecvUntilAnswersWithoutWaiting) {
    const auto past = base::system_clock().now() - 1s;
    auto [tx, rx] = base::unbounded_channel<int>();
    EXPECT_EQ(rx.recv_until(base::system_clock(), past), std::unexpected(RecvFailure::timeout));

    std::stop_source stop;
    stop.request_stop();
    const auto far = base::system_clock().now() + 1h;
    // The deadline is an hour away, so only the stop requested beforehand can make this return at
    // once.
    EXPECT_EQ(rx.recv_until(base::system_clock(), far, stop.get_token()), std::unexpected(RecvFailure::cancelled));

    ASSERT_TRUE(tx.send(1));
    // Deadline passed and stop requested, yet the queued value is still delivered.
    EXPECT_EQ(rx.recv_until(base::system_clock(), past, stop.get_token()), 1);  // a value wins over both
}

TEST(Channel, StressManyProducersLoseNothingAndKeepOrder) {
    constexpr int producers = 8;
    // Far fewer places than messages, so producers are likely to meet a full queue and wait for
    // room.
    auto [tx, rx] = base::bounded_channel<std::pair<int, int>>(256);
    {
        std::vector<std::jthread> threads;
        for (int p = 0; p < producers; ++p) {
            // Each producer sends through its own copy. The original is dropped below, so the recv
            // loop ends when the last producer finishes; were it kept, that loop would wait
            // forever.
            threads.emplace_back([p, sender = tx]() mutable {
                for (int i = 0; i < stress_messages_per_producer; ++i) ASSERT_TRUE(sender.send({p, i}));
            });
        }
        { auto gone = std::move(tx); }
        std::vector<int> next(producers, 0);
        while (auto message = rx.recv()) {
            auto [p, i] = *message;
            // Equality with the next expected index catches a lost, repeated or reordered message.
            // Producers are tracked apart because their messages may interleave.
            ASSERT_EQ(i, next[p]) << "producer " << p;
            ++next[p];
        }
        // Catches messages lost at the end of a producer's run, which leave no later index to
        // reveal the gap.
        for (int p = 0; p < producers; ++p) EXPECT_EQ(next[p], stress_messages_per_producer) << "producer " << p;
    }
}

}  // namespace
