#pragma once
// A gate for numbered searches where only the newest matters: searches run
// one at a time in arrival order, and one that a higher number overtook
// while it waited gives up instead of running.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace velk_terminal::commands::files {

class NewestWins {
public:
    // Runs `search` and answers true, or answers false when a higher number
    // has been seen by the time this one's turn comes.
    bool run(std::uint64_t seq, const std::function<void()>& search);

    std::uint64_t highest() const { return highest_.load(); }

private:
    std::atomic<std::uint64_t> highest_{0};
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace velk_terminal::commands::files
