/*
 * Runs a client session on the calling thread: connects to the configured hosts in turn, catches
 * up, then feeds pushed updates through the shared Sync and emits the resulting events. run owns
 * the retry loop and publishes each link state, while on_host serves one connection until an
 * Outcome ends it. Signal handlers return a Finished whose error is that Outcome. Network work
 * runs as coroutines on the executor, and this thread blocks for the replies with the stop token
 * at hand.
 */
#include "morva/client/session.hpp"

#include "morva/client/blocking.hpp"
#include "morva/client/catch_up.hpp"
#include "morva/client/connection.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <random>
#include <utility>

namespace morva::client {
namespace {

using namespace std::chrono_literals;
using Code = v0::Status::Code;

constexpr std::string_view log_target = "morva.session";
// Keeps a tiny or zero gap_grace from turning the loop in on_host into a busy one.
constexpr std::chrono::milliseconds shortest_tick = 50ms;

class Session {
public:
    Session(SessionParts parts, std::stop_token stop)
        : parts_(std::move(parts)), stop_(std::move(stop)), clock_(*parts_.clock), random_(std::random_device{}()) {}

    void run();

private:
    v0::Hello hello() const;
    Result<connection::Opened> open(const std::string& host);
    Outcome on_host(connection::Opened& opened);
    Finished on_signal(connection::Signal signal, Context& context);
    Finished on_update(v0::Update update, Context& context);
    Ask ask_on(std::shared_ptr<connection::Connection> connection) const;
    bool wait(std::chrono::milliseconds delay) const { return clock_.sleep_for(delay, stop_); }

    SessionParts parts_;
    std::stop_token stop_;
    // Bound to *parts_.clock during construction, so parts_ must stay declared above it.
    const base::Clock& clock_;
    std::mt19937_64 random_;
};

// Ends only on a stop or a refusal that signs the session out; SignedOut is then the last link
// value published.
void Session::run() {
    const Config& config = parts_.config;
    std::uint64_t counter = 0;
    std::chrono::milliseconds bound = config.backoff;
    while (!stop_.stop_requested()) {
        // The counter moves on with each attempt, also after a lost connection: three hosts are
        // tried as 0, 1, 2, 0. The list must not be empty, or the remainder divides by zero.
        const std::string& host = config.hosts[counter++ % config.hosts.size()];
        auto opened = open(host);
        if (!opened) {
            // open reports a stop as Closed too, so the token is checked before the error is
            // logged or judged.
            if (stop_.stop_requested()) return;
            if (signs_out(opened.error())) {
                base::log::warn(log_target, "the service refused this session: {}", opened.error().debug());
                parts_.link.publish(Link{Link::SignedOut{std::move(opened.error())}});
                return;
            }
            base::log::info(log_target, "cannot connect to {}: {}", host, opened.error().display());
            const auto delay = reconnect_delay(bound, random_());
            // Doubled after the delay is drawn: from 1000 ms with a cap of 5000, the bounds run
            // 1000, 2000, 4000, 5000.
            bound = std::min(bound * 2, config.backoff_cap);
            if (!wait(delay)) return;
            continue;
        }
        bound = config.backoff;
        // Published before the catch-up, so the outbox can already send on this connection.
        parts_.link.publish(Link{Link::Connected{opened->connection, opened->welcome}});
        const Outcome outcome = on_host(*opened);
        { connection::Signals drop = std::move(opened->signals); }
        // Tells watchers to let go of the connection before this thread drops its own pointer.
        parts_.link.publish(Link{Link::Connecting{}});
        opened->connection.reset();
        switch (outcome.kind) {
            case Outcome::Kind::stop: return;
            case Outcome::Kind::reconnect:
                if (!wait(std::chrono::milliseconds(outcome.after_ms))) return;
                break;
            case Outcome::Kind::lost:
                if (outcome.why) base::log::info(log_target, "connection lost: {}", outcome.why->display());
                // The bound was reset on connecting and is not doubled here, so repeated losses
                // after a successful connect keep waiting at most config.backoff.
                if (!wait(reconnect_delay(bound, random_()))) return;
                break;
        }
    }
}

v0::Hello Session::hello() const {
    v0::Hello hello;
    hello.proto_version = 0;
    if (parts_.config.client) hello.client = *parts_.config.client;
    // Read afresh for each attempt, so a reconnect reports what has been applied since the last
    // one.
    hello.last_pts = parts_.ordering->with([](Sync& sync) { return sync.pts(); });
    hello.asks_only = parts_.config.asks_only;
    hello.auth = parts_.config.auth;
    return hello;
}

Result<connection::Opened> Session::open(const std::string& host) {
    auto reply = spawn_for_thread(parts_.executor, connection::connect(parts_.executor, host, hello(),
                                                                       parts_.config.timings, parts_.config.trust));
    auto opened = reply.wait(stop_);
    if (!opened) return std::unexpected(Error::closed());
    return std::move(*opened);
}

Ask Session::ask_on(std::shared_ptr<connection::Connection> connection) const {
    // Captures its own copies rather than the Session. A call blocks until the answer or a stop,
    // so it must not be made from an executor thread the request needs.
    return [connection = std::move(connection), executor = parts_.executor,
            stop = stop_](v0::Request::Kind kind) -> Result<v0::Response::Kind> {
        auto answer = spawn_for_thread(executor, connection->request(std::move(kind))).wait(stop);
        if (!answer) return std::unexpected(Error::closed());
        return std::move(*answer);
    };
}

// The per-connection loop: catch up, then signals and hole ticks as they come.
Outcome Session::on_host(connection::Opened& opened) {
    Context context{ask_on(opened.connection), *parts_.ordering, parts_.batches, clock_, stop_};
    const std::uint64_t from = parts_.ordering->with([](Sync& sync) { return sync.pts(); });
    // Signals are not read until this is done. An update that was both pushed and fetched
    // meanwhile is then dropped by on_update as old.
    if (auto caught = catch_up(from, context); !caught) return caught.error();

    // Shared so that a read still waiting when this loop ends keeps the stream alive until it finishes.
    auto signals = std::make_shared<connection::Signals>(std::move(opened.signals));
    const auto next_signal = [&] {
        return spawn_for_thread(parts_.executor,
                                [](std::shared_ptr<connection::Signals> stream)
                                    -> boost::asio::awaitable<std::optional<connection::Signal>> {
                                    co_return co_await stream->next();
                                }(signals));
    };
    HoleBackoff backoff(random_());
    const auto period = hole_tick(parts_.config.gap_grace);
    // Due at once, so a gap already held is looked at without waiting a full period.
    auto next_tick = clock_.now();
    // One read is outstanding at a time: it is replaced only after its value is taken, and a tick
    // leaves it pending.
    auto signal = next_signal();
    while (true) {
        const bool tick_due = clock_.now() >= next_tick;
        // Neither source is favoured: when the tick is due, a coin decides which goes first.
        auto got = tick_due && (random_() & 1) ? std::expected<std::optional<connection::Signal>, base::RecvFailure>(
                                                     std::unexpected(base::RecvFailure::empty))
                   : tick_due                  ? signal.try_get()
                                               : signal.wait_until(clock_, next_tick, stop_);
        // Success by default, so a wait that ends short of the tick just goes round again.
        Finished step;
        if (got) {
            // A value without a signal means the stream has ended.
            if (!*got) return Outcome::lost(Error::closed());
            step = on_signal(std::move(**got), context);
            signal = next_signal();
        } else if (got.error() == base::RecvFailure::closed || got.error() == base::RecvFailure::cancelled) {
            return stop_.stop_requested() ? Outcome::stop() : Outcome::lost(Error::closed());
        } else if (clock_.now() >= next_tick) {
            next_tick += period;  // ticks missed while busy come back to back
            step = fill_holes(context, parts_.config.gap_grace, backoff);
        }
        if (!step) return step.error();
    }
}

Finished Session::on_signal(connection::Signal signal, Context& context) {
    using Signal = connection::Signal;
    if (auto* push = std::get_if<Signal::Push>(&signal.value)) return on_update(std::move(*push->update), context);
    if (const auto* reconnect = std::get_if<Signal::Reconnect>(&signal.value)) {
        // Not a failure: the error path is how a handler makes on_host return its Outcome.
        return std::unexpected(Outcome::reconnect(static_cast<std::uint32_t>(reconnect->after.count())));
    }
    std::vector<Event> events;
    if (auto* typing = std::get_if<v0::Typing>(&signal.value)) {
        events.push_back(Event{Event::Typing{std::move(typing->chat_id), std::move(typing->member_id)}});
    } else if (auto* piece = std::get_if<v0::AnswerPiece>(&signal.value)) {
        events.push_back(Event{Event::AnswerPiece{std::move(*piece)}});
    }
    // Typing and answer pieces skip Sync::apply, so they neither wait for a gap nor move pts.
    return emit(std::move(events), context.ordering, context.batches, stop_);
}

// In turn: applied and emitted, even with no events, since the batch carries the
// new resume point. Ahead of turn: dropped, and the catch-up fetches it again.
Finished Session::on_update(v0::Update update, Context& context) {
    enum class Turn { old, next, ahead };
    std::uint64_t from = 0;
    std::vector<Event> events;
    // Compared and applied within one call, so the pts checked is the one apply replaces. Catching
    // up and emitting use the ordering themselves and therefore come after it. With pts 7, an
    // update at 7 is old, 8 is next and 10 is ahead, which fetches from 7.
    const Turn turn = context.ordering.with([&](Sync& sync) {
        from = sync.pts();
        if (update.pts <= from) return Turn::old;
        if (update.pts > from + 1) return Turn::ahead;
        events = sync.apply(update, clock_.now());
        return Turn::next;
    });
    switch (turn) {
        case Turn::old: return {};
        case Turn::ahead: return catch_up(from, context);
        case Turn::next: break;
    }
    return emit(std::move(events), context.ordering, context.batches, stop_);
}

}  // namespace

// Draws from the upper half of the bound, so clients cut off together spread out: 1000 gives 500
// to 1000 ms, 7 gives 3 to 6. A negative bound counts as 0, and the added 1 keeps the divisor
// above zero.
std::chrono::milliseconds reconnect_delay(std::chrono::milliseconds bound, std::uint64_t random) {
    const auto whole = static_cast<std::uint64_t>(std::max<std::int64_t>(bound.count(), 0));
    const std::uint64_t half = whole / 2;
    return std::chrono::milliseconds(half + random % (half + 1));
}

// Two ticks per grace period, so a hole is noticed soon after it falls due: 2000 ms gives 1000,
// while 60 gives the floor of 50.
std::chrono::milliseconds hole_tick(std::chrono::milliseconds gap_grace) {
    return std::max(gap_grace / 2, shortest_tick);
}

// True for refusals that trying again would not cure. Errors without a service status, and other
// codes, leave run retrying.
bool signs_out(const Error& error) {
    const auto* status = error.service_status();
    if (!status) return false;
    switch (status->code) {
        case Code::CODE_UNAUTHENTICATED:
        case Code::CODE_FORBIDDEN:
        case Code::CODE_INVALID:
        case Code::CODE_VERSION_UNSUPPORTED: return true;
        default: return false;
    }
}

// Blocks until the session ends; the parts live in the temporary Session for just that long.
void run_session(SessionParts parts, std::stop_token stop) { Session(std::move(parts), std::move(stop)).run(); }

}  // namespace morva::client
