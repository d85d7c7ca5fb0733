/*
 * Checks the pacing of files on a hand-moved clock. acquire sleeps until its files are admitted or
 * a stop is asked for, while take only returns the wait and leaves the sleeping to its caller.
 * Both draw on a bucket that starts full with one second's worth of files.
 */
#include "korvex/scanner/rate_limiter.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(RateLimiter, AdmitsABurstOfOneSecondThenPacesOnTheClock) {
    base::ManualClock clock;
    // A rate of 0 means no limit: the clock never moves here, so a single wait would hang the
    // loop.
    korvex::scanner::rate_limiter::RateLimiter unlimited(0, clock);
    for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(unlimited.acquire(1));

    korvex::scanner::rate_limiter::RateLimiter limiter(2, clock);
    EXPECT_TRUE(limiter.acquire(1));
    EXPECT_TRUE(limiter.acquire(1));
    std::atomic<bool> third{false};
    std::jthread waiter([&] { third = limiter.acquire(1); });
    // The clock may move only once the waiter sleeps on it; moved earlier, the half second would
    // pass before the wait began. At 2 files a second the third file is due after 500 ms.
    clock.wait_for_sleepers(1);
    EXPECT_FALSE(third);
    clock.advance(std::chrono::milliseconds(500));
    waiter.join();
    EXPECT_TRUE(third);

    // The clock stands still from here on, so only the stop request can end this wait, and acquire
    // then answers false.
    std::jthread stopped([&](std::stop_token stop) { EXPECT_FALSE(limiter.acquire(1, stop)); });
    clock.wait_for_sleepers(1);
    stopped.request_stop();
}

// One step of a run: the clock moved on, then a batch taken.
struct Step {
    std::chrono::milliseconds after;
    std::size_t files;
    std::chrono::milliseconds wait;  // what the batch must wait
};

struct PaceCase {
    const char* name;
    std::uint32_t rate;
    std::vector<Step> steps;
};

// A batch waits once for what the bucket lacks; a taker that waited as told
// leaves the bucket empty, not in debt, for the next one.
TEST(RateLimiter, ABatchWaitsOnceForWhatTheBucketLacks) {
    using std::chrono::milliseconds;
    // Traced for the batch in debt: at rate 2 the bucket holds 2, so 1000 files lack 998 and wait
    // 499 s. After that the bucket stands at 0, and 2 more files wait 1 s. After the long rest the
    // bucket holds 100, not 6000, so 300 files lack 200 and wait 2 s.
    const std::vector<PaceCase> cases = {
        {"unpaced", 0, {{milliseconds(0), 16'000, milliseconds(0)}, {milliseconds(0), 16'000, milliseconds(0)}}},
        {"a full bucket's burst, then a second a full batch",
         1000,
         {{milliseconds(0), 1000, milliseconds(0)},
          {milliseconds(0), 1000, milliseconds(1000)},
          {milliseconds(1000), 1000, milliseconds(1000)},
          {milliseconds(1000), 250, milliseconds(250)}}},
        {"work spread thinner than the rate never waits",
         1000,
         {{milliseconds(0), 1000, milliseconds(0)},
          {milliseconds(500), 500, milliseconds(0)},
          {milliseconds(500), 500, milliseconds(0)}}},
        {"a batch larger than the bucket runs into debt",
         2,
         {{milliseconds(0), 1000, milliseconds(499'000)}, {milliseconds(499'000), 2, milliseconds(1000)}}},
        {"a long rest fills the bucket no more than a second's worth",
         100,
         {{milliseconds(0), 100, milliseconds(0)}, {milliseconds(60'000), 300, milliseconds(2000)}}},
        {"a wait is rounded up, never short", 3, {{milliseconds(0), 4, milliseconds(334)}}},
    };
    for (const PaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        base::ManualClock clock;
        korvex::scanner::rate_limiter::RateLimiter limiter(c.rate, clock);
        for (const Step& step : c.steps) {
            clock.advance(step.after);
            // Rounding up matters at rate 3, where one missing file takes 333.3 ms and must count
            // as 334.
            EXPECT_EQ(std::chrono::ceil<milliseconds>(limiter.take(step.files)), step.wait);
        }
    }
}

}  // namespace
