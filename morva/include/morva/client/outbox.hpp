#pragma once
// The outbox: how messages written into chats reach the service. `send` queues
// one SendMessage and hands back a Sending at once; one thread per client owns
// the queue, follows the Link, keeps up to `width` of the oldest unsettled sends
// on the wire over the current connection, sends again what a lost connection or
// a refusal with a pause left unanswered, gives every send a deadline, and
// settles each Sending exactly once. Every attempt of a send carries the same
// client_msg_id, which the service uses to store it once.

#include "morva/client/link.hpp"
#include "morva/client/transport.hpp"
#include "morva/v0/request.morva.hpp"
#include "morva/v0/response.morva.hpp"

#include "base/clock.hpp"
#include "base/oneshot.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <stop_token>
#include <thread>

namespace morva::client::outbox {

// The caller's end of one send. Dropping it does not withdraw the message: it is
// still sent and its answer discarded.
class Sending {
public:
    explicit Sending(base::OneshotReceiver<Result<proto::v0::Sent>> answer) : answer_(std::move(answer)) {}

    // The service's Sent, or the error that settled the send; Closed when the
    // outbox ended without settling it, or when `stop` is requested first.
    Result<proto::v0::Sent> wait(std::stop_token stop = {});

private:
    base::OneshotReceiver<Result<proto::v0::Sent>> answer_;
};

struct Settings {
    std::size_t width = 32;  // sends in flight at once; 0 counts as 1
    boost::asio::any_io_executor executor;  // where the connections run; required
    const base::Clock* clock = &base::system_clock();
};

namespace detail {
class Mailbox;
}

class Outbox {
public:
    // Starts the outbox thread, which reads `link` from its next change on.
    // `settings.executor` must be set: the sends run their requests on it.
    Outbox(LinkWatcher link, Settings settings);
    // Stops the thread at once: every unsettled Sending yields Closed.
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Queues `message` to be settled by `deadline`; never waits, never fails. After
    // a sign-out it is settled at once with the sign-out's error.
    Sending send(proto::v0::SendMessage message, base::Clock::time_point deadline);

private:
    std::shared_ptr<detail::Mailbox> mailbox_;
    std::jthread thread_;
};

}  // namespace morva::client::outbox
