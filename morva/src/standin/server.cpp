/*
 * Runs a WebSocket server on a loopback port, with one network thread that owns the connections,
 * the service and the scripted answers. An accepted socket becomes a coroutine that reads binary
 * frames, wants a Hello first and then hands requests to the service; replies and pushes leave
 * through an outbox per connection. Calls that arm, push, drop or read frames from another thread
 * post their work to the network thread and wait for it, which is why the shared state has no
 * lock. Starting and ending follow a fixed order, because the service is lent both the state and
 * the storage.
 */
#include "morva/standin/server.hpp"

#include <deque>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "base/clock.hpp"
#include "base/listener_guard.hpp"
#include "base/log.hpp"
#include "base/loopback_listener.hpp"
#include "base/time.hpp"
#include "morva/proto/codec.hpp"

namespace morva::standin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace v0 = proto::v0;
using tcp = net::ip::tcp;

namespace {

constexpr const char* log_target = "morva::standin";

// Has to be owned by a shared_ptr before anything is sent, since write_next calls
// shared_from_this.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(tcp::socket socket) : ws_(beast::tcp_stream(std::move(socket))) {}

    websocket::stream<beast::tcp_stream>& ws() { return ws_; }
    Peer peer;

    void send_bytes(std::vector<std::uint8_t> bytes) {
        // The stream takes one async_write at a time, so the front of the outbox is the message
        // being written. A size of 1 after the push means that nothing was under way; with three
        // sends in a row the first starts the writing and the write handler takes up the other
        // two.
        outbox_.push_back(std::move(bytes));
        if (outbox_.size() == 1) write_next();
    }
    void send(const v0::Frame& frame) { send_bytes(proto::codec::encode_frame(frame)); }

    // Ends the connection once what is queued has been written.
    void close_after_sending() {
        // With a write under way the handler sees this flag once the outbox is empty and closes
        // then.
        closing_ = true;
        if (outbox_.empty()) close();
    }

    // Ends the TCP connection without a WebSocket closing handshake. The pending read in serve
    // then fails, which ends its loop; errors from a socket closed before are dropped.
    void close() {
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

private:
    void write_next() {
        ws_.binary(true);
        // The handler holds the connection, so it outlives its removal from the set while bytes
        // are still going out.
        ws_.async_write(net::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (error) {
                self->outbox_.clear();
                self->close();
                return;
            }
            // Removed only now, because the write was reading straight from this element.
            self->outbox_.pop_front();
            if (!self->outbox_.empty())
                self->write_next();
            else if (self->closing_)
                self->close();
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    std::deque<std::vector<std::uint8_t>> outbox_;
    bool closing_ = false;
};

}  // namespace

// Touched from the network thread once that runs. The service and the accept loop keep its
// address, so it stays in one unique_ptr from start to end.
struct Server::State : Outlet {
    explicit State(ServerOptions options_in) : options(std::move(options_in)) {}

    ServerOptions options;
    std::unique_ptr<Storage> storage;  // before the service, which signs through it
    net::io_context io;
    std::optional<tcp::acceptor> acceptor;
    std::optional<Service> service;
    std::set<std::shared_ptr<Connection>> connections;
    // Answers for one kind are used in the order they were armed. An empty queue is erased at
    // once, so a kind found here has a front.
    std::map<v0::Request::Kind::Case, std::deque<Scripted>> armed;
    std::vector<v0::Frame> received;
    base::PendingConnections unproven{base::pending_connection_cap()};
    bool garble_next = false;
    std::thread thread;

    void push(const std::string& account_id, const v0::Push& push) override {
        v0::Frame frame;
        frame.body.set_push(push);
        for (const auto& connection : connections)
            if (connection->peer.account_id == account_id) connection->send(frame);
    }

    // Posted, so that the answer to the request that ended the device (its own
    // connection's, it may be) is queued first and still written.
    void end_device(const std::string& device_id) override {
        // The posted work holds the connection itself, in case serve has taken it out of the set
        // before the work runs.
        for (const auto& connection : connections)
            if (connection->peer.device_id == device_id)
                net::post(io, [connection] { connection->close_after_sending(); });
    }

    void post(std::function<void()> work) override { net::post(io, std::move(work)); }

    // Runs `work` on the network thread and waits for it.
    template <class F>
    auto on_thread(F&& work) {
        // Must not be called from the network thread, which would wait for itself, nor once the
        // loop has stopped. What `work` throws comes out of get() in the caller.
        std::packaged_task<decltype(work())()> task(std::forward<F>(work));
        auto done = task.get_future();
        // The task is on the caller's stack, so the caller has to stay in done.get() until it has
        // run.
        net::post(io, [&task] { task(); });
        return done.get();
    }

    net::awaitable<void> accept(tcp::socket socket, base::PendingConnections::Slot slot) {
        // A push and the answer go back to back: Nagle would hold the answer
        // for the client's delayed ack.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = std::make_shared<Connection>(std::move(socket));
        // Listed before the handshake, so that drop_connections and the destructor reach a
        // connection that has not been greeted yet.
        connections.insert(connection);
        return serve(connection, std::move(slot));
    }

    // `slot` is the connection's place among the unproven until its Hello is
    // answered; the deadline holds until then too.
    net::awaitable<void> serve(std::shared_ptr<Connection> connection, base::PendingConnections::Slot slot) {
        auto& ws = connection->ws();
        ws.read_message_max(proto::codec::max_frame_bytes);
        auto& stream = beast::get_lowest_layer(ws);
        stream.expires_after(options.hello_deadline);
        auto [accepted] = co_await ws.async_accept(net::as_tuple(net::use_awaitable));
        // The time starts anew for the Hello, so the handshake and the Hello may each take up to
        // hello_deadline.
        stream.expires_after(options.hello_deadline);
        // Held in an optional so that the place can be given back at the Hello rather than when
        // the coroutine ends.
        std::optional<base::PendingConnections::Slot> unproven_slot(std::move(slot));
        bool greeted = false;
        // `accepted` is an error code: a failed handshake skips the loop and goes straight to the
        // clearing up.
        while (!accepted) {  // until the peer goes or sends what cannot be served
            beast::flat_buffer buffer;
            auto [error, size] = co_await ws.async_read(buffer, net::as_tuple(net::use_awaitable));
            if (error || !ws.got_binary()) break;
            const auto data = buffer.cdata();
            auto frame = proto::codec::decode_frame({static_cast<const std::uint8_t*>(data.data()), data.size()});
            if (!frame) break;
            if (options.record_frames) received.push_back(frame.value());
            if (!greeted) {
                if (!answer_hello(*connection, frame.value())) break;
                greeted = true;
                stream.expires_never();
                unproven_slot.reset();
            } else {
                answer(connection, frame.value());
            }
        }
        // Out of the set first, so that no later push is queued on a connection that is ending.
        connections.erase(connection);
        if (greeted) service->parted(connection->peer);
        connection->close_after_sending();  // a refusal of the Hello is still written
    }

    // False when the connection is to end.
    bool answer_hello(Connection& connection, const v0::Frame& frame) {
        const auto* hello = frame.body.hello();
        if (!hello) return false;
        // The service is not asked here, so the peer keeps an empty account and its later requests
        // are answered as anonymous ones.
        if (garble_next) {
            garble_next = false;
            connection.send_bytes({0xff, 0xff, 0xff});
            return true;
        }
        auto greeting = service->greet(*hello, connection.peer);
        v0::Frame reply;
        if (auto* welcome = std::get_if<v0::Welcome>(&greeting)) {
            reply.body.set_welcome(std::move(*welcome));
            connection.send(reply);
            return true;
        }
        // Sent as a response with the default req_id, since a Hello is no numbered request.
        reply.body.set_response().kind.set_error(std::get<v0::Status>(greeting));
        connection.send(reply);
        return false;
    }

    void answer(const std::shared_ptr<Connection>& connection, const v0::Frame& frame) {
        v0::Frame reply;
        reply.req_id = frame.req_id;
        if (frame.body.ping()) {
            reply.body.set_pong(v0::Pong{.client_time_ms = frame.body.ping()->client_time_ms,
                                         .server_time_ms = base::unix_millis()});
            connection->send(reply);
            return;
        }
        const auto* request = frame.body.request();
        // Other bodies are passed over and the connection stays open.
        if (!request) return;
        std::optional<Scripted> scripted;
        if (auto armed_one = armed.find(request->kind.which()); armed_one != armed.end()) {
            scripted = std::move(armed_one->second.front());
            armed_one->second.pop_front();
            if (armed_one->second.empty()) armed.erase(armed_one);
        }
        // The scripted entry is used up even though nothing is sent, so the next request of that
        // kind gets the next one.
        if (scripted && scripted->silent) return;
        // Called at once, or later for an ask; the connection may have ended by then.
        auto send = [this, connection, reply, delay = scripted ? scripted->delay : std::chrono::milliseconds(0)](
                        v0::Response response) mutable {
            reply.body.set_response(std::move(response));
            if (delay.count() == 0) {
                connection->send(reply);
                return;
            }
            // The handler holds the timer, which would otherwise be destroyed and cancelled on
            // return.
            auto timer = std::make_shared<net::steady_timer>(io, delay);
            timer->async_wait([timer, connection, reply](beast::error_code error) {
                if (!error) connection->send(reply);
            });
        };
        // A script with a delay of 200 ms and no answer lets the service do the work and holds its
        // response back for 200 ms.
        if (scripted && scripted->answer)
            send(*scripted->answer);
        else
            service->handle(connection->peer, *request, std::move(send));
    }
};

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The thread starts last, so the steps before it need no posting, and a failure returns before
// there is a thread to join.
base::Result<std::unique_ptr<Server>> Server::start(ServerOptions options) {
    auto state = std::make_unique<State>(std::move(options));
    auto store = Store::open(state->options.database);
    if (!store) return base::failed(store);
    auto storage = Storage::start({.database = state->options.database, .port = state->options.storage_port});
    if (!storage) return base::failed(storage);
    state->storage = std::move(*storage);
    state->service.emplace(std::move(*store), state->options.service, *state, *state->storage);
    auto& acceptor = state->acceptor.emplace(state->io);
    if (auto listening = base::listen_on_loopback(acceptor, state->options.port); !listening)
        return base::failed(listening);
    net::co_spawn(state->io,
                  base::accept_guarded(acceptor, state->unproven, log_target,
                                       [raw = state.get()](tcp::socket socket, base::PendingConnections::Slot slot) {
                                           return raw->accept(std::move(socket), std::move(slot));
                                       }),
                  net::detached);
    // The accept loop is spawned before this, because run() returns as soon as it finds no work.
    state->thread = std::thread([io = &state->io] { io->run(); });
    return std::unique_ptr<Server>(new Server(std::move(state)));
}

// The sockets are closed while the loop still runs, as on_thread needs it. The service goes after
// the join, when the network thread can no longer call it, and while the loop that its asks post
// to still exists.
Server::~Server() {
    state_->on_thread([this] {
        beast::error_code ignored;
        state_->acceptor->close(ignored);
        for (const auto& connection : state_->connections) connection->close();
    });
    state_->io.stop();
    state_->thread.join();
    state_->service.reset();  // stops every ask's stream and joins its worker
}

// Read from the bound socket rather than from the options.
std::uint16_t Server::port() const { return state_->acceptor->local_endpoint().port(); }

Storage& Server::storage() { return *state_->storage; }

// Arming the same kind twice scripts the next two requests of that kind.
void Server::arm(v0::Request::Kind::Case kind, Scripted scripted) {
    state_->on_thread([&] { state_->armed[kind].push_back(std::move(scripted)); });
}

void Server::drop_connections() {
    state_->on_thread([this] {
        for (const auto& connection : state_->connections) connection->close();
    });
}

void Server::send_reconnect(std::uint32_t after_ms) {
    state_->on_thread([&] {
        v0::Frame frame;
        frame.body.set_reconnect().after_ms = after_ms;
        for (const auto& connection : state_->connections) connection->send(frame);
    });
}

void Server::garble_next_welcome() {
    state_->on_thread([this] { state_->garble_next = true; });
}

void Server::push(const std::string& account_id, const v0::Push& push) {
    state_->on_thread([&] { state_->push(account_id, push); });
}

// Gives a copy, so the caller can read it while more frames arrive. It stays empty unless
// record_frames is set.
std::vector<v0::Frame> Server::received() {
    return state_->on_thread([this] { return state_->received; });
}

// `from` is an index into received(), so a test notes its size, acts and then asks. If a ping, a
// get_updates and a send_message came since, the result is the send_message alone.
std::vector<v0::Request::Kind> Server::requests_since(std::size_t from) {
    return state_->on_thread([this, from] {
        std::vector<v0::Request::Kind> asked;
        const auto& frames = state_->received;
        for (std::size_t i = from; i < frames.size(); ++i) {
            const auto* request = frames[i].body.request();
            if (request && !request->kind.get_updates()) asked.push_back(request->kind);
        }
        return asked;
    });
}

}  // namespace morva::standin
