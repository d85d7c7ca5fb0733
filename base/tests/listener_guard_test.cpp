/*
 * Checks three pieces that keep an accept loop within bounds: a count of places for connections
 * not yet proven, a pause that grows while accepts fail, and a throttle that thins out repeated
 * log lines. Copies of a PendingConnections share one count, and a Slot gives its place back when
 * it is destroyed or assigned over, so the tests watch the count as slots move about. The backoff
 * and the throttle are driven by plain calls and made-up time points, so nothing here sleeps.
 */
#include "base/listener_guard.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "velk_testing/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using base::Clock;

TEST(PendingConnectionCap, AQuarterOfTheDescriptorLimitWithinBounds) {
    struct Case {
        std::uint64_t descriptor_limit;
        std::size_t cap;
    };
    // The result is a quarter of the limit, held between 16 and 1024: 20 / 4 = 5 is raised to 16,
    // 128 / 4 = 32 stands, and 4100 / 4 = 1025 is cut to 1024.
    const Case cases[] = {
        {0, 16},
        {20, 16},
        {64, 16},
        {128, 32},
        {1024, 256},
        {4096, 1024},
        {4100, 1024},
        {1'048'576, 1024},
        {std::numeric_limits<std::uint64_t>::max(), 1024},
    };
    for (const Case& c : cases) EXPECT_EQ(base::pending_connection_cap(c.descriptor_limit), c.cap) << c.descriptor_limit;
}

TEST(PendingConnections, RefusesPastTheCapUntilASlotIsGivenBack) {
    base::PendingConnections pending(3);
    const base::PendingConnections same_count = pending;
    std::vector<base::PendingConnections::Slot> slots;
    while (auto slot = pending.try_take()) slots.push_back(std::move(*slot));
    EXPECT_EQ(slots.size(), 3u);
    EXPECT_EQ(same_count.held(), 3u);

    // Moving a slot keeps one place; dropping it frees exactly one.
    auto moved = std::move(slots.back());
    // Destroys the moved-from slot. It must give nothing back, since `moved` now holds the place.
    slots.pop_back();
    EXPECT_FALSE(pending.try_take());
    { const auto dropped = std::move(moved); }
    EXPECT_EQ(pending.held(), 2u);
    auto again = pending.try_take();
    ASSERT_TRUE(again);
    EXPECT_FALSE(pending.try_take());

    // Assigning over a slot gives the old place back.
    *again = std::move(slots.front());
    // Three were held before: two in `slots` and one in `again`. The assignment frees the one and
    // carries the other over, which leaves 2.
    EXPECT_EQ(pending.held(), 2u);
}

TEST(PendingConnections, ASlotMayOutliveTheListener) {
    std::optional<base::PendingConnections::Slot> slot;
    {
        base::PendingConnections pending(1);
        slot = pending.try_take();
        ASSERT_TRUE(slot);
    }
    slot.reset();  // gives back into a count nobody else holds; must not touch freed memory
}

TEST(AcceptBackoff, DoublesUpToOneSecondAndStartsOverAfterASuccess) {
    base::AcceptBackoff backoff;
    const std::vector<std::chrono::milliseconds> expected{50ms, 100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
    for (const auto pause : expected) EXPECT_EQ(backoff.after_failure(), pause);
    backoff.reset();
    EXPECT_EQ(backoff.after_failure(), 50ms);
    EXPECT_EQ(backoff.after_failure(), 100ms);
}

TEST(LogThrottle, OneLinePerIntervalCountingTheOnesHeldBack) {
    base::LogThrottle throttle(1s);
    struct Case {
        Clock::duration at;
        std::optional<std::size_t> admitted;  // held back before it, when it goes out
    };
    const Case cases[] = {
        {0ms, 0},               // the first line always goes out
        {50ms, std::nullopt},   //
        {150ms, std::nullopt},  //
        {999ms, std::nullopt},  // just inside the interval
        {1000ms, 3},            // a whole interval after the last line written
        {1500ms, std::nullopt},
        {5000ms, 1},
        {6000ms, 0},
    };
    const Clock::time_point start(1h);
    // One throttle runs through all the cases, so their order matters: 50, 150 and 999 ms are held
    // back and 1000 ms reports 3, then 1500 ms is held back and 5000 ms reports 1.
    for (const Case& c : cases) {
        EXPECT_EQ(throttle.admit(start + c.at), c.admitted) << std::chrono::duration_cast<std::chrono::milliseconds>(c.at).count() << " ms";
    }
}

TEST(LogThrottle, WarnsWithTheCountHeldBack) {
    const velk_testing::LogCapture log;
    base::LogThrottle throttle(1s);
    const Clock::time_point start(1h);
    for (const auto at : {0ms, 10ms, 20ms, 1020ms}) throttle.warn("base::listener", "accept failed: boom", start + at);
    EXPECT_EQ(log.count("accept failed: boom"), 2u) << log.text();
    EXPECT_TRUE(log.has("base::listener: accept failed: boom (2 more held back)")) << log.text();
}

}  // namespace
