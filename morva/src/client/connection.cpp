#include "morva/client/connection.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morva/client/blocking.hpp"
#include "morva/proto/codec.hpp"


namespace morva::client::connection {

namespace net = boost::asio;
namespace v0 = proto::v0;
using boost::system::error_code;
using namespace net::experimental::awaitable_operators;

namespace {
constexpr auto no_throw = net::as_tuple(net::use_awaitable);
constexpr std::size_t frame_queue_size = 64;
}  // namespace

namespace detail {

// A one-shot answer: capacity one, closed when its sender goes unanswered.
using AnswerChannel = net::experimental::concurrent_channel<void(error_code, ResponseKind)>;
class ReplyChannel : public AnswerChannel {
public:
    using AnswerChannel::AnswerChannel;
};

// A plain thread's answer, and word that it was handed the loop. A lock of
// its own, so whoever reads the loop hands answers over without the lock
// that every waiting thread shares.
struct ThreadSlot {
    std::mutex mutex;
    std::condition_variable wake;
    std::optional<ResponseKind> answer;
    bool closed = false;
    bool handed = false;  // the loop's own thread gave it the loop
    bool poked = false;   // the loop ended

    bool settled() {
        const std::lock_guard lock(mutex);
        return answer || closed;
    }
    // Until settled, handed, poked or the deadline.
    void sleep(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex);
        wake.wait_until(lock, deadline, [&] { return answer || closed || handed || poked; });
        poked = false;
    }
    void mark(bool ThreadSlot::*flag) {
        {
            const std::lock_guard lock(mutex);
            this->*flag = true;
        }
        wake.notify_one();
    }
    bool take_handed() {
        const std::lock_guard lock(mutex);
        return std::exchange(handed, false);
    }
};

// How long the loop's own thread leaves the loop to asking threads after the
// last of them went, so that calls in quick succession do not hand it back
// and forth (each hand-off wakes a thread); pushes wait at most this long.
constexpr std::chrono::milliseconds linger{1};

// Who runs the io_context: nobody, its own thread, or one asking thread (the
// leader). A lone asking thread takes the loop, from its own thread if need
// be; others that ask meanwhile wait as followers, each on its slot, for the
// leader to hand their answers over. A leader that leaves with followers
// waiting gives the loop back to its own thread at once, which then reads for
// all of them, as a thread that is always awake answers a crowd faster than a
// line of threads each woken in turn. With nobody waiting, the loop's own
// thread takes it back after `linger`, or at once when work came from
// elsewhere. With no io_context (no Runner) slots are only waited on.
class Leadership {
public:
    using Clock = std::chrono::steady_clock;

    explicit Leadership(net::io_context* io) : io_(io) {}

    static void settle(ThreadSlot& slot, std::optional<ResponseKind> answer) {
        {
            const std::lock_guard lock(slot.mutex);
            if (answer) {
                slot.answer = std::move(answer);
            } else {
                slot.closed = true;
            }
        }
        slot.wake.notify_one();
    }

    // Until `slot` settles or the deadline, running the loop on this thread
    // whenever it may. Closed or Timeout when no answer came.
    Result<ResponseKind> wait(ThreadSlot& slot, Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        bool leading = false;
        while (!slot.settled() && Clock::now() < deadline) {
            if (!io_ || loop_ended_) {
                lock.unlock();
                slot.sleep(deadline);
                lock.lock();
                continue;
            }
            if (!leading && running_) {
                // The loop's own thread sleeps in the loop while nobody else
                // waits: a no-op wakes it to hand the loop over.
                if (own_thread_runs_ && followers_.empty() && !wanted_) {
                    wanted_ = true;
                    attention_.store(true, std::memory_order_release);
                    net::post(*io_, [] {});
                }
                followers_.push_back(&slot);
                lock.unlock();
                slot.sleep(deadline);
                lock.lock();
                std::erase(followers_, &slot);
                leading = inherit(slot);
                continue;
            }
            if (!leading) {
                leading = running_ = true;
                ++leads_;
            }
            lock.unlock();
            // Handler after handler without the shared lock.
            do {
                io_->run_one_until(deadline);
            } while (!slot.settled() && Clock::now() < deadline && !io_->stopped());
            lock.lock();
            if (io_->stopped()) end_loop();
        }
        // Handed the loop as the wait ended: it is passed on all the same.
        if (!leading) leading = inherit(slot);
        if (leading) {
            running_ = false;
            free_since_ = Clock::now();
            if (!followers_.empty()) kicked_ = true;
        }
        if (!running_ && (kicked_ || own_sleeps_)) own_.notify_one();
        lock.unlock();
        const std::lock_guard own(slot.mutex);
        if (slot.answer) return std::move(*slot.answer);
        if (slot.closed) return std::unexpected(Error::closed());
        return std::unexpected(Error::timeout());
    }

    // Work was handed to the loop from outside it: its own thread takes the
    // loop at once if nobody runs it, or as soon as the leader leaves.
    void kick() {
        const std::lock_guard lock(mutex_);
        kicked_ = true;
        if (!running_) own_.notify_one();
    }

    // The loop's own thread.
    void serve() {
        std::unique_lock lock(mutex_);
        std::uint64_t seen = leads_;
        while (!loop_ended_) {
            if (running_) {
                // While leaders come and go it looks again each linger; under
                // one long leader it sleeps until that leader leaves.
                if (leads_ != seen) {
                    seen = leads_;
                    own_.wait_for(lock, linger);
                } else {
                    own_sleeps_ = true;
                    own_.wait(lock);
                    own_sleeps_ = false;
                }
                continue;
            }
            if (followers_.empty() && !kicked_ && Clock::now() < free_since_ + linger) {
                own_.wait_until(lock, free_since_ + linger);
                continue;
            }
            kicked_ = false;
            running_ = own_thread_runs_ = true;
            lock.unlock();
            // Handler after handler without the lock the waiting threads share,
            // while they wait; a lone thread that asks for the loop stops it.
            do {
                io_->run_one();
            } while (!attention_wanted() && !io_->stopped());
            lock.lock();
            own_thread_runs_ = false;
            if (io_->stopped()) {
                running_ = false;
                end_loop();
            } else if (wanted_) {
                // Handed straight to the thread that asked, so no other takes it between.
                wanted_ = false;
                attention_.store(false, std::memory_order_relaxed);
                if (followers_.empty()) {
                    running_ = false;
                } else {
                    heir_ = followers_.front();
                    heir_->mark(&ThreadSlot::handed);
                }
            } else {
                running_ = false;
            }
        }
    }

    void stop() {
        const std::lock_guard lock(mutex_);
        end_loop();
    }

private:
    // With the lock held.
    void end_loop() {
        loop_ended_ = true;
        attention_.store(true, std::memory_order_release);
        for (ThreadSlot* follower : followers_) follower->mark(&ThreadSlot::poked);
        own_.notify_one();
    }

    // Read between handlers: a lone thread wants the loop, or it ended.
    bool attention_wanted() const { return attention_.load(std::memory_order_acquire); }

    // With the lock held: whether the loop's own thread handed `slot` the loop.
    bool inherit(ThreadSlot& slot) {
        if (heir_ != &slot) return false;
        heir_ = nullptr;
        (void)slot.take_handed();
        ++leads_;
        return true;
    }

    net::io_context* io_;
    std::mutex mutex_;
    std::condition_variable own_;  // wakes the loop's own thread
    std::vector<ThreadSlot*> followers_;
    ThreadSlot* heir_ = nullptr;    // handed the loop, not yet awake
    bool running_ = false;          // some thread runs the loop, or it is handed over
    bool own_thread_runs_ = false;  // and it is the loop's own
    bool own_sleeps_ = false;       // the loop's own thread waits with no deadline
    bool wanted_ = false;           // a lone asking thread wants the loop from its own thread
    bool kicked_ = false;
    bool loop_ended_ = false;
    std::atomic<bool> attention_{false};  // wanted_ || loop_ended_, read without the lock
    std::uint64_t leads_ = 0;  // asking threads that took the loop, so far
    Clock::time_point free_since_{};
};

// The table's side of an answer: a ReplyChannel for a waiting coroutine, a
// slot for a waiting thread. Dropping it without an answer closes either,
// so the waiter learns Closed at once.
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<ReplyChannel> channel) : to_(std::move(channel)) {}
    explicit ReplySender(std::shared_ptr<ThreadSlot> thread) : to_(std::move(thread)) {}
    ReplySender(ReplySender&& other) noexcept : to_(std::exchange(other.to_, {})) {}
    ReplySender& operator=(ReplySender&&) = delete;
    ~ReplySender() {
        if (auto* channel = std::get_if<std::shared_ptr<ReplyChannel>>(&to_); channel && *channel) (*channel)->close();
        if (auto* thread = std::get_if<std::shared_ptr<ThreadSlot>>(&to_); thread && *thread) {
            Leadership::settle(**thread, std::nullopt);
        }
    }

    // A waiter that has gone leaves the answer unread, harmlessly.
    void send(ResponseKind answer) {
        if (auto* channel = std::get_if<std::shared_ptr<ReplyChannel>>(&to_)) {
            (void)(*channel)->try_send(error_code{}, std::move(answer));
            channel->reset();
        } else {
            auto& thread = std::get<std::shared_ptr<ThreadSlot>>(to_);
            Leadership::settle(*thread, std::move(answer));
            thread.reset();
        }
    }

private:
    std::variant<std::shared_ptr<ReplyChannel>, std::shared_ptr<ThreadSlot>> to_;
};

// req_id -> the sender of that request's answer. The lock is held for one
// insertion, removal or the final clearing, never across a wait.
class PendingTable {
public:
    void insert(std::uint64_t id, ReplySender sender) {
        const std::lock_guard lock(mutex_);
        entries_.emplace(id, std::move(sender));
    }
    std::optional<ReplySender> take(std::uint64_t id) {
        const std::lock_guard lock(mutex_);
        auto node = entries_.extract(id);
        if (node.empty()) return std::nullopt;
        return std::move(node.mapped());
    }
    void clear() {
        std::unordered_map<std::uint64_t, ReplySender> dropped;
        {
            const std::lock_guard lock(mutex_);
            dropped.swap(entries_);
        }
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, ReplySender> entries_;
};

// The bounded signal stream with an end marker that follows every queued
// signal. A one-token doorbell wakes the single reader.
class SignalQueue {
public:
    enum class Pushed { queued, full, nobody_listens };

    explicit SignalQueue(const net::any_io_executor& executor) : bell_(executor, 1) {}

    Pushed push(Signal signal) {
        {
            const std::lock_guard lock(mutex_);
            if (receiver_gone_) return Pushed::nobody_listens;
            if (queue_.size() >= Signals::capacity) return Pushed::full;
            queue_.push_back(std::move(signal));
        }
        (void)bell_.try_send(error_code{});
        return Pushed::queued;
    }

    void end() {
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
        }
        (void)bell_.try_send(error_code{});
    }

    void receiver_gone() {
        const std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        queue_.clear();
    }

    net::awaitable<std::optional<Signal>> next() {
        for (;;) {
            {
                const std::lock_guard lock(mutex_);
                if (!queue_.empty()) {
                    Signal signal = std::move(queue_.front());
                    queue_.pop_front();
                    co_return signal;
                }
                if (ended_) co_return std::nullopt;
            }
            auto [ec] = co_await bell_.async_receive(no_throw);
            if (ec) co_return std::nullopt;
        }
    }

private:
    std::mutex mutex_;
    std::deque<Signal> queue_;
    bool ended_ = false;
    bool receiver_gone_ = false;
    net::experimental::concurrent_channel<void(error_code)> bell_;
};

// The connection task's state, shared by its coroutines and the handles.
// Everything but `frames`, `table`, `signals`, `leadership` and `finished` is
// touched only on `strand`.
struct Task {
    Task(net::any_io_executor strand_executor, std::shared_ptr<Leadership> loop_leadership,
         std::unique_ptr<transport::Stream> open_stream, std::chrono::milliseconds ping_period)
        : strand(std::move(strand_executor)),
          leadership(std::move(loop_leadership)),
          stream(std::move(open_stream)),
          frames(strand, frame_queue_size),
          ended(strand),
          ticker(strand),
          table(std::make_shared<PendingTable>()),
          signals(std::make_shared<SignalQueue>(strand)),
          ping_every(ping_period) {}

    net::any_io_executor strand;
    std::shared_ptr<Leadership> leadership;
    std::unique_ptr<transport::Stream> stream;
    net::experimental::concurrent_channel<void(error_code, v0::Frame)> frames;
    // The writer's or the reader's word that the connection must end; the
    // first is taken, a second finds the channel closed.
    net::experimental::channel<void(error_code)> ended;
    net::steady_timer ticker;
    std::shared_ptr<PendingTable> table;
    std::shared_ptr<SignalQueue> signals;
    std::chrono::milliseconds ping_every;
    std::atomic<std::uint64_t> next_req_id{1};
    std::atomic<bool> finished{false};
    bool aborted = false;
    bool ending = false;  // the reader and the writer go no further

    // Stops every source; on the strand.
    void stop_sources() {
        frames.close();
        ended.close();
        ticker.cancel();
        stream->abort();
    }
};

}  // namespace detail

namespace {

using detail::Task;

net::awaitable<void> tick(std::shared_ptr<Task> task) {
    // A fixed schedule from the open: traffic never moves it, and a tick
    // missed while the task was busy comes at once afterwards.
    auto due = std::chrono::steady_clock::now() + task->ping_every;
    for (;;) {
        task->ticker.expires_at(due);
        if (auto [ec] = co_await task->ticker.async_wait(no_throw); ec) co_return;
        due += task->ping_every;
        v0::Frame ping;
        ping.body.set_ping().client_time_ms = now_ms();
        if (auto [ec] = co_await task->frames.async_send(error_code{}, std::move(ping), no_throw); ec) co_return;
    }
}

// Writes the queued frames in turn, on whichever thread runs the loop; a
// failed write ends the connection.
net::awaitable<void> write_frames(std::shared_ptr<Task> task) {
    for (;;) {
        auto [ec, frame] = co_await task->frames.async_receive(no_throw);
        if (ec || task->ending) co_return;
        const auto bytes = proto::codec::encode_frame(frame);
        if (!co_await task->stream->write(bytes)) continue;
        (void)co_await task->ended.async_send(error_code{}, no_throw);
        co_return;
    }
}

// Hands a received frame on; false when the connection must end.
bool dispatch(Task& task, v0::Frame frame) {
    using Pushed = detail::SignalQueue::Pushed;
    if (auto* response = frame.body.response()) {
        auto sender = task.table->take(frame.req_id);
        // No entry: never used, timed out, already answered, or 0. Dropped.
        if (sender && response->kind.which() != ResponseKind::Case::none) sender->send(std::move(response->kind));
        return true;
    }
    if (auto* push = frame.body.push()) {
        std::optional<Signal> signal;
        if (auto* update = push->kind.update()) {
            signal = Signal{Signal::Push{std::make_unique<v0::Update>(std::move(*update))}};
        } else if (auto* typing = push->kind.typing()) {
            signal = Signal{std::move(*typing)};
        } else if (auto* piece = push->kind.answer_piece()) {
            signal = Signal{std::move(*piece)};
        }
        return !signal || task.signals->push(std::move(*signal)) == Pushed::queued;
    }
    if (const auto* reconnect = frame.body.reconnect()) {
        // A session that stopped listening still lets the connection live.
        (void)task.signals->push(Signal{Signal::Reconnect{std::chrono::milliseconds(reconnect->after_ms)}});
    }
    return true;
}

// Hands each frame on as it is read, in the order read, on whichever thread
// runs the loop; the task hears only of the end (the stream ended, a frame
// did not decode, or dispatch refused it).
net::awaitable<void> read_frames(std::shared_ptr<Task> task) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        bool text = false;
        std::optional<v0::Frame> frame;
        if (auto ec = co_await task->stream->read(buffer, text); !ec) {
            if (text) continue;
            const auto data = buffer.cdata();
            auto decoded = proto::codec::decode_frame({static_cast<const std::uint8_t*>(data.data()), data.size()});
            // An undecodable frame ends the connection; its status goes nowhere.
            if (decoded) frame = std::move(decoded).value();
        }
        if (task->ending) co_return;
        if (frame && dispatch(*task, std::move(*frame))) continue;
        (void)co_await task->ended.async_send(error_code{}, no_throw);
        co_return;
    }
}

net::awaitable<void> run(std::shared_ptr<Task> task) {
    net::co_spawn(task->strand, write_frames(task), net::detached);
    net::co_spawn(task->strand, tick(task), net::detached);
    net::co_spawn(task->strand, read_frames(task), net::detached);

    // The writer's or the reader's word, or the channel closed by an abort.
    (void)co_await task->ended.async_receive(no_throw);
    task->ending = true;
    if (!task->aborted) {
        // The ordered end: no more requests, every waiter told, a polite close.
        task->frames.close();
        task->table->clear();
        co_await task->stream->close();
        task->stop_sources();
        task->finished = true;
        task->signals->end();
    }
    task->finished = true;
}

}  // namespace

Runner::Runner(net::io_context& io) : service(io), leadership_(std::make_shared<detail::Leadership>(&io)) {}

void Runner::serve() { leadership_->serve(); }

void Runner::stop() { leadership_->stop(); }

void Runner::shutdown() { leadership_->stop(); }

Signals::Signals(std::shared_ptr<detail::SignalQueue> queue) : queue_(std::move(queue)) {}
Signals::Signals(Signals&&) noexcept = default;
Signals& Signals::operator=(Signals&& other) noexcept {
    if (this != &other) {
        if (queue_) queue_->receiver_gone();
        queue_ = std::move(other.queue_);
    }
    return *this;
}
Signals::~Signals() {
    if (queue_) queue_->receiver_gone();
}

net::awaitable<std::optional<Signal>> Signals::next() { return queue_->next(); }

Pending::Pending(std::uint64_t req_id, std::shared_ptr<detail::ReplyChannel> reply,
                 std::shared_ptr<detail::PendingTable> table, std::chrono::milliseconds answer_timeout)
    : req_id_(req_id), reply_(std::move(reply)), table_(std::move(table)), answer_timeout_(answer_timeout) {}
Pending::Pending(Pending&&) noexcept = default;
Pending::~Pending() = default;

net::awaitable<Result<ResponseKind>> Pending::answer() && {
    net::steady_timer deadline(co_await net::this_coro::executor, answer_timeout_);
    auto first = co_await (reply_->async_receive(no_throw) || deadline.async_wait(no_throw));
    if (first.index() == 1) {
        (void)table_->take(req_id_);
        co_return std::unexpected(Error::timeout());
    }
    auto [ec, answer] = std::get<0>(std::move(first));
    if (ec) co_return std::unexpected(Error::closed());
    if (const auto* status = answer.error()) co_return std::unexpected(Error::status(*status));
    co_return std::move(answer);
}

Connection::Connection(std::shared_ptr<detail::Task> task, std::chrono::milliseconds answer_timeout)
    : task_(std::move(task)), answer_timeout_(answer_timeout) {}

Connection::~Connection() {
    // The queue and the signal stream are released; the pending table is
    // left alone, so waiters end by their own deadlines.
    net::post(task_->strand, [task = task_] {
        if (task->finished) return;
        task->aborted = true;
        task->stop_sources();
        task->signals->end();
    });
    task_->leadership->kick();
}

namespace {

// Free coroutines owning the task: a caller may drop its Connection before the
// awaitable it was given has even started (a stopped wait lets go of it).
net::awaitable<Result<Pending>> start_on(std::shared_ptr<detail::Task> task, std::chrono::milliseconds answer_timeout,
                                         RequestKind kind) {
    const std::uint64_t id = task->next_req_id.fetch_add(1);
    auto reply = std::make_shared<detail::ReplyChannel>(co_await net::this_coro::executor, 1);
    task->table->insert(id, detail::ReplySender(reply));

    v0::Frame frame;
    frame.req_id = id;
    frame.body.set_request().kind = std::move(kind);
    if (auto [ec] = co_await task->frames.async_send(error_code{}, std::move(frame), no_throw); ec) {
        (void)task->table->take(id);
        co_return std::unexpected(Error::closed());
    }
    task->leadership->kick();
    co_return Pending(id, std::move(reply), task->table, answer_timeout);
}

net::awaitable<Result<ResponseKind>> request_on(std::shared_ptr<detail::Task> task,
                                                std::chrono::milliseconds answer_timeout, RequestKind kind) {
    auto pending = co_await start_on(std::move(task), answer_timeout, std::move(kind));
    if (!pending) co_return std::unexpected(std::move(pending.error()));
    co_return co_await std::move(*pending).answer();
}

net::awaitable<bool> queue_in_turn(std::shared_ptr<detail::Task> task, v0::Frame frame) {
    auto [ec] = co_await task->frames.async_send(error_code{}, std::move(frame), no_throw);
    co_return !ec;
}

// Queues `frame` from a plain thread: at once while there is room, else by a
// send on the strand that waits its turn behind the other waiting callers.
// False once the connection has ended.
bool queue_from_thread(const std::shared_ptr<detail::Task>& task, v0::Frame& frame) {
    // A failed try_send leaves the frame untouched.
    if (task->frames.try_send(error_code{}, std::move(frame))) return true;
    if (!task->frames.is_open()) return false;
    auto waiting = spawn_for_thread(task->strand, queue_in_turn(task, std::move(frame)));
    task->leadership->kick();
    const auto queued = waiting.wait();
    return queued && *queued;
}

}  // namespace

Result<ResponseKind> Connection::ask(RequestKind kind) {
    const auto deadline = std::chrono::steady_clock::now() + answer_timeout_;
    const std::uint64_t id = task_->next_req_id.fetch_add(1);
    auto slot = std::make_shared<detail::ThreadSlot>();
    task_->table->insert(id, detail::ReplySender(slot));

    v0::Frame frame;
    frame.req_id = id;
    frame.body.set_request().kind = std::move(kind);
    if (!queue_from_thread(task_, frame)) {
        (void)task_->table->take(id);
        return std::unexpected(Error::closed());
    }
    auto got = task_->leadership->wait(*slot, deadline);
    if (!got) {
        if (std::holds_alternative<Error::Timeout>(got.error().value)) (void)task_->table->take(id);
        return std::unexpected(std::move(got.error()));
    }
    if (const auto* status = got->error()) return std::unexpected(Error::status(*status));
    return std::move(*got);
}

net::awaitable<Result<Pending>> Connection::start(RequestKind kind) {
    return start_on(task_, answer_timeout_, std::move(kind));
}

net::awaitable<Result<ResponseKind>> Connection::request(RequestKind kind) {
    return request_on(task_, answer_timeout_, std::move(kind));
}

bool Connection::is_open() const { return !task_->finished; }

namespace {

// The Runner's leadership when `executor` is a plain io_context's that has one.
std::shared_ptr<detail::Leadership> runner_of(const net::any_io_executor& executor) {
    if (const auto* plain = executor.target<net::io_context::executor_type>()) {
        auto& io = plain->context();
        if (net::has_service<Runner>(io)) return net::use_service<Runner>(io).leadership();
    }
    return nullptr;
}

}  // namespace

net::awaitable<Result<Opened>> connect(net::any_io_executor executor, std::string url, v0::Hello hello,
                                       const Timings& timings, tls::Trust trust) {
    auto leadership = runner_of(executor);
    // A Runner lets one thread at a time run the loop, which is a strand
    // already; a strand of its own would add a hand-off to every step.
    const net::any_io_executor strand = leadership ? executor : net::make_strand(executor);
    if (!leadership) leadership = std::make_shared<detail::Leadership>(nullptr);
    const auto deadline = std::chrono::steady_clock::now() + timings.handshake_timeout;
    auto greeted = co_await net::co_spawn(
        strand, transport::handshake(strand, std::move(url), std::move(hello), std::move(trust), deadline),
        net::use_awaitable);
    if (!greeted) co_return std::unexpected(std::move(greeted.error()));

    auto task = std::make_shared<Task>(strand, std::move(leadership), std::move(greeted->stream), timings.ping_every);
    Signals signals(task->signals);
    net::co_spawn(strand, run(task), net::detached);
    co_return Opened{std::make_shared<Connection>(std::move(task), timings.answer_timeout), std::move(greeted->welcome),
                     std::move(signals)};
}

std::int64_t ms_since_epoch(std::chrono::system_clock::time_point at) {
    const auto since = at.time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::int64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

}  // namespace morva::client::connection
