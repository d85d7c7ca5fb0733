#include "velk_terminal/mail/receive.hpp"

#include "base/log.hpp"
#include "velk_terminal/mail/attachments.hpp"
#include "velk_terminal/mail/fetch.hpp"
#include "velk_terminal/mail/folders.hpp"

namespace velk_terminal::mail::receive {
namespace {

namespace fs = std::filesystem;
using accounts::Account;
using accounts::SignIn;

// The account's result: new message files, or why INBOX was not synced.
imap::Outcome<std::uint32_t> sync_account(imap::Session& session, fetch::PassDatabase& database,
                                          reading::MailReader& reader, const fs::path& mail_dir,
                                          const Account& account) {
    auto result = fetch::fetch_folder(session, database, reader, {mail_dir, account.address, "INBOX", "INBOX"});
    if (!result && result.error().kind == "unreachable") return result;
    auto others = folders::others(session);
    if (!others) return result;
    for (const auto& [name, local] : folders::distinct(*others)) {
        auto synced = fetch::fetch_folder(session, database, reader, {mail_dir, account.address, name, local});
        if (!synced) {
            base::log::warn(log_target, "[mail] {}: {} not fetched: {} {}", account.address, local, synced.error().kind,
                            synced.error().text);
        } else if (result) {
            *result += *synced;
        }
    }
    return result;
}

imap::Outcome<std::uint32_t> receive_account(const Services& s, fetch::PassDatabase& database,
                                             const fs::path& mail_dir, const Account& account,
                                             const SignIn& sign_in) {
    auto session = open(account, sign_in, s.reach);
    if (!session) return std::unexpected(std::move(session.error()));
    auto result = sync_account(*session, database, *s.reader, mail_dir, account);
    (void)session->logout();
    return result;
}

void report(const Account& account, const imap::Outcome<std::uint32_t>& result) {
    if (!result) {
        base::log::warn(log_target, "[mail] {}: not fetched: {} {}", account.address, result.error().kind,
                        result.error().text);
    } else if (*result > 0) {
        base::log::info(log_target, "[mail] {}: {} new messages kept", account.address, *result);
    }
}

void catch_up_files(const Services& s, fetch::PassDatabase& database, const Account& account) {
    std::lock_guard lock(database.lock);
    auto unpacked = attachments::catch_up(database.connection, *s.reader, account.address);
    if (!unpacked) {
        base::log::warn(log_target, "[mail] {}: files not unpacked: {}", account.address, unpacked.error().message);
    } else if (*unpacked > 0) {
        base::log::info(log_target, "[mail] {}: the files of {} messages kept", account.address, *unpacked);
    }
}

}  // namespace

imap::Outcome<imap::Session> open(const Account& account, const SignIn& sign_in, const imap::Reach& reach) {
    auto connection = imap::connect(account.imap_host, account.imap_port, reach);
    if (!connection) return std::unexpected(std::move(connection.error()));
    if (sign_in.by == SignIn::By::token)
        return imap::open_with_token(std::move(*connection), account.address, sign_in.secret);
    return imap::open_over(std::move(*connection), account.address, sign_in.secret);
}

void TicketLock::lock() {
    std::unique_lock lock(lock_);
    const std::size_t mine = next_++;
    turn_.wait(lock, [&] { return serving_ == mine; });
}

void TicketLock::unlock() {
    {
        std::lock_guard lock(lock_);
        ++serving_;
    }
    turn_.notify_all();
}

Receiver::Receiver(Services services) : services_(std::move(services)) {
    worker_ = std::jthread([this](std::stop_token stop) {
        for (;;) {
            {
                std::unique_lock lock(queue_lock_);
                if (!queued_changed_.wait(lock, stop, [&] { return queued_ > 0; })) return;
                --queued_;
            }
            receive_all();
        }
    });
}

Receiver::~Receiver() = default;

void Receiver::start_pass() {
    {
        std::lock_guard lock(queue_lock_);
        ++queued_;
    }
    queued_changed_.notify_one();
}

void Receiver::receive_all() {
    std::lock_guard turn(one_at_a_time_);
    pass();
}

void Receiver::pass() {
    const Services& s = services_;
    std::vector<Account> listed;
    {
        auto connection = s.open_db();
        if (!connection) return;
        auto all = accounts::list(*connection);
        if (!all) return;
        listed = std::move(*all);
    }
    auto connection = s.open_db();
    if (!connection) return;
    fetch::PassDatabase database{{}, std::move(*connection)};
    const fs::path mail_dir = s.mail_dir();
    for (const Account& account : listed) {
        if (!accounts::usable_address(account.address)) {
            base::log::warn(log_target, "[mail] {}: not fetched: {} {}", account.address,
                            accounts::unusable_address(account.address).kind,
                            accounts::unusable_address(account.address).text);
            continue;
        }
        auto secret = s.store->get(accounts::secret_entry(account.address));
        if (!secret || !*secret) {
            base::log::warn(log_target, "[mail] {}: no password kept; not fetched", account.address);
            continue;
        }
        auto sign_in = accounts::sign_in_of(account, *s.store, s.work);
        const auto result = sign_in ? receive_account(s, database, mail_dir, account, *sign_in)
                                    : imap::Outcome<std::uint32_t>(std::unexpected(std::move(sign_in.error())));
        report(account, result);
        catch_up_files(s, database, account);
    }
}

std::jthread receive_now_and_then(std::shared_ptr<Receiver> receiver, AddRoot add_root, const base::Clock& clock,
                                  Timings timings) {
    return std::jthread([receiver = std::move(receiver), add_root = std::move(add_root), &clock,
                         timings](std::stop_token stop) {
        if (!clock.sleep_for(timings.first, stop)) return;
        bool added = false;
        for (;;) {
            receiver->receive_all();
            const fs::path mail_dir = receiver->services().mail_dir();
            std::error_code error;
            if (!added && fs::is_directory(mail_dir, error)) {
                if (auto done = add_root(mail_dir); done) {
                    added = true;
                } else {
                    base::log::warn(log_target, "[mail] the mail folder is not read yet: {}", done.error().message);
                }
            }
            if (!clock.sleep_for(timings.between, stop)) return;
        }
    });
}

}  // namespace velk_terminal::mail::receive
