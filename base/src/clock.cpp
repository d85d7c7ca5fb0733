#include "base/clock.hpp"

#include <algorithm>
#include <utility>

namespace base {

Clock::~Clock() = default;

bool Clock::sleep_until(time_point deadline, std::stop_token stop) const {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    wait_until(lock, cv, deadline, std::move(stop), [] { return false; });
    return now() >= deadline;
}

bool Clock::sleep_for(duration d, std::stop_token stop) const {
    const time_point start = now();
    const time_point deadline = d < time_point::max() - start ? start + d : time_point::max();
    return sleep_until(deadline, std::move(stop));
}

namespace {

class SystemClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }

    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                    time_point deadline, std::stop_token stop,
                    const std::function<bool()>& ready) const override {
        return cv.wait_until(lock, std::move(stop), deadline, std::ref(ready));
    }
};

}  // namespace

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

ManualClock::ManualClock(time_point start) : now_(start.time_since_epoch().count()) {}

Clock::time_point ManualClock::now() const {
    return time_point(duration(now_.load()));
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                             time_point deadline, std::stop_token stop,
                             const std::function<bool()>& ready) const {
    const auto due = [&] { return ready() || now() >= deadline; };
    if (due() || stop.stop_requested()) return ready();

    // advance() takes our mutex and then each sleeper's, so enrolling must never hold
    // the sleeper's mutex while taking ours. The predicate is checked again after
    // relocking, and advance() stores the time before notifying: no wake-up is lost.
    const Sleeper sleeper{lock.mutex(), &cv};
    lock.unlock();
    enroll(sleeper);
    lock.lock();
    cv.wait(lock, stop, due);
    lock.unlock();
    withdraw(sleeper);
    lock.lock();
    return ready();
}

void ManualClock::advance(duration d) {
    const std::lock_guard lock(mutex_);
    now_ += d.count();
    wake_sleepers();
}

void ManualClock::set(time_point t) {
    const std::lock_guard lock(mutex_);
    now_ = t.time_since_epoch().count();
    wake_sleepers();
}

std::size_t ManualClock::sleepers() const {
    const std::lock_guard lock(mutex_);
    return sleepers_.size();
}

void ManualClock::wait_for_sleepers(std::size_t count) const {
    std::unique_lock lock(mutex_);
    sleepers_changed_.wait(lock, [&] { return sleepers_.size() >= count; });
}

void ManualClock::enroll(const Sleeper& sleeper) const {
    const std::lock_guard lock(mutex_);
    sleepers_.push_back(&sleeper);
    sleepers_changed_.notify_all();
}

void ManualClock::withdraw(const Sleeper& sleeper) const {
    const std::lock_guard lock(mutex_);
    std::erase(sleepers_, &sleeper);
}

// Called with mutex_ held, which keeps every enrolled sleeper alive meanwhile.
void ManualClock::wake_sleepers() const {
    for (const Sleeper* sleeper : sleepers_) {
        const std::lock_guard lock(*sleeper->mutex);
        sleeper->cv->notify_all();
    }
}

Interval::Interval(const Clock& clock, Clock::duration period)
    : clock_(&clock), period_(std::max(period, Clock::duration(1))), next_(clock.now() + period_) {}

bool Interval::tick(std::stop_token stop) {
    if (!clock_->sleep_until(next_, std::move(stop))) return false;
    // Stay on the grid; a tick already due again is one missed while we were late.
    const Clock::time_point now = clock_->now();
    next_ += period_;
    if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
    return true;
}

}  // namespace base
