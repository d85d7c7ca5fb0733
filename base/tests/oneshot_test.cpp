/*
 * Tests a channel that carries one value from one sender to one receiver. The receiver can poll
 * with try_get or block with wait and wait_until, and the tests check what it is told when no
 * value comes. Sending takes the sender as an rvalue, which uses it up. Waits with a deadline run
 * on a ManualClock, so time moves only when a case advances it.
 */
#include "base/oneshot.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using base::RecvFailure;

TEST(Oneshot, DeliversOneValueOnce) {
    auto [tx, rx] = base::oneshot<std::string>();
    EXPECT_EQ(rx.try_get(), std::unexpected(RecvFailure::empty));

    std::jthread replier([sender = std::move(tx)]() mutable { EXPECT_TRUE(std::move(sender).send("done")); });
    EXPECT_EQ(rx.wait(), "done");
    // The first wait took the value, so the channel now counts as closed: wait gives nullopt, and
    // try_get names the reason.
    EXPECT_EQ(rx.wait(), std::nullopt);
    EXPECT_EQ(rx.try_get(), std::unexpected(RecvFailure::closed));
}

TEST(Oneshot, DroppedUnsentIsClosed) {
    auto [tx, rx] = base::oneshot<int>();
    // The sender moves into the thread's callable and is destroyed with it unsent, which must end
    // the wait below.
    std::jthread dropper([sender = std::move(tx)] {});
    EXPECT_EQ(rx.wait(std::stop_token{}), std::unexpected(RecvFailure::closed));

    auto [moved_tx, moved_rx] = base::oneshot<int>();
    auto kept = std::move(moved_tx);  // the moved-from sender going is not the sender going
    { auto emptied = std::move(moved_tx); }
    EXPECT_EQ(moved_rx.try_get(), std::unexpected(RecvFailure::empty));
    EXPECT_TRUE(std::move(kept).send(1));
    EXPECT_EQ(moved_rx.try_get(), 1);
}

TEST(Oneshot, SendToDroppedReceiverFails) {
    auto [tx, rx] = base::oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(std::move(tx).send(1));
}

TEST(Oneshot, WaitUntilWakesForEachReason) {
    struct Case {
        const char* name;
        std::function<void(base::ManualClock&, std::optional<base::OneshotSender<int>>&, std::stop_source&)> act;
        std::expected<int, RecvFailure> expected;
    };
    const std::vector<Case> cases = {
        {"reply", [](auto&, auto& tx, auto&) { EXPECT_TRUE(std::move(*tx).send(5)); }, 5},
        {"sender dropped", [](auto&, auto& tx, auto&) { tx.reset(); }, std::unexpected(RecvFailure::closed)},
        {"deadline passes", [](auto& clock, auto&, auto&) { clock.advance(3s); },
         std::unexpected(RecvFailure::timeout)},
        {"stop requested", [](auto&, auto&, auto& stop) { stop.request_stop(); },
         std::unexpected(RecvFailure::cancelled)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::ManualClock clock;
        auto [tx, rx] = base::oneshot<int>();
        // Held in an optional so that a case can destroy the sender with reset().
        std::optional<base::OneshotSender<int>> sender = std::move(tx);
        std::stop_source stop;
        std::expected<int, RecvFailure> got = std::unexpected(RecvFailure::empty);
        const auto deadline = clock.now() + 3s;
        std::jthread waiter([&, &receiver = rx] { got = receiver.wait_until(clock, deadline, stop.get_token()); });
        // Holds the action back until the waiter sleeps on the clock. Otherwise the outcome could
        // be there before wait_until blocks, and the waking would go untested.
        clock.wait_for_sleepers(1);
        c.act(clock, sender, stop);
        // `got` is written by the waiter's thread, so it may be read only after the join.
        waiter.join();
        EXPECT_EQ(got, c.expected);
    }
}

}  // namespace
