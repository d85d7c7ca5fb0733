/*
 * Periodically queues files whose records have grown stale, so that they are checked again. A
 * background thread runs a pass, sleeps for pass_period and repeats until stopped. Each pass opens
 * the database, has enqueue_stale_files fetch a limited batch of records and send them as validate
 * items into the work channel. Failures are logged and the next pass tries again.
 */
#include "korvex/scanner/validator.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "base/time.hpp"
#include "korvex/db/database.hpp"

namespace korvex::scanner::validator {
namespace {

constexpr std::string_view log_target = "korvex::scanner::validator";
// Seconds in 7 days: 7 * 24 * 3600.
constexpr std::int64_t week = 604'800;
constexpr std::int64_t six_hours = 21'600;

}  // namespace

// Keeps the wait between 1 second and six hours: 0 or a negative interval gives 1, so the loop
// cannot spin, and a day (86400) gives 21600.
std::chrono::seconds pass_period(std::int64_t interval_secs) {
    return std::chrono::seconds(std::clamp<std::int64_t>(interval_secs, 1, six_hours));
}

base::Result<std::size_t> enqueue_stale_files(db::file_store::FileStore& store, base::Sender<types::FileWorkItem>& work,
                                              std::int64_t interval_secs, std::int64_t now) {
    // The first three arguments are points in time in Unix seconds, not durations. The limit
    // bounds one pass; what is left over waits for a later one.
    auto stale = store.find_stale_files(now - week, now - six_hours, now - interval_secs, max_stale_per_pass);
    if (!stale) return base::fail(stale.error().kind, "Failed to query stale files: " + stale.error().message);
    if (stale->empty()) return 0;
    base::log::debug(log_target, "Queuing {} stale file(s) for re-validation", stale->size());
    std::size_t sent = 0;
    for (const auto& record : *stale) {
        // A failed send is logged and the remaining records are still tried, so the result counts
        // only the items the channel took.
        if (auto queued = work.send({record.path, 0, types::FileOperation::validate}); !queued) {
            base::log::error(log_target, "Failed to queue stale file for validation: {}", queued.error().message);
        } else {
            ++sent;
        }
    }
    return sent;
}

// Keeps a pointer to the clock, which must therefore outlive the validator. An empty `now` is
// replaced by the system's Unix time.
Validator::Validator(std::filesystem::path db_path, base::Sender<types::FileWorkItem> work, std::int64_t interval_secs,
                     const base::Clock& clock, db::file_store::UnixClock now)
    : db_path_(std::move(db_path)),
      work_(std::move(work)),
      interval_secs_(interval_secs),
      clock_(&clock),
      now_(now ? std::move(now) : db::file_store::UnixClock(&base::unix_seconds)) {}

// The thread uses the other members, so it is joined before they are destroyed.
Validator::~Validator() { stop(); }

// Stops a running loop first, so a second start replaces the thread and two never run side by
// side. loop_ has no lock, so start and stop must not be called at the same time.
void Validator::start() {
    stop();
    loop_ = std::jthread([this](std::stop_token stop) { run_loop(stop); });
}

// Returns once a pass already under way has finished. Without a running thread both steps do
// nothing, so repeated calls are fine.
void Validator::stop() {
    loop_.request_stop();
    if (loop_.joinable()) loop_.join();
}

void Validator::run_loop(std::stop_token stop) {
    base::log::info(log_target, "Starting validator with interval: {}s", interval_secs_);
    // The first pass runs straight away, not after one period. The loop ends when sleep_for
    // returns false.
    do {
        run_pass();
    } while (clock_->sleep_for(pass_period(interval_secs_), stop));
    base::log::info(log_target, "Validator shutting down");
}

void Validator::run_pass() {
    auto queued = [&]() -> base::Result<std::size_t> {
        // Opened anew for each pass and closed when the lambda returns, so no connection is held
        // during the long sleeps. The store uses it and is destroyed first.
        auto connection = db::open_sync(db_path_);
        if (!connection) return base::fail(connection.error().kind, "Failed to open DB: " + connection.error().message);
        db::file_store::FileStore store(*connection, now_);
        return enqueue_stale_files(store, work_, interval_secs_, now_());
    }();
    if (!queued) {
        base::log::error(log_target, "Validation failed: {}", queued.error().message);
    } else if (*queued > 0) {
        base::log::info(log_target, "Validation: queued {} stale file(s) for re-check", *queued);
    }
}

}  // namespace korvex::scanner::validator
