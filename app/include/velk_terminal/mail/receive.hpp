#pragma once
// Receiving: a pass signs in to every account in turn, syncs its INBOX and
// its other kept folders over one session and unpacks the attachments its
// stored messages still lack. Passes run one at a time, in the order they
// were asked for, and report only to the log. The background loop runs a
// first pass 20 s after it starts and each later one 600 s after the one
// before ended, and makes the mail folder a scan root once it exists.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/mail/accounts.hpp"
#include "velk_terminal/mail/imap.hpp"
#include "velk_terminal/mail/reading.hpp"

namespace velk_terminal::mail::receive {

inline constexpr const char* log_target = "velk_terminal::commands::mail";

struct Services {
    std::function<base::Result<base::sqlite::Connection>()> open_db;
    std::function<std::filesystem::path()> mail_dir;
    accounts::Store* store = nullptr;
    accounts::WorkAccessFor work;
    std::shared_ptr<reading::MailReader> reader;
    imap::Reach reach{};
};

// A signed-in session of the account, by its sign-in.
imap::Outcome<imap::Session> open(const accounts::Account& account, const accounts::SignIn& sign_in,
                                  const imap::Reach& reach);

// First come, first served.
class TicketLock {
public:
    void lock();
    void unlock();

private:
    std::mutex lock_;
    std::condition_variable turn_;
    std::size_t next_ = 0;
    std::size_t serving_ = 0;
};

class Receiver {
public:
    explicit Receiver(Services services);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // One pass on the calling thread, after the passes asked for before it.
    void receive_all();
    // One pass on the receiver's own thread; returns at once.
    void start_pass();

    const Services& services() const { return services_; }

private:
    void pass();

    Services services_;
    TicketLock one_at_a_time_;
    std::mutex queue_lock_;
    std::condition_variable_any queued_changed_;
    std::size_t queued_ = 0;
    std::jthread worker_;  // last: it stops before the rest goes
};

struct Timings {
    std::chrono::milliseconds first{20'000};
    std::chrono::milliseconds between{600'000};
};

using AddRoot = std::function<base::Result<void>(const std::filesystem::path& mail_dir)>;

// The background loop, until stopped.
std::jthread receive_now_and_then(std::shared_ptr<Receiver> receiver, AddRoot add_root, const base::Clock& clock,
                                  Timings timings = {});

}  // namespace velk_terminal::mail::receive
