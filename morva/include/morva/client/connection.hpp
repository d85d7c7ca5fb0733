#pragma once
// One open connection to the messaging service. Any number of tasks send
// requests through a shared `Connection` and await their answers in any
// order; one task per connection alone reads and writes the socket: it writes
// queued request frames, matches each Response to its request by req_id,
// hands pushes to the session as `Signal`s, and pings on a fixed schedule.
//
// The connection ends once (the service closes, a read or write fails, a frame
// does not decode, the session stops taking pushes): queued frames are never
// written, waiting requests get Closed, a close message goes out, and the
// signal stream ends. Dropping the last `Connection` instead aborts the task:
// no close message, and the pending requests end by their own deadlines.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include "morva/client/transport.hpp"
#include "morva/v0/frame.morva.hpp"
#include "morva/v0/request.morva.hpp"
#include "morva/v0/response.morva.hpp"
#include "morva/v0/update.morva.hpp"

namespace morva::client::connection {

using RequestKind = proto::v0::Request::Kind;
using ResponseKind = proto::v0::Response::Kind;

// What the connection task tells the session. The end of the connection is no
// signal: `Signals::next` then answers none.
struct Signal {
    struct Push { std::unique_ptr<proto::v0::Update> update; };  // on the heap: signals stay small
    struct Reconnect { std::chrono::milliseconds after; };
    std::variant<Push, Reconnect, proto::v0::Typing, proto::v0::AnswerPiece> value;
};

namespace detail {
class SignalQueue;
class PendingTable;
class ReplyChannel;
class Leadership;
struct Task;
}  // namespace detail

// Runs an io_context from one thread at a time. A plain thread that asks on a
// connection of this io_context and waits for its answer alone runs the loop
// itself, so its request is written and its answer read on its own thread,
// with no hand-off; answers of other threads and pushes it reads on the way
// are handed to their owners. While several wait, or none, the loop's own
// thread runs it (`serve`), so a crowd is read for by one thread that stays
// awake, and pushes, pings and deadlines go on. The owner of the loop's thread installs it with
// `boost::asio::use_service<Runner>(io)` before connecting; without it,
// asking threads sleep until the loop's thread hands them their answer.
class Runner final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit Runner(boost::asio::io_context& io);

    // The loop's own thread: runs the io_context whenever no asking thread
    // does, until stop() or the io_context stops.
    void serve();
    // Ends serve() at once; the io_context is stopped by its owner.
    void stop();

    const std::shared_ptr<detail::Leadership>& leadership() const { return leadership_; }

private:
    void shutdown() override;

    std::shared_ptr<detail::Leadership> leadership_;
};

// The session's end of the signal stream. Bounded: a session that falls
// `capacity` signals behind ends the connection (it reconnects and catches up
// by pts) instead of letting pushes pile up in memory. Dropping it makes the
// next push end the connection.
class Signals {
public:
    static constexpr std::size_t capacity = 4096;

    explicit Signals(std::shared_ptr<detail::SignalQueue> queue);
    Signals(Signals&&) noexcept;
    Signals& operator=(Signals&&) noexcept;
    ~Signals();

    // The next signal in the order the service sent it, or none once the
    // connection has ended and every earlier signal was taken. One reader.
    boost::asio::awaitable<std::optional<Signal>> next();

private:
    std::shared_ptr<detail::SignalQueue> queue_;
};

// One queued request whose answer is awaited.
class Pending {
public:
    Pending(std::uint64_t req_id, std::shared_ptr<detail::ReplyChannel> reply,
            std::shared_ptr<detail::PendingTable> table, std::chrono::milliseconds answer_timeout);
    Pending(Pending&&) noexcept;
    ~Pending();

    std::uint64_t req_id() const { return req_id_; }

    // The answer's arm (never the error arm), or Status (the service refused),
    // Closed (the connection ended, or the Response had no arm) or Timeout
    // (nothing within answer_timeout from now; a later answer is dropped).
    boost::asio::awaitable<Result<ResponseKind>> answer() &&;

private:
    std::uint64_t req_id_;
    std::shared_ptr<detail::ReplyChannel> reply_;
    std::shared_ptr<detail::PendingTable> table_;
    std::chrono::milliseconds answer_timeout_;
};

class Connection {
public:
    explicit Connection(std::shared_ptr<detail::Task> task, std::chrono::milliseconds answer_timeout);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Aborts the connection task (see the top of this file).
    ~Connection();

    // Queues the request under the next req_id (1, 2, ... on this connection)
    // and returns once it is queued; while 64 frames wait to be written,
    // callers wait for room in the order they came. Closed once the
    // connection has ended. The answer is registered before the frame can
    // leave, so no answer arrives unmatched.
    boost::asio::awaitable<Result<Pending>> start(RequestKind kind);

    // start, then answer.
    boost::asio::awaitable<Result<ResponseKind>> request(RequestKind kind);

    // request for a plain thread, never the loop's own: the frame is queued
    // from the calling thread, and its deadline is the caller's own wait
    // rather than a timer on the loop. With a Runner on the loop the caller
    // runs the loop itself while nobody else does (see Runner), else it
    // sleeps until its answer or its deadline comes. The same answers as
    // request, in the same order of arrival.
    Result<ResponseKind> ask(RequestKind kind);

    // True until the connection task has finished, for whatever reason.
    bool is_open() const;

private:
    std::shared_ptr<detail::Task> task_;
    std::chrono::milliseconds answer_timeout_;
};

struct Opened {
    std::shared_ptr<Connection> connection;
    proto::v0::Welcome welcome;
    Signals signals;
};

// Greets `url` with `hello` within timings.handshake_timeout (else Timeout;
// other failures as transport::handshake gives them) and starts the
// connection task on a strand of `executor`; the first ping leaves
// timings.ping_every after the open, and every ping_every after that.
boost::asio::awaitable<Result<Opened>> connect(boost::asio::any_io_executor executor, std::string url,
                                               proto::v0::Hello hello, const Timings& timings, tls::Trust trust = {});

// The wall clock in whole milliseconds since the Unix epoch; 0 before it.
std::int64_t now_ms();
// The same for any reading of the wall clock, truncated.
std::int64_t ms_since_epoch(std::chrono::system_clock::time_point at);

}  // namespace morva::client::connection
