#include "morva/client/outbox.hpp"

#include "morva/client/answer.hpp"
#include "morva/client/connection.hpp"

#include "base/channel.hpp"
#include "base/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <variant>

namespace morva::client::outbox {

namespace net = boost::asio;
namespace v0 = proto::v0;
using base::Clock;
using connection::Connection;
using connection::Pending;
using connection::RequestKind;
using connection::ResponseKind;

namespace detail {

using Settlement = Result<v0::Sent>;

// A send as Outbox::send takes it in.
struct Queued {
    v0::SendMessage message;
    Clock::time_point deadline;
    base::OneshotSender<Settlement> settle;
};

// What one attempt of a send was answered with.
struct Answered {
    std::uint64_t id;
    std::uint32_t attempt;
    Result<ResponseKind> answer;
};

// The link has a value this thread has not read, or its publisher went.
struct LinkChanged {};

using Mail = std::variant<Queued, Answered, LinkChanged>;

// The outbox thread's one way in, shared with the link hook and with answer
// waits that may end after the outbox: a mail posted once the thread has ended
// is dropped, and with it any Sending's settling end, which then reads Closed.
class Mailbox {
public:
    explicit Mailbox(base::Sender<Mail> sender) : sender_(std::move(sender)) {}

    void post(Mail mail) { (void)sender_.try_send(std::move(mail)); }

private:
    base::Sender<Mail> sender_;
};

}  // namespace detail

namespace {

using detail::Answered;
using detail::LinkChanged;
using detail::Mail;
using detail::Mailbox;
using detail::Queued;
using detail::Settlement;

net::awaitable<void> start_request(std::shared_ptr<Connection> connection, RequestKind kind,
                                   base::OneshotSender<Result<Pending>> started) {
    auto pending = co_await connection->start(std::move(kind));
    (void)std::move(started).send(std::move(pending));
}

// Owns `pending`, whose answer() refers to it while it runs.
net::awaitable<void> await_answer(Pending pending, std::uint64_t id, std::uint32_t attempt,
                                  std::shared_ptr<Mailbox> mailbox) {
    auto answer = co_await std::move(pending).answer();
    mailbox->post(Answered{id, attempt, std::move(answer)});
}

// An unsettled send; `attempt` counts its hand-overs, so that an answer to an
// earlier one is told from the answer to the one now on the wire.
struct Slot {
    Queued send;
    std::uint64_t id = 0;
    std::uint32_t attempt = 0;
};

// The outbox thread and everything it owns. The answer waits in flight run on
// the executor, each tagged with its slot's id and attempt; they reach this
// thread only as mail.
class Courier {
public:
    Courier(LinkWatcher link, LinkHook hook, const Settings& settings, base::Receiver<Mail> inbox,
            std::shared_ptr<Mailbox> mailbox)
        : link_(std::move(link)),
          hook_(std::move(hook)),
          width_(std::max<std::size_t>(settings.width, 1)),
          executor_(settings.executor),
          clock_(*settings.clock),
          inbox_(std::move(inbox)),
          mailbox_(std::move(mailbox)) {}

    void run(std::stop_token stop);

private:
    void hand_over();
    std::optional<Result<Pending>> start(const v0::SendMessage& message);
    std::optional<Clock::time_point> next_timer() const;

    bool handle(Mail mail);
    void take_in(Queued queued);
    void on_answer(Answered answered);
    void on_failure(std::size_t index, Error error);
    bool on_link_change();
    void follow(Link link);
    void on_timers();

    void settle(std::size_t index, Settlement settlement);
    void fail_all(const Error& error);

    LinkWatcher link_;
    std::optional<LinkHook> hook_;  // none once signed out: the session's last word
    const std::size_t width_;
    net::any_io_executor executor_;
    const Clock& clock_;
    base::Receiver<Mail> inbox_;
    std::shared_ptr<Mailbox> mailbox_;
    std::stop_token stop_;

    std::deque<Slot> queue_;      // unsettled sends, oldest first
    std::size_t dispatched_ = 0;  // slots at the front handed to `connection_` since it was taken up
    std::uint64_t next_id_ = 1;
    std::shared_ptr<Connection> connection_;
    std::optional<Clock::time_point> retry_at_;
    std::optional<Error> signed_out_;
};

// Mail is taken in the order it came, which is fair enough between new sends,
// answers and link changes; timers are checked after every wake-up, so a busy
// mailbox cannot hold them off.
void Courier::run(std::stop_token stop) {
    stop_ = std::move(stop);
    for (;;) {
        hand_over();
        if (stop_.stop_requested()) return;
        const auto timer = next_timer();
        auto mail = timer ? inbox_.recv_until(clock_, *timer, stop_) : inbox_.recv(stop_);
        if (mail) {
            if (!handle(std::move(*mail))) return;
        } else if (mail.error() != base::RecvFailure::timeout) {
            return;
        }
        on_timers();
    }
}

void Courier::hand_over() {
    while (connection_ && !retry_at_ && dispatched_ < std::min(queue_.size(), width_)) {
        Slot& slot = queue_[dispatched_];
        ++slot.attempt;
        auto started = start(slot.send.message);
        if (!started) return;
        if (!*started) {
            // The connection has ended; the slot waits for the next one.
            connection_.reset();
            return;
        }
        net::co_spawn(executor_, await_answer(std::move(**started), slot.id, slot.attempt, mailbox_), net::detached);
        ++dispatched_;
    }
}

// Queues the request on the connection, waiting meanwhile (for room in its
// frame queue, at worst); none when the thread is stopped first.
std::optional<Result<Pending>> Courier::start(const v0::SendMessage& message) {
    RequestKind kind;
    kind.set_send_message(message);
    auto [started, receiver] = base::oneshot<Result<Pending>>();
    net::co_spawn(executor_, start_request(connection_, std::move(kind), std::move(started)), net::detached);
    auto pending = receiver.wait(stop_);
    if (pending) return std::move(*pending);
    if (pending.error() == base::RecvFailure::cancelled) return std::nullopt;
    // The executor dropped the request unrun: it is shutting down.
    return Result<Pending>(std::unexpected(Error::closed()));
}

std::optional<Clock::time_point> Courier::next_timer() const {
    std::optional<Clock::time_point> next = retry_at_;
    for (const Slot& slot : queue_) next = std::min(next.value_or(slot.send.deadline), slot.send.deadline);
    return next;
}

// False when the thread is to end.
bool Courier::handle(Mail mail) {
    if (auto* queued = std::get_if<Queued>(&mail)) {
        take_in(std::move(*queued));
    } else if (auto* answered = std::get_if<Answered>(&mail)) {
        on_answer(std::move(*answered));
    } else if (!signed_out_) {
        return on_link_change();
    }
    return true;
}

void Courier::take_in(Queued queued) {
    if (signed_out_) {
        (void)std::move(queued.settle).send(std::unexpected(*signed_out_));
        return;
    }
    queue_.push_back(Slot{std::move(queued), next_id_++, 0});
}

void Courier::on_answer(Answered answered) {
    const auto slot = std::ranges::find(queue_, answered.id, &Slot::id);
    if (slot == queue_.end()) return;  // settled already
    const auto index = static_cast<std::size_t>(slot - queue_.begin());
    if (answered.answer) {
        // Stored is stored, whichever attempt says so.
        if (auto* sent = answered.answer->sent()) {
            settle(index, std::move(*sent));
            return;
        }
    }
    // A failure of an earlier attempt says nothing about the one on the wire now.
    if (answered.attempt != slot->attempt) return;
    if (answered.answer) {
        settle(index, std::unexpected(client::unexpected("Sent", *answered.answer)));
        return;
    }
    on_failure(index, std::move(answered.answer.error()));
}

// Lost answers go out again; a pause the service asks for is kept when the send
// can still make its deadline after it; any other failure settles the send.
void Courier::on_failure(std::size_t index, Error error) {
    using Code = v0::Status::Code;
    if (std::holds_alternative<Error::Connect>(error.value) || std::holds_alternative<Error::Closed>(error.value) ||
        std::holds_alternative<Error::Timeout>(error.value)) {
        dispatched_ = std::min(dispatched_, index);
        return;
    }
    const auto* status = error.service_status();
    if (status && (status->code == Code::CODE_RATE_LIMITED || status->code == Code::CODE_UNAVAILABLE)) {
        const Clock::duration pause =
            std::max(std::chrono::milliseconds(status->retry_after_ms), std::chrono::milliseconds(1));
        const auto until = clock_.now() + pause;
        if (until < queue_[index].send.deadline) {
            dispatched_ = std::min(dispatched_, index);
            retry_at_ = std::max(retry_at_.value_or(until), until);
            return;
        }
    }
    settle(index, std::unexpected(std::move(error)));
}

// False when the thread is to end: the publisher is gone.
bool Courier::on_link_change() {
    // The deadline has passed already: this only tells a new value from the end.
    switch (link_.changed(link_.clock().now(), stop_)) {
        case LinkWait::changed: follow(link_.current()); return true;
        case LinkWait::timeout: return true;  // a value read on an earlier wake-up
        case LinkWait::closed: fail_all(Error::closed()); return false;
        case LinkWait::stopped: return false;
    }
    return false;
}

void Courier::follow(Link link) {
    if (const auto* signed_out = link.signed_out()) {
        fail_all(signed_out->error);
        connection_.reset();
        signed_out_ = signed_out->error;
        hook_.reset();
    } else if (const auto* connected = link.connected()) {
        // Whatever the old connection still owes, every unsettled send goes out on the new one.
        if (connected->connection != connection_) {
            connection_ = connected->connection;
            dispatched_ = 0;
        }
    } else {
        connection_.reset();
    }
}

void Courier::on_timers() {
    const auto now = clock_.now();
    if (retry_at_ && *retry_at_ <= now) retry_at_.reset();
    for (std::size_t index = 0; index < queue_.size();) {
        if (queue_[index].send.deadline <= now) {
            settle(index, std::unexpected(Error::timeout()));
        } else {
            ++index;
        }
    }
}

// A Sending dropped meanwhile just misses its result.
void Courier::settle(std::size_t index, Settlement settlement) {
    const auto slot = queue_.begin() + static_cast<std::ptrdiff_t>(index);
    (void)std::move(slot->send.settle).send(std::move(settlement));
    if (index < dispatched_) --dispatched_;
    queue_.erase(slot);
}

void Courier::fail_all(const Error& error) {
    for (Slot& slot : queue_) (void)std::move(slot.send.settle).send(std::unexpected(error));
    queue_.clear();
    dispatched_ = 0;
}

}  // namespace

Result<v0::Sent> Sending::wait(std::stop_token stop) {
    auto settled = answer_.wait(std::move(stop));
    if (!settled) return std::unexpected(Error::closed());
    return std::move(*settled);
}

Outbox::Outbox(LinkWatcher link, Settings settings) {
    auto [sender, inbox] = base::unbounded_channel<Mail>();
    mailbox_ = std::make_shared<Mailbox>(std::move(sender));
    // Hooked before the thread starts, so that no change published from now on goes unseen.
    LinkHook hook = link.on_change([mailbox = mailbox_] { mailbox->post(LinkChanged{}); });
    auto courier = std::make_unique<Courier>(std::move(link), std::move(hook), settings, std::move(inbox), mailbox_);
    thread_ = std::jthread([courier = std::move(courier)](std::stop_token stop) {
        base::name_this_thread("morva-outbox");
        courier->run(std::move(stop));
    });
}

// The stop token ends every wait of the thread, the mailbox's and a start's;
// the thread's state goes with it, dropping the settling ends of unsettled sends.
Outbox::~Outbox() {
    thread_.request_stop();
    thread_.join();
}

Sending Outbox::send(v0::SendMessage message, Clock::time_point deadline) {
    auto [settle, answer] = base::oneshot<Settlement>();
    mailbox_->post(Queued{std::move(message), deadline, std::move(settle)});
    return Sending(std::move(answer));
}

}  // namespace morva::client::outbox
