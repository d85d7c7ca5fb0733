#pragma once
// The cataloger's pace: a token bucket holding at most one second's worth of
// files, so a burst of `rate` files goes through at once and then about one
// file every 1/rate seconds. A rate of 0 admits everything at once.

#include <cstdint>
#include <mutex>
#include <stop_token>

#include "base/clock.hpp"

namespace korvex::scanner::rate_limiter {

class RateLimiter {
public:
    // Starts full. The clock must outlive the limiter.
    explicit RateLimiter(std::uint32_t files_per_sec, const base::Clock& clock = base::system_clock());

    // Takes one token, sleeping on the clock until one is there; false when
    // stop was requested first.
    bool acquire(std::stop_token stop = {});

    std::uint32_t rate() const { return rate_; }

private:
    void refill();  // under mutex_

    const std::uint32_t rate_;
    const base::Clock* clock_;
    std::mutex mutex_;
    double tokens_;
    base::Clock::time_point last_refill_;
};

}  // namespace korvex::scanner::rate_limiter
