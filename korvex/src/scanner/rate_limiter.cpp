#include "korvex/scanner/rate_limiter.hpp"

#include <algorithm>
#include <chrono>

namespace korvex::scanner::rate_limiter {

RateLimiter::RateLimiter(std::uint32_t files_per_sec, const base::Clock& clock)
    : rate_(files_per_sec), clock_(&clock), tokens_(files_per_sec), last_refill_(clock.now()) {}

void RateLimiter::refill() {
    const auto now = clock_->now();
    const auto elapsed = std::max(now - last_refill_, base::Clock::duration::zero());
    const double fresh = std::min(std::chrono::duration<double>(elapsed).count() * rate_, double(rate_));
    if (fresh > 0) {
        tokens_ = std::min(tokens_ + fresh, double(rate_));
        last_refill_ = now;
    }
}

bool RateLimiter::acquire(std::stop_token stop) {
    if (rate_ == 0) return true;
    // Never less than a millisecond between looks, however high the rate.
    const auto pause = std::chrono::milliseconds(std::max<std::uint32_t>(1000 / rate_, 1));
    while (!stop.stop_requested()) {
        {
            const std::lock_guard lock(mutex_);
            refill();
            if (tokens_ >= 1.0) {
                tokens_ -= 1.0;
                return true;
            }
        }
        if (!clock_->sleep_for(pause, stop)) return false;
    }
    return false;
}

}  // namespace korvex::scanner::rate_limiter
