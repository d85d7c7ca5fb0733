#pragma once
// Moves the activity record to the account: a cycle tells the ids deleted
// here (500 a request) and then sends batch after batch until both sources
// are used up. The loop runs a cycle every 600 s while the person is signed
// in; the send-now command runs one too. Both hold the one sending lock, so
// no batch is built or sent twice at once and a batch's cursors are written
// before the next is built. Cursors move only once the account accepted the
// batch; deleted ids become told only once it accepted the deletion. A failed
// cycle therefore starts again from the stored state the next time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/commands/team/in_force.hpp"

namespace velk_terminal::activity::sending {

inline constexpr std::chrono::seconds loop_every{600};
// Items per RecordActivity request, the account's limit; a larger batch goes as several.
inline constexpr std::size_t items_per_request = 500;

template <class T>
using Outcome = std::expected<T, std::string>;

// The language batches go with: the last non-blank one remembered, "en" before any.
void remember_lang(std::string_view lang);
std::string loop_lang();

// Held by whoever tells deletions and sends batches, for the whole cycle.
std::mutex& sending();

struct Services {
    std::function<base::Result<base::sqlite::Connection>()> open_app_db;
    // Read-only; a failure to open it sends no readings and is no error.
    std::function<base::Result<base::sqlite::Connection>()> open_engine_ro;
    std::function<bool()> signed_in;
    commands::team::HeldLink held;
};

// The send pass over a link the caller holds: the number of items sent.
Outcome<std::uint64_t> send(const Services& services, const commands::team::HeldLink& link, std::string_view lang);
// Tells every untold deletion, 500 ids a request.
Outcome<void> tell_deletions(const Services& services, const commands::team::HeldLink& link);
// Tells deletions at once, without the lock; nothing while signed out.
Outcome<void> tell_now(const Services& services);
// One cycle under the sending lock: the live link, deletions, then batches.
// Its caller has checked that the person is signed in.
Outcome<std::uint64_t> cycle(const Services& services, std::string_view lang);

// Where each cycle's outcome goes; by default the two log lines.
using Report = std::function<void(const Outcome<std::uint64_t>&)>;
void log_outcome(const Outcome<std::uint64_t>& outcome);

// Runs a cycle 600 s after it starts and 600 s after each one ended, while
// signed in; it sleeps on `clock`. Stopped and joined when dropped.
class Loop {
public:
    Loop(Services services, const base::Clock& clock, Report report = log_outcome);
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

private:
    void run(std::stop_token stop);

    Services services_;
    const base::Clock& clock_;
    Report report_;
    std::jthread thread_;  // last: joined before the rest goes
};

}  // namespace velk_terminal::activity::sending
