#include "korvex/scanner/rate_limiter.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(RateLimiter, AdmitsABurstOfOneSecondThenPacesOnTheClock) {
    base::ManualClock clock;
    korvex::scanner::rate_limiter::RateLimiter unlimited(0, clock);
    for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(unlimited.acquire());

    korvex::scanner::rate_limiter::RateLimiter limiter(2, clock);
    EXPECT_TRUE(limiter.acquire());
    EXPECT_TRUE(limiter.acquire());
    std::atomic<bool> third{false};
    std::jthread waiter([&] { third = limiter.acquire(); });
    clock.wait_for_sleepers(1);
    EXPECT_FALSE(third);
    clock.advance(std::chrono::milliseconds(500));
    waiter.join();
    EXPECT_TRUE(third);

    std::jthread stopped([&](std::stop_token stop) { EXPECT_FALSE(limiter.acquire(stop)); });
    clock.wait_for_sleepers(1);
    stopped.request_stop();
}

}  // namespace
