/*
 * Serves the relay over HTTP on the loopback address, with one coroutine per connection on a
 * single network thread. Each connection carries one request: it is read, parsed into a route, met
 * with a configured fault if there is one, and otherwise handed to the Relay. A wait request parks
 * on a timer listed under its profile, and a successful publish cancels those timers so that the
 * waiters look at the event counter again. Other threads reach this state in two ways: faults
 * through a mutex, and the waiter count through a task posted to the network thread.
 */
#include "tamsel/standin/server.hpp"

#include <array>
#include <charconv>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/http.hpp"
#include "base/listener_guard.hpp"
#include "base/log.hpp"
#include "base/loopback_listener.hpp"
#include "base/time.hpp"
#include "tamsel/types.hpp"

namespace tamsel::standin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using base::Result;

namespace {

constexpr const char* log_target = "tamsel::standin";
// Covers reading the whole request, body included, not just its head.
constexpr auto head_deadline = std::chrono::seconds(30);

struct Target {
    Route route = Route::register_device;
    std::string profile;
    std::string channel;
    std::string path;   // as signed: without the query
    std::string query;  // after the "?"
};

// "/v1/P/register", "/v1/P/membership", "/v1/P/channels/C/segments", "/v1/P/wait"
std::optional<Target> parse_target(std::string_view target) {
    // For "/v1/P/wait?wait=30" the path is "/v1/P/wait", the query "wait=30" and the profile "P",
    // leaving "wait" to pick the route. Without a "?", find gives npos and substr takes the whole
    // target. Nothing is percent-decoded here.
    Target parsed;
    const auto question = target.find('?');
    parsed.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) parsed.query = std::string(target.substr(question + 1));
    std::string_view rest = parsed.path;
    if (!rest.starts_with("/v1/")) return std::nullopt;
    rest.remove_prefix(4);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    parsed.profile = std::string(rest.substr(0, slash));
    if (!types::is_profile_id(parsed.profile)) return std::nullopt;
    rest.remove_prefix(slash + 1);
    if (rest == "register") {
        parsed.route = Route::register_device;
    } else if (rest == "membership") {
        parsed.route = Route::membership;
    } else if (rest == "wait") {
        parsed.route = Route::wait;
    } else if (rest.starts_with("channels/") && rest.ends_with("/segments")) {
        parsed.channel = std::string(rest.substr(9, rest.size() - 9 - 9));
        if (!types::is_channel(parsed.channel)) return std::nullopt;
        parsed.route = Route::publish;  // or pull, by method
    } else {
        return std::nullopt;
    }
    return parsed;
}

// The query's value of `name` as a decimal number; `fallback` when absent.
std::optional<std::uint64_t> query_number(std::string_view query, std::string_view name, std::uint64_t fallback) {
    // The first pair with the name decides: "wait=5&wait=9" gives 5. Testing for "=" right after
    // the name keeps "wait_more=1" from matching "wait". A value that is empty, negative or
    // followed by other text gives nullopt, which callers answer with 400; a name without "=" is
    // skipped.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
            const std::string_view text = pair.substr(name.size() + 1);
            std::uint64_t value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
            return value;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return fallback;
}

std::string fault_body(Route route, Fault fault) {
    // The malformed bodies break off in the middle of the JSON. The duplicate-key ones are
    // complete JSON that names one key twice, so a lenient parser would accept them.
    if (fault == Fault::malformed) return route == Route::wait ? R"({"event":1,"heads":[)" : R"({"segments":[{"chan)";
    if (route == Route::wait) return R"({"event":1,"heads":[],"event":2})";
    return R"({"segments":[],"segments":[]})";
}

}  // namespace

struct Server::State {
    State(ServerOptions options_in, Relay relay_in) : options(std::move(options_in)), relay(std::move(relay_in)) {}

    ServerOptions options;
    Relay relay;  // touched on the network thread only
    // Guards faults, which set_fault changes from the caller's thread while the network thread
    // reads it.
    std::mutex faults_mutex;
    std::map<Route, Fault> faults;
    // The pointers do not own their timers, which live in the frames of suspended wait()
    // coroutines. Each must be erased before its frame ends. Network thread only.
    std::map<std::string, std::set<net::steady_timer*>, std::less<>> waiters;
    net::io_context io;
    std::optional<tcp::acceptor> acceptor;
    base::PendingConnections unproven{base::pending_connection_cap()};
    std::thread thread;

    // Returns a copy, so the lock is released before the caller reaches a co_await.
    std::optional<Fault> fault_for(Route route) {
        const std::lock_guard lock(faults_mutex);
        const auto found = faults.find(route);
        if (found == faults.end()) return std::nullopt;
        return found->second;
    }

    // Callers pass named answers: GCC 12 destroys a temporary inside co_await twice.
    static net::awaitable<void> send(beast::tcp_stream& stream, const Answer& answer) {
        // The 11 means HTTP/1.1. A failed write is dropped, since the connection ends after the
        // answer either way.
        bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(answer.status), 11};
        response.set(bhttp::field::connection, "close");
        if (!answer.body.empty()) response.set(bhttp::field::content_type, "application/json");
        response.body() = answer.body;
        // Sets Content-Length from the body, so it has to come after the body is assigned.
        response.prepare_payload();
        co_await bhttp::async_write(stream, response, net::as_tuple(net::use_awaitable));
    }

    // Until the client gives up and closes.
    static net::awaitable<void> drain(beast::tcp_stream& stream) {
        std::array<char, 64> bytes{};
        // The client's close arrives as a read error and ends the loop. serve has already lifted
        // the deadline, so this can last as long as the client holds on.
        for (;;) {
            auto [error, read] = co_await stream.async_read_some(net::buffer(bytes), net::as_tuple(net::use_awaitable));
            if (error) co_return;
        }
    }

    // One request per connection, answered and closed; `slot` is held until the request is read.
    net::awaitable<void> serve(beast::tcp_stream stream, base::PendingConnections::Slot slot) {
        beast::flat_buffer buffer;
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(options.max_request_bytes);
        stream.expires_after(head_deadline);
        auto [error, ignored] = co_await bhttp::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
        { const auto proven = std::move(slot); }  // its place goes back, answered or not
        // An oversized body still gets a 413; a timeout, an early close or a request that does not
        // parse ends the connection without an answer.
        if (error) {
            if (error == bhttp::error::body_limit) {
                const Answer reply{413, ""};
                co_await send(stream, reply);
            }
            co_return;
        }
        // The stream's deadline would otherwise still run during a long wait, and sending the
        // answer after it had passed would fail with a timeout.
        stream.expires_never();
        const auto& request = parser.get();
        auto target = parse_target(request.target());
        if (!target) {
            const Answer reply{404, ""};
            co_await send(stream, reply);
            co_return;
        }
        const bool is_get = request.method() == bhttp::verb::get;
        const bool is_post = request.method() == bhttp::verb::post;
        const bool channel_route = target->route == Route::publish;
        // parse_target cannot see the method and reports publish for the channel path. GET turns
        // it into pull, POST leaves it, and any other method fails the check below with 405.
        if (channel_route && is_get) target->route = Route::pull;
        // The || binds tighter than the ?:, so wait and pull need GET and the other routes need
        // POST.
        const bool allowed = target->route == Route::wait || target->route == Route::pull ? is_get : is_post;
        if (!allowed) {
            const Answer reply{405, ""};
            co_await send(stream, reply);
            co_return;
        }
        // Comes before any Relay call, so a publish that meets a fault stores nothing and its
        // signature is not looked at.
        if (const auto fault = fault_for(target->route)) {
            co_await misbehave(stream, target->route, *fault);
            co_return;
        }
        // A missing header reads as an empty string, which the signature check refuses with 401 on
        // the signed routes.
        const Signature signature{std::string(request["x-tamsel-device"]), std::string(request["x-tamsel-ts"]),
                                  std::string(request["x-tamsel-sig"])};
        const std::int64_t now = base::unix_seconds();
        Answer answer;
        switch (target->route) {
            case Route::register_device: answer = relay.register_device(target->profile, request.body()); break;
            case Route::membership: answer = relay.put_membership(target->profile, request.body()); break;
            case Route::publish:
                answer = relay.publish(target->profile, target->channel, target->path, signature, request.body(), now);
                // Waiters are woken after the commit, so they find the raised event counter when
                // they look.
                if (answer.status == 200) wake(target->profile);
                break;
            case Route::pull: {
                const auto after = query_number(target->query, "after_seq", 0);
                answer = after ? relay.pull(target->profile, target->channel, target->path, signature, *after, now)
                               : Answer{400, "after_seq is not a number"};
                break;
            }
            case Route::wait: answer = co_await wait(stream, *target, signature, now); break;
        }
        co_await send(stream, answer);
        beast::error_code closed;
        // Closes the sending side once the answer is written, so the client sees the end of the
        // stream; an error here changes nothing.
        stream.socket().shutdown(tcp::socket::shutdown_send, closed);
    }

    net::awaitable<Answer> wait(beast::tcp_stream& stream, const Target& target, const Signature& signature,
                                std::int64_t now) {
        (void)stream;
        // Admission comes first, so a refused request never parks a timer.
        if (auto refused = relay.admit_wait(target.profile, target.path, signature, now)) co_return *refused;
        const auto after = query_number(target.query, "after_event", 0);
        const auto wait_secs = query_number(target.query, "wait", 0);
        if (!after || !wait_secs) co_return Answer{400, "after_event and wait must be numbers"};
        const auto longest = static_cast<std::uint64_t>(options.longest_wait.count());
        // The client's wait is capped: with longest_wait at 30 seconds, wait=100 ends after 30.
        // Without the parameter it is 0, so the deadline has already passed and the answer goes
        // out at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::min(*wait_secs, longest));
        net::steady_timer timer(io);
        // The reference outlives the suspensions below because std::map keeps its elements in
        // place when others are inserted.
        auto& waiting = waiters[target.profile];
        // With after_event=4 the loop sleeps while the counter is 4 or less and ends when a
        // publish makes it 5. No publish can slip in between this test and the sleep, since both
        // run on the network thread without a suspension between them.
        while (relay.event(target.profile) <= *after && std::chrono::steady_clock::now() < deadline) {
            timer.expires_at(deadline);
            waiting.insert(&timer);
            co_await timer.async_wait(net::as_tuple(net::use_awaitable));
            // Must happen before the coroutine ends, or wake would cancel a timer that no longer
            // exists.
            waiting.erase(&timer);
        }
        // Takes the time afresh, as now dates from before the sleep and events uses it to expire
        // enrolment offers. A wait that runs out also gets a 200 with the current heads.
        co_return relay.events(target.profile, base::unix_seconds());
    }

    void wake(const std::string& profile) {
        const auto found = waiters.find(profile);
        if (found == waiters.end()) return;
        // cancel() queues the waiting coroutines instead of resuming them here, so none erases its
        // timer from the set while this loop walks it.
        for (auto* timer : found->second) timer->cancel();
    }

    net::awaitable<void> misbehave(beast::tcp_stream& stream, Route route, Fault fault) {
        switch (fault) {
            case Fault::forbidden: {
                const Answer reply{403, ""};
                co_await send(stream, reply);
            } break;
            case Fault::server_error: {
                const Answer reply{500, ""};
                co_await send(stream, reply);
            } break;
            case Fault::malformed:
            case Fault::duplicate_key: {
                const Answer reply{200, fault_body(route, fault)};
                co_await send(stream, reply);
            } break;
            // Leaves without an answer once the client closes, skipping the shutdown below. A drop
            // goes straight to that shutdown, so the client loses the connection without a byte of
            // response.
            case Fault::stall: co_await drain(stream); co_return;
            case Fault::drop: break;
        }
        beast::error_code closed;
        stream.socket().shutdown(tcp::socket::shutdown_both, closed);
        stream.socket().close(closed);
    }
};

std::optional<Route> route_from(std::string_view word) {
    if (word == "register") return Route::register_device;
    if (word == "membership") return Route::membership;
    if (word == "publish") return Route::publish;
    if (word == "pull") return Route::pull;
    if (word == "wait") return Route::wait;
    return std::nullopt;
}

std::optional<Fault> fault_from(std::string_view word) {
    if (word == "403") return Fault::forbidden;
    if (word == "500") return Fault::server_error;
    if (word == "malformed") return Fault::malformed;
    if (word == "duplicate-key") return Fault::duplicate_key;
    if (word == "stall") return Fault::stall;
    if (word == "drop") return Fault::drop;
    return std::nullopt;
}

Result<std::unique_ptr<Server>> Server::start(ServerOptions options) {
    auto relay = Relay::open(options.database, options.relay);
    if (!relay) return base::failed(relay);
    // The Relay is opened first because it reads from options, which are moved away here. The
    // State lives on the heap, so its address stays the same when the pointer passes to the
    // Server.
    auto state = std::make_unique<State>(std::move(options), std::move(*relay));
    // The network thread does not run yet, so no lock is needed.
    state->faults = state->options.faults;
    auto& acceptor = state->acceptor.emplace(state->io);
    // Listening starts before the thread does, so a port that cannot be bound is reported to the
    // caller as an error.
    if (auto listening = base::listen_on_loopback(acceptor, state->options.port); !listening)
        return base::fail(listening.error().kind, "the relay stand-in " + listening.error().message,
                          listening.error().code);
    // Only queues the accept loop. It has to be spawned before run(), which returns at once when
    // the context has no work. The raw pointer stays valid because the destructor joins the thread
    // before the State goes.
    net::co_spawn(state->io,
                  base::accept_guarded(acceptor, state->unproven, log_target,
                                       [raw = state.get()](tcp::socket socket, base::PendingConnections::Slot slot) {
                                           return raw->serve(beast::tcp_stream(std::move(socket)), std::move(slot));
                                       }),
                  net::detached);
    state->thread = std::thread([io = &state->io] { io->run(); });
    base::log::info(log_target, "listening on 127.0.0.1:{}", acceptor.local_endpoint().port());
    return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

// stop() makes run() return without waiting for parked requests. The join must come before state_
// is destroyed, as the thread works on it until then.
Server::~Server() {
    state_->io.stop();
    state_->thread.join();
}

std::uint16_t Server::port() const { return state_->acceptor->local_endpoint().port(); }

std::string Server::address() const { return fmt::format("http://127.0.0.1:{}", port()); }

std::size_t Server::waiting() const {
    // The waiters belong to the network thread: count them there.
    std::promise<std::size_t> counted;
    // Capturing the local promise by reference works because this method blocks until the task has
    // set it. Calling it from the network thread would block the very thread that must run the
    // task.
    net::post(state_->io, [&] {
        std::size_t held = 0;
        for (const auto& [profile, timers] : state_->waiters) held += timers.size();
        counted.set_value(held);
    });
    return counted.get_future().get();
}

// An empty fault restores normal service for the route. The change reaches requests that look up
// their fault afterwards; a wait already parked carries on as before.
void Server::set_fault(Route route, std::optional<Fault> fault) {
    const std::lock_guard lock(state_->faults_mutex);
    if (fault)
        state_->faults[route] = *fault;
    else
        state_->faults.erase(route);
}

}  // namespace tamsel::standin
