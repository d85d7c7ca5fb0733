#pragma once
// Revalidation: at a fixed period, queue a Validate item for every catalogued
// file due for a fresh look, so each row is compared with the disk again
// whether or not an event told of a change. The first pass runs at start.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "korvex/db/file_store.hpp"
#include "korvex/scanner/types.hpp"

namespace korvex::scanner::validator {

inline constexpr std::int64_t max_stale_per_pass = 10'000;

// The time between passes: the interval, kept within 1 s and 6 h.
std::chrono::seconds pass_period(std::int64_t interval_secs);

// Queues the files due at `now` (Unix seconds); answers how many were sent.
base::Result<std::size_t> enqueue_stale_files(db::file_store::FileStore& store, base::Sender<types::FileWorkItem>& work,
                                              std::int64_t interval_secs, std::int64_t now);

class Validator {
public:
    Validator(std::filesystem::path db_path, base::Sender<types::FileWorkItem> work, std::int64_t interval_secs,
              const base::Clock& clock = base::system_clock(), db::file_store::UnixClock now = {});
    ~Validator();
    Validator(const Validator&) = delete;
    Validator& operator=(const Validator&) = delete;

    // Starts the loop on its own thread; a running loop is stopped first.
    void start();
    // Ends the loop once a pass in hand is done; waits for it.
    void stop();

private:
    void run_loop(std::stop_token stop);
    void run_pass();

    std::filesystem::path db_path_;
    base::Sender<types::FileWorkItem> work_;
    std::int64_t interval_secs_;
    const base::Clock* clock_;
    db::file_store::UnixClock now_;
    std::jthread loop_;
};

}  // namespace korvex::scanner::validator
