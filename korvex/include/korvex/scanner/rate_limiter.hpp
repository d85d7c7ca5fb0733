#pragma once
// The cataloger's pace: a token bucket holding at most one second's worth of
// files, so a burst of `rate` files goes through at once and then about one
// file every 1/rate seconds. A batch is accounted whole and waits once for
// what the bucket lacks: a wait a file would cost the kernel a sleep and a
// wake each. A rate of 0 admits everything at once.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "base/clock.hpp"

namespace korvex::scanner::rate_limiter {

class RateLimiter {
public:
    // Starts full. The clock must outlive the limiter.
    explicit RateLimiter(std::uint32_t files_per_sec, const base::Clock& clock = base::system_clock());

    // Takes `files` tokens at once, the bucket going into debt for what it
    // lacks, and answers how long the taker must wait for that debt to be
    // paid off: zero while the bucket had enough.
    base::Clock::duration take(std::size_t files);

    // Takes `files` tokens, sleeping on the clock once for what the bucket
    // lacked; false when stop was requested first.
    bool acquire(std::size_t files, std::stop_token stop = {});

    std::uint32_t rate() const { return rate_; }

private:
    void refill();  // under mutex_

    const std::uint32_t rate_;
    const base::Clock* clock_;
    std::mutex mutex_;
    double tokens_;  // below zero: owed by a batch still waiting
    base::Clock::time_point last_refill_;
};

}  // namespace korvex::scanner::rate_limiter
