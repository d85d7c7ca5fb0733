/*
 * Runs searches one at a time in arrival order and drops those a newer one has overtaken. Each
 * call raises highest_ before it queues, so calls ahead of it can see they are stale when their
 * turn comes.
 */
#include "velk_terminal/commands/files/newest_wins.hpp"

namespace velk_terminal::commands::files {

bool NewestWins::run(std::uint64_t seq, const std::function<void()>& search) {
    std::uint64_t seen = highest_.load();
    while (seen < seq && !highest_.compare_exchange_weak(seen, seq)) {
    }
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
    lock.unlock();
    // The turn passes on however this one ends.
    struct PassTurn {
        NewestWins& gate;
        ~PassTurn() {
            {
                std::lock_guard hold(gate.mutex_);
                ++gate.serving_;
            }
            gate.turn_.notify_all();
        }
    } pass{*this};
    // With 5 waiting and 6 already announced, 5 returns false without searching; an equal number
    // still runs.
    if (highest_.load() > seq) return false;
    search();
    return true;
}

}  // namespace velk_terminal::commands::files
