#pragma once
// Time for deadlines and periodic work, behind an interface so that tests of rules
// such as "every 20 s" or "quiet for 1.5 s" move a ManualClock instead of sleeping.
// Wall-clock (Unix) time is not this module's business: this is for deadlines only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace base {

class Clock {
public:
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;

    virtual ~Clock();

    virtual time_point now() const = 0;

    // Waits on cv, whose mutex `lock` holds, until ready() is true, the deadline passes
    // on this clock, or stop is requested; answers ready(). Whoever makes ready() true
    // notifies cv while holding that mutex. The one waiting primitive a clock must
    // offer: channels build their timed receives on it, so they work with any clock.
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            time_point deadline, std::stop_token stop,
                            const std::function<bool()>& ready) const = 0;

    // Waits until deadline; false when stop was requested first.
    bool sleep_until(time_point deadline, std::stop_token stop = {}) const;
    // A duration too long to add to now() sleeps until stopped.
    bool sleep_for(duration d, std::stop_token stop = {}) const;
};

// The steady clock, sleeping for real.
const Clock& system_clock();

inline bool sleep_for(const Clock& clock, Clock::duration d, std::stop_token stop = {}) {
    return clock.sleep_for(d, stop);
}

// A clock that moves only when told. Waiters parked on it wake when it is moved past
// their deadline, so a test parks a waiter, checks sleepers(), then advances.
class ManualClock final : public Clock {
public:
    explicit ManualClock(time_point start = time_point{});

    time_point now() const override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                    time_point deadline, std::stop_token stop,
                    const std::function<bool()>& ready) const override;

    void advance(duration d);
    void set(time_point t);

    // Waiters parked on this clock right now.
    std::size_t sleepers() const;
    // Blocks until at least `count` waiters are parked, so a test advances only then.
    void wait_for_sleepers(std::size_t count) const;

private:
    // A parked waiter: the mutex and condition variable it waits with.
    struct Sleeper {
        std::mutex* mutex;
        std::condition_variable_any* cv;
    };

    void enroll(const Sleeper& sleeper) const;
    void withdraw(const Sleeper& sleeper) const;
    void wake_sleepers() const;

    // Atomic so that a waiter reads it under its own mutex without taking ours.
    std::atomic<duration::rep> now_;
    mutable std::mutex mutex_;
    mutable std::condition_variable sleepers_changed_;
    mutable std::vector<const Sleeper*> sleepers_;
};

// Ticks on a fixed grid, start + k * period, so time spent between ticks does not
// drift the schedule: what services need for "every N seconds" loops. A tick that
// comes late is taken once at once; the ticks missed meanwhile are skipped.
// (A debounce needs no type of its own: Receiver::recv_until with a deadline moved
// on by each value received.)
class Interval {
public:
    // The first tick is one period from now. A period below 1 ns is taken as 1 ns.
    Interval(const Clock& clock, Clock::duration period);

    // Waits for the next tick; false when stop was requested first.
    bool tick(std::stop_token stop = {});

    Clock::time_point next_tick() const { return next_; }

private:
    const Clock* clock_;
    Clock::duration period_;
    Clock::time_point next_;
};

}  // namespace base
