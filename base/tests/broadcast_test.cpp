/*
 * Exercises the broadcast channel, in which each receiver reads the same stream at its own pace
 * from a ring of fixed size. The single-threaded tests pin down lag counts, subscription counts
 * and what is left to read once the senders are gone. The threaded ones park receivers on a manual
 * clock or run senders against receivers, and rely on jthread scopes to join before results are
 * read.
 */
#include "base/broadcast.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using base::BroadcastFailure;
using base::Lagged;
using base::RecvFailure;

#if defined(__SANITIZE_THREAD__)
// Fewer rounds under ThreadSanitizer, which slows each memory access and lock considerably.
constexpr int stress_values_per_sender = 5'000;
#else
constexpr int stress_values_per_sender = 50'000;
#endif

// Stops at the first failure of whatever kind, a Lagged report included, and drops it. Tests that
// expect a lag therefore take that report with try_recv before they drain.
template <class T>
std::vector<T> drain(base::BroadcastReceiver<T>& rx) {
    std::vector<T> values;
    while (auto value = rx.try_recv()) values.push_back(*value);
    return values;
}

TEST(Broadcast, SlowReceiverIsToldWhatItMissedThenGoesOn) {
    auto tx = base::broadcast<int>(4);
    auto slow = tx.subscribe();
    auto keeping_up = tx.subscribe();
    for (int i = 0; i < 10; ++i) {
        tx.send(i);
        EXPECT_EQ(keeping_up.try_recv(), i);
    }

    // The ring holds 4 of the 10 values sent, 6 to 9, so 0 to 5 are the six missed. The report
    // comes once, ahead of the values that remain.
    EXPECT_EQ(slow.try_recv(), std::unexpected(BroadcastFailure{Lagged{6}}));
    EXPECT_EQ(drain(slow), (std::vector{6, 7, 8, 9}));
    EXPECT_EQ(slow.try_recv(), std::unexpected(BroadcastFailure{RecvFailure::empty}));

    // Falling behind again is reported again, counted from where it stopped.
    for (int i = 10; i < 15; ++i) tx.send(i);
    // The receiver had read up to 9. Five more values went into four places, so only 10 is lost.
    EXPECT_EQ(slow.try_recv(), std::unexpected(BroadcastFailure{Lagged{1}}));
    EXPECT_EQ(drain(slow), (std::vector{11, 12, 13, 14}));
}

TEST(Broadcast, LateSubscriberSeesOnlyNewValues) {
    auto tx = base::broadcast<int>(8);
    // send returns the number of receivers subscribed at that moment, which is 0 here and not an
    // error.
    EXPECT_EQ(tx.send(1), 0u);  // nobody listening
    auto early = tx.subscribe();
    EXPECT_EQ(tx.send(2), 1u);
    auto late = tx.subscribe();
    EXPECT_EQ(late.try_recv(), std::unexpected(BroadcastFailure{RecvFailure::empty}));
    EXPECT_EQ(tx.send(3), 2u);

    EXPECT_EQ(drain(early), (std::vector{2, 3}));
    EXPECT_EQ(drain(late), (std::vector{3}));
}

TEST(Broadcast, ReceiverCountFollowsSubscriptions) {
    auto tx = base::broadcast<int>(1);
    auto copy = tx;
    auto first = copy.subscribe();
    std::optional<base::BroadcastReceiver<int>> second = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);

    auto moved = std::move(*second);  // a moved-from receiver does not count twice
    // Destroys the moved-from receiver, which must not lower the count either: first and moved
    // remain.
    second.reset();
    EXPECT_EQ(tx.receiver_count(), 2u);
    { auto gone = std::move(moved); }
    EXPECT_EQ(copy.receiver_count(), 1u);
    EXPECT_EQ(copy.send(1), 1u);
}

TEST(Broadcast, ReceiversDrainAfterTheLastSenderGoes) {
    auto tx = base::broadcast<int>(2);
    auto copy = tx;
    auto rx = tx.subscribe();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv(), std::unexpected(BroadcastFailure{RecvFailure::empty}));  // a copy still sends

    for (int i = 1; i <= 3; ++i) copy.send(i);
    { auto gone = std::move(copy); }
    // Three values went into a ring of two, so 1 is gone. The lag and the values left are handed
    // out before closed is reported.
    EXPECT_EQ(rx.recv(), std::unexpected(BroadcastFailure{Lagged{1}}));
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), 3);
    EXPECT_EQ(rx.recv(), std::unexpected(BroadcastFailure{RecvFailure::closed}));
    EXPECT_EQ(rx.try_recv(), std::unexpected(BroadcastFailure{RecvFailure::closed}));
}

// Two receivers parked on a manual clock, and what ends both waits.
TEST(Broadcast, RecvUntilWakesEveryWaiterForEachReason) {
    struct Case {
        const char* name;
        // The sender comes in an optional so that a case can destroy the last one with reset().
        std::function<void(base::ManualClock&, std::optional<base::BroadcastSender<int>>&, std::stop_source&)> act;
        std::expected<int, BroadcastFailure> expected;
    };
    const std::vector<Case> cases = {
        {"value sent", [](auto&, auto& tx, auto&) { EXPECT_EQ(tx->send(4), 2u); }, 4},
        {"last sender goes", [](auto&, auto& tx, auto&) { tx.reset(); },
         std::unexpected(BroadcastFailure{RecvFailure::closed})},
        {"deadline passes", [](auto& clock, auto&, auto&) { clock.advance(20s); },
         std::unexpected(BroadcastFailure{RecvFailure::timeout})},
        {"stop requested", [](auto&, auto&, auto& stop) { stop.request_stop(); },
         std::unexpected(BroadcastFailure{RecvFailure::cancelled})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::ManualClock clock;
        std::optional<base::BroadcastSender<int>> tx = base::broadcast<int>(4);
        std::stop_source stop;
        const auto deadline = clock.now() + 20s;
        // Starts as empty, which no case expects, so a waiter that never stored its result fails
        // the comparison.
        std::vector<std::expected<int, BroadcastFailure>> got(2, std::unexpected(RecvFailure::empty));
        {
            // The closing brace of this scope joins both waiters, so got is read only after they
            // have written to it.
            std::vector<std::jthread> waiters;
            for (auto& result : got) {
                // The init-capture subscribes on this thread, before the new one starts. Both
                // receivers thus exist when act runs, and the send in the first case can count 2.
                waiters.emplace_back([&, rx = tx->subscribe()]() mutable {
                    result = rx.recv_until(clock, deadline, stop.get_token());
                });
            }
            // Without this, act could run before a receiver waits, and the case would no longer
            // test a wake-up.
            clock.wait_for_sleepers(2);
            c.act(clock, tx, stop);
        }
        EXPECT_EQ(got[0], c.expected);
        EXPECT_EQ(got[1], c.expected);
    }
}

// Several senders and receivers at once, in a ring small enough to lag: each receiver
// accounts for every value as taken or missed, and never sees one twice or out of order.
TEST(Broadcast, StressEveryValueIsTakenOrCountedMissed) {
    constexpr int senders = 4;
    constexpr int receivers = 4;
    auto tx = base::broadcast<std::pair<int, int>>(16);

    struct Tally {
        std::uint64_t taken = 0;
        std::uint64_t missed = 0;
        bool in_order = true;
    };
    std::vector<Tally> tallies(receivers);
    {
        std::vector<std::jthread> threads;
        for (auto& tally : tallies) {
            // Subscribing here, before any sender thread is started, lets each receiver account
            // for the full number of values.
            threads.emplace_back([&tally, rx = tx.subscribe()]() mutable {
                // Last index seen from each sender. Order is checked per sender only, as values of
                // different senders may interleave freely.
                std::vector<int> last(senders, -1);
                while (true) {
                    auto value = rx.recv();
                    if (value) {
                        auto [s, i] = *value;
                        // Strictly greater rejects repeats and reordering but lets gaps through,
                        // since a lag may skip values.
                        tally.in_order = tally.in_order && i > last[s];
                        last[s] = i;
                        ++tally.taken;
                    } else if (auto* lag = std::get_if<Lagged>(&value.error())) {
                        tally.missed += lag->missed;
                    } else {
                        // With no deadline or stop token in play, this is the closed channel and
                        // ends the thread.
                        break;
                    }
                }
            });
        }
        for (int s = 0; s < senders; ++s) {
            // Each thread owns a copy of the sender. Once the original is dropped below, the
            // channel closes when the last of these threads ends; otherwise the receivers would
            // wait forever and the join would hang.
            threads.emplace_back([s, sender = tx]() mutable {
                for (int i = 0; i < stress_values_per_sender; ++i) sender.send({s, i});
            });
        }
        { auto gone = std::move(tx); }
    }
    for (const Tally& tally : tallies) {
        EXPECT_TRUE(tally.in_order);
        // With 50'000 values from each of 4 senders, taken and missed must add up to 200'000 for
        // each receiver.
        EXPECT_EQ(tally.taken + tally.missed, std::uint64_t{senders} * stress_values_per_sender);
    }
}

}  // namespace
