#include "base/clock.hpp"

#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using base::Clock;

// Sleepers at the delays services use; each wakes on the advance that reaches its
// deadline and not before, and sees the clock at or past it.
TEST(ManualClock, SleepersWakeWhenTheClockReachesTheirDeadline) {
    base::ManualClock clock(Clock::time_point(1h));
    const std::vector<Clock::duration> delays = {500ms, 1500ms, 3s};
    struct Woke {
        bool slept_through = false;
        Clock::time_point at{};
    };
    std::vector<Woke> woke(delays.size());
    std::vector<std::jthread> sleepers;
    for (std::size_t i = 0; i < delays.size(); ++i) {
        sleepers.emplace_back([&, i] {
            woke[i].slept_through = clock.sleep_for(delays[i]);
            woke[i].at = clock.now();
        });
    }
    clock.wait_for_sleepers(delays.size());

    const std::vector<Clock::duration> steps = {500ms, 1s, 1500ms};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        clock.advance(steps[i]);
        sleepers[i].join();
        EXPECT_TRUE(woke[i].slept_through);
        EXPECT_GE(woke[i].at, Clock::time_point(1h) + delays[i]);
        EXPECT_EQ(clock.sleepers(), delays.size() - i - 1) << "a later sleeper woke early";
    }
}

TEST(ManualClock, SetMovesTimeAndStopEndsASleep) {
    base::ManualClock clock;
    std::jthread sleeper([&](std::stop_token stop) { EXPECT_FALSE(clock.sleep_for(20s, stop)); });
    clock.wait_for_sleepers(1);
    clock.set(Clock::time_point(19s));
    EXPECT_EQ(clock.now(), Clock::time_point(19s));
    sleeper.request_stop();
    sleeper.join();
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(SystemClock, SleepsReturnAtOnceWhenDueOrStopped) {
    const Clock& clock = base::system_clock();
    EXPECT_TRUE(clock.sleep_for(0s));
    EXPECT_TRUE(clock.sleep_until(clock.now() - 1s));

    // Too long to add to now(): sleeps until stopped rather than overflowing into the past.
    std::jthread sleeper([&](std::stop_token stop) { EXPECT_FALSE(base::sleep_for(clock, Clock::duration::max(), stop)); });
    sleeper.request_stop();
}

TEST(Interval, TicksStayOnTheGridAndSkipMissedTicks) {
    base::ManualClock clock;
    base::Interval every(clock, 1s);
    EXPECT_EQ(every.next_tick(), Clock::time_point(1s));

    struct Step {
        Clock::duration advance;  // before the tick, so it is already due
        Clock::time_point next;
    };
    const std::vector<Step> steps = {
        {1200ms, Clock::time_point(2s)},  // late work does not drift the grid
        {2500ms, Clock::time_point(4s)},  // at 3.7 s: the 2 s tick is taken once, 3 s skipped
        {1300ms, Clock::time_point(6s)},  // at exactly 5 s: the 4 s tick taken, 5 s skipped
    };
    for (const Step& step : steps) {
        clock.advance(step.advance);
        ASSERT_TRUE(every.tick());
        EXPECT_EQ(every.next_tick(), step.next);
    }

    std::jthread ticker([&](std::stop_token stop) {
        EXPECT_TRUE(every.tick(stop));
        EXPECT_EQ(clock.now(), Clock::time_point(6s));
        EXPECT_FALSE(every.tick(stop));
    });
    clock.wait_for_sleepers(1);
    clock.advance(1s);
    ticker.request_stop();
}

}  // namespace
