/*
 * Listens for and dials TCP connections, upgrades them to authenticated, multiplexed ones and
 * keeps the table of those that are up. An accepted socket passes through refusal_at_accept(),
 * setup_inbound(), upgrade() and establish(); a dialled one reaches the same last two steps from
 * dial(). Only establish() enters a connection in the table, and closed() takes it out when its
 * session reports the end. The maps carry no lock: the accept loop, the setups and the session
 * callbacks run on the one thread that runs context_, and work from elsewhere has to be posted
 * there, as close_peer() does. Outcomes reach the owner as events through emit().
 */
#include "ovro/network/manager.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "ovro/network/multistream.hpp"
#include "ovro/network/noise.hpp"

namespace ovro::network {
namespace {

constexpr std::string_view log_target = "ovro::network";
constexpr int listen_backlog = 1024;
constexpr auto refusal_log_interval = std::chrono::minutes(1);
// Past this many addresses, the records of those quiet for a while are dropped.
constexpr std::size_t remembered_addresses = 4096;

template <class Record, class Quiet>
void forget_quiet(std::map<net::ip::address_v4, Record>& records, Quiet quiet) {
    // The sweep walks the whole map, so it waits until the map is large. This is no hard cap:
    // records that are not yet quiet stay, however many there are. Callers test a record's age
    // themselves as well, because below the threshold old records are still present.
    if (records.size() < remembered_addresses) return;
    std::erase_if(records, [&](const auto& entry) { return quiet(entry.second); });
}

// Braced lists are kept out of the coroutines: GCC 12 miscompiles them there.
std::vector<std::string> only(std::string_view protocol) { return {std::string(protocol)}; }

std::string_view to_text(Direction direction) { return direction == Direction::inbound ? "inbound" : "outbound"; }

}  // namespace

// One connection's setup: registered so that a stopping manager can close
// it, and bounded by a deadline that closes its socket when it expires.
class Manager::Setup {
public:
    // Build it while `tcp` still owns its socket. Only a watcher of the socket is kept, to be
    // locked before use, so `tcp` can be moved on into upgrade() while the setup goes on.
    Setup(Manager& manager, const TcpDuplex& tcp)
        : manager_(manager),
          id_(manager.next_setup_++),
          timer_(manager.context_, manager.options_.setup_timeout),
          state_(std::make_shared<State>()) {
        manager_.setups_[id_] = tcp.watch();
        // The handler shares state_ instead of pointing at this Setup, since it may run after the
        // Setup is gone. Cancelling a timer does not recall a handler already queued with success,
        // which is why `done` is tested besides `ec`.
        timer_.async_wait([state = state_, socket = tcp.watch()](boost::system::error_code ec) {
            if (ec || state->done) return;
            state->expired = true;
            // Closing the socket fails whatever operation is pending on it, and that failure is
            // what wakes the waiting coroutine. `expired` is set first, so that reason() can tell
            // this failure from one of the network's.
            if (auto open = socket.lock()) {
                boost::system::error_code ignored;
                open->close(ignored);
            }
        });
    }
    ~Setup() {
        state_->done = true;
        timer_.cancel();
        manager_.setups_.erase(id_);
    }
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;

    // The expiry, rather than the step it cut short, is the reason.
    base::Error reason(base::Error error) const {
        if (!state_->expired) return error;
        return {base::ErrorKind::timeout,
                fmt::format("connection setup took longer than {} ms", manager_.options_.setup_timeout.count())};
    }

private:
    struct State {
        bool done = false;
        bool expired = false;
    };
    Manager& manager_;
    std::uint64_t id_;
    net::steady_timer timer_;
    std::shared_ptr<State> state_;
};

Connection::Connection(Manager& manager, std::uint64_t id, std::shared_ptr<yamux::Session> session, PeerId peer,
                       Multiaddr remote, Direction direction)
    : manager_(manager),
      id_(id),
      session_(std::move(session)),
      peer_(peer),
      remote_(std::move(remote)),
      direction_(direction),
      idle_(manager.context_) {}

// Hands out a stream only after the remote has agreed to `protocol`, so the caller can start with
// the protocol's own bytes. If the session opens no stream or the selection fails, that error is
// returned and no stream reaches the caller.
net::awaitable<base::Result<std::shared_ptr<yamux::Stream>>> Connection::open_stream(std::string protocol) {
    auto stream = co_await session_->open_stream();
    if (!stream) co_return base::failed(stream);
    auto agreed = co_await multistream::select(**stream, only(protocol));
    if (!agreed) co_return base::failed(agreed);
    co_return std::move(*stream);
}

void Connection::close(std::string reason) {
    // Closing the session can lead to closed(), which erases the table's reference to this
    // connection. `self` keeps the object alive until the call returns, and requires that the
    // connection is owned by a shared_ptr.
    const auto self = shared_from_this();
    session_->close({base::ErrorKind::closed, std::move(reason)});
}

// Keeps the idle timer running exactly while no stream is open: the session reports its count here
// on a change, and establish() calls once more at the start, so a connection that never carries a
// stream also times out.
void Connection::streams_changed(std::size_t open) {
    if (open > 0 || session_->closed()) {
        idle_.cancel();
        return;
    }
    // Setting a new expiry cancels an earlier wait, whose handler then returns on `ec`; repeated
    // reports of zero restart the idle period instead of adding timers.
    idle_.expires_after(manager_.options_.idle_timeout);
    // A weak reference, so that a waiting timer does not keep a finished connection alive.
    idle_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto connection = weak.lock()) connection->close("idle with no stream open");
    });
}

base::Result<std::unique_ptr<Manager>> Manager::start(Keypair keypair, ManagerOptions options) {
    auto manager = std::make_unique<Manager>(Private{}, std::move(keypair), std::move(options));
    // Listening comes before the thread exists, so a bad address or a taken port is returned to
    // the caller directly, and the destructor of the abandoned manager finds no thread to join.
    if (auto listening = manager->listen(); !listening) return base::failed(listening);
    net::co_spawn(manager->context_, manager->accept_loop(), net::detached);
    // The thread starts last, once the setup above is done, so nothing here races with it. It
    // points into the manager's heap object, whose address stays the same when the returned
    // unique_ptr is moved.
    manager->thread_ = std::thread([context = &manager->context_] { context->run(); });
    return manager;
}

Manager::Manager(Private, Keypair keypair, ManagerOptions options)
    : keypair_(std::move(keypair)),
      local_(PeerId::from_public_key(keypair_.public_key())),
      options_(std::move(options)),
      work_(context_.get_executor()),
      acceptor_(context_) {
    // protocols_ mirrors the keys of options_.handlers as the list that inbound streams are
    // negotiated against. offer() and withdraw() have to change both together.
    for (const auto& [protocol, handler] : options_.handlers) protocols_.push_back(protocol);
}

// Closing happens on the context's own thread, and join() then waits until run() has no work left.
// The manager must therefore not be destroyed from that thread, for instance inside an event
// handler, as it would wait for itself.
Manager::~Manager() {
    if (thread_.joinable()) {
        net::post(context_, [this] { shutdown(); });
        thread_.join();
    }
}

base::Result<void> Manager::listen() {
    auto address = Multiaddr::parse(options_.listen);
    if (!address) return base::failed(address);
    boost::system::error_code ec;
    const auto endpoint = address->endpoint();
    acceptor_.open(endpoint.protocol(), ec);
    // Each step runs only if the ones before it succeeded, so `ec` still holds the first error
    // when it is reported below.
    if (!ec) acceptor_.set_option(net::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(listen_backlog, ec);
    if (ec)
        return base::fail(base::ErrorKind::network, "listen on " + address->to_text() + ": " + ec.message(),
                          ec.value());
    // The address is read back from the socket because the configured port may be 0, in which case
    // the system picks one; a listen address ending in port 0 is thus announced with the port
    // really bound.
    listen_address_ = Multiaddr::from_endpoint(acceptor_.local_endpoint());
    // Posted, so that the owner gets this event on the context's thread like the others, and not
    // from within start().
    net::post(context_, [this] { emit(ListeningOn{listen_address_}); });
    return {};
}

void Manager::shutdown() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // Both loops walk copies, because closing can set off code that erases entries: ~Setup() from
    // setups_ and closed() from connections_. The copy of connections_ also holds a reference to
    // each connection meanwhile.
    for (const auto& [id, socket] : std::map(setups_))
        if (auto open = socket.lock()) open->close(ignored);
    for (const auto& [id, connection] : std::map(connections_)) connection->close("the node stopped");
    // work_ is what keeps run() from returning when the context is idle. Once it is released,
    // run() ends as soon as the closed sockets' handlers have finished.
    work_.reset();
}

// The counters are atomic, so this can be called from another thread. They are loaded one after
// the other, so the three numbers need not belong to the same instant.
ConnectionCounts Manager::counts() const {
    return {pending_incoming_.load(), established_incoming_.load(), established_outgoing_.load()};
}

void Manager::close_peer(const PeerId& peer) {
    net::post(context_, [this, peer] {
        for (const auto& [id, connection] : std::map(connections_))
            if (connection->peer() == peer) connection->close("closed by request");
    });
}

// Reads the table directly, without posting, so it has to be called on the context's thread. The
// returned pointers keep connections alive even after they have closed.
std::vector<std::shared_ptr<Connection>> Manager::connections() const {
    std::vector<std::shared_ptr<Connection>> all;
    for (const auto& [id, connection] : connections_) all.push_back(connection);
    return all;
}

void Manager::offer(std::string protocol, StreamHandler handler) {
    // The name is added only if it is new; offering a protocol again replaces its handler without
    // listing it twice. The test has to come before the next line, which inserts the key and moves
    // `protocol` away.
    if (!options_.handlers.contains(protocol)) protocols_.push_back(protocol);
    options_.handlers[std::move(protocol)] = std::move(handler);
}

void Manager::withdraw(const std::string& protocol) {
    options_.handlers.erase(protocol);
    std::erase(protocols_, protocol);
}

void Manager::emit(const Event& event) {
    if (options_.on_event) options_.on_event(event);
}

net::awaitable<void> Manager::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(no_throw);
        // shutdown() ends the loop by closing the acceptor, which completes the pending accept
        // with an error. This test comes before the one on `ec`, so that a stop is not logged as a
        // failed accept.
        if (!acceptor_.is_open()) co_return;
        if (ec) {
            base::log::warn(log_target, "accepting a connection failed: {}", ec.message());
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(net::ip::tcp::no_delay(true), ignored);
        // The overload taking an error code does not throw if the remote has already gone; the
        // address is then the default endpoint.
        auto remote = Multiaddr::from_endpoint(socket.remote_endpoint(ignored));
        if (auto refused = refusal_at_accept(remote.ip)) {
            refuse_at_accept(socket, remote, std::move(*refused));
            continue;
        }
        // Counted before the coroutine is spawned, so the next accept already sees this one
        // against the limits. setup_inbound() takes both counts back.
        ++pending_incoming_;
        ++pending_by_address_[remote.ip];
        net::co_spawn(context_, setup_inbound(std::move(socket), std::move(remote)), net::detached);
    }
}

// Decides on the address alone, before any handshake is paid for. The hold is tested first, then
// the limit for one address, then the total, and the first that applies gives the reason.
std::optional<base::Error> Manager::refusal_at_accept(const net::ip::address_v4& address) {
    const auto& limits = options_.limits;
    // A record whose hold is zero stands for a single refusal so far and holds nobody off.
    if (const auto held = refused_.find(address); held != refused_.end() && held->second.hold.count() > 0) {
        const auto until = held->second.at + held->second.hold;
        if (options_.now() < until)
            return base::Error{base::ErrorKind::unavailable,
                               fmt::format("held off for {} ms after refusing peer {} again", held->second.hold.count(),
                                           held->second.peer.to_text())};
    }
    if (const auto pending = pending_by_address_.find(address);
        pending != pending_by_address_.end() && pending->second >= limits.max_pending_per_address)
        return base::Error{base::ErrorKind::unavailable,
                           fmt::format("{} connections from {} are already being set up",
                                       limits.max_pending_per_address, address.to_string())};
    if (pending_incoming_ >= limits.max_pending_incoming)
        return base::Error{base::ErrorKind::unavailable, fmt::format("{} incoming connections are already being set up",
                                                                     limits.max_pending_incoming)};
    return std::nullopt;
}

void Manager::refuse_at_accept(net::ip::tcp::socket& socket, const Multiaddr& remote, base::Error error) {
    boost::system::error_code ignored;
    socket.close(ignored);
    // A host that keeps trying is told of once a minute, with the count since.
    const auto now = options_.now();
    // Swept before the lookup, so the iterator from try_emplace stays valid. A record dropped here
    // was due to be logged again anyway, though its count of unlogged refusals goes with it.
    forget_quiet(refusal_logs_, [&](const RefusalLog& log) { return now - log.logged >= refusal_log_interval; });
    auto [log, first] = refusal_logs_.try_emplace(remote.ip, RefusalLog{now, 0});
    // For example, refusals at 0 s, 10 s and 70 s: the first is logged, the second only counted,
    // and the third logged with "1 more refused", after which the count restarts at 70 s.
    if (first || now - log->second.logged >= refusal_log_interval) {
        if (log->second.unlogged == 0)
            base::log::info(log_target, "refused the connection from {}: {}", remote.to_text(), error.message);
        else
            base::log::info(log_target, "refused the connection from {}: {} ({} more refused from {} since)",
                            remote.to_text(), error.message, log->second.unlogged, remote.ip.to_string());
        log->second = RefusalLog{now, 0};
    } else {
        ++log->second.unlogged;
    }
    // The limit applies to the log only; the event goes out for every refusal. No peer is given,
    // as none has been authenticated at this point.
    emit(ConnectionFailed{std::nullopt, remote, Direction::inbound, std::move(error)});
}

// Makes a host that keeps coming back after the gate turned it away wait longer each time. The
// first refusal is only recorded. With a refused_hold of 10 s and a cap of 60 s, the following
// ones hold the address for 10, 20, 40 and then 60 s, each counted from its own refusal.
void Manager::gate_refused(const PeerId& peer, const net::ip::address_v4& address) {
    const auto now = options_.now();
    const auto cap = options_.refused_hold_cap;
    // The quiet period is twice the cap, so a record outlasts its doubled hold, and a host that
    // returns just after the hold still meets its history.
    forget_quiet(refused_, [&](const Refused& refused) { return now - refused.at >= 2 * cap; });
    auto [record, first] = refused_.try_emplace(address, Refused{peer, now});
    if (first) return;
    auto& refused = record->second;
    // Another peer, or the same after a long quiet, starts over: one refusal is no redialling.
    if (refused.peer != peer || now - refused.at >= 2 * cap) {
        refused = Refused{peer, now};
        return;
    }
    refused.hold = refused.hold.count() == 0 ? options_.refused_hold : std::min(2 * refused.hold, cap);
    refused.at = now;
}

net::awaitable<void> Manager::setup_inbound(net::ip::tcp::socket socket, Multiaddr remote) {
    auto tcp = std::make_unique<TcpDuplex>(std::move(socket));
    // Declared after `tcp` and kept until the coroutine ends, so the deadline covers the whole
    // upgrade.
    const Setup setup(*this, *tcp);
    auto upgraded = co_await upgrade(std::move(tcp), setup, Direction::inbound, std::nullopt);
    // Given back as soon as the upgrade ends, whether it succeeded or not, and before establish(),
    // so a connection is not counted as pending and established at once.
    --pending_incoming_;
    // The && order matters: the count is decremented only if the address is found, and the entry
    // goes when it reaches zero, so the map holds only addresses with a setup under way.
    if (const auto pending = pending_by_address_.find(remote.ip);
        pending != pending_by_address_.end() && --pending->second == 0)
        pending_by_address_.erase(pending);
    base::Result<std::shared_ptr<Connection>> established =
        upgraded ? establish(upgraded->session, upgraded->peer, remote, Direction::inbound) : base::failed(upgraded);
    if (established) co_return;
    base::log::info(log_target, "the connection from {} ended: {}", remote.to_text(), established.error().message);
    // The peer is known only if the upgrade succeeded and establish() then turned the connection
    // down.
    std::optional<PeerId> peer;
    if (upgraded) peer = upgraded->peer;
    emit(ConnectionFailed{peer, remote, Direction::inbound, established.error()});
}

// Reports a failure twice, to the awaiting caller and as an event. It touches setups_ and the
// table without posting, so it has to run on the context's thread.
net::awaitable<base::Result<std::shared_ptr<Connection>>> Manager::dial(Multiaddr address) {
    auto tcp = std::make_unique<TcpDuplex>(net::ip::tcp::socket(context_));
    // The remote is kept without a peer, since what the address claims is not yet proven; the
    // claimed peer goes to the handshake as the expected one.
    const Multiaddr remote{address.ip, address.port, std::nullopt};
    auto fail = [&](base::Error error) {
        base::log::info(log_target, "dialling {} failed: {}", address.to_text(), error.message);
        emit(ConnectionFailed{address.peer, remote, Direction::outbound, error});
        return std::unexpected(std::move(error));
    };
    const Setup setup(*this, *tcp);
    auto [ec] = co_await tcp->socket().async_connect(address.endpoint(), no_throw);
    if (ec) co_return fail(setup.reason({base::ErrorKind::network, "connect: " + ec.message(), ec.value()}));
    boost::system::error_code ignored;
    tcp->socket().set_option(net::ip::tcp::no_delay(true), ignored);
    auto upgraded = co_await upgrade(std::move(tcp), setup, Direction::outbound, address.peer);
    if (!upgraded) co_return fail(upgraded.error());
    auto established = establish(upgraded->session, upgraded->peer, remote, Direction::outbound);
    if (!established) co_return fail(established.error());
    co_return established;
}

// Layers the protocols from the bottom up: agree on noise in the clear, run its handshake, agree
// on yamux inside the encrypted channel, then start the session on it. The dialer proposes,
// initiates and is the yamux client, while the listener takes the opposite role at each step; both
// ends must keep this order. `expected` is empty for inbound connections.
net::awaitable<base::Result<Manager::Upgraded>> Manager::upgrade(std::unique_ptr<TcpDuplex> tcp, const Setup& setup,
                                                                 Direction direction, std::optional<PeerId> expected) {
    const bool dialer = direction == Direction::outbound;
    const auto security = only(noise::protocol_id);
    const auto muxer = only(yamux::protocol_id);

    // One co_await a statement: GCC 12 miscompiles them inside a conditional expression.
    base::Result<std::string> secured = std::string();
    if (dialer) {
        secured = co_await multistream::select(*tcp, security);
    } else {
        secured = co_await multistream::accept(*tcp, security);
    }
    if (!secured) co_return std::unexpected(setup.reason(secured.error()));
    auto channel = co_await noise::handshake(std::move(tcp), keypair_,
                                             dialer ? noise::Role::initiator : noise::Role::responder, expected);
    if (!channel) co_return std::unexpected(setup.reason(channel.error()));
    base::Result<std::string> muxed = std::string();
    if (dialer) {
        muxed = co_await multistream::select(**channel, muxer);
    } else {
        muxed = co_await multistream::accept(**channel, muxer);
    }
    if (!muxed) co_return std::unexpected(setup.reason(muxed.error()));

    // Taken before the channel is moved into the session on the next line.
    const auto peer = (*channel)->remote();
    auto session = yamux::Session::create(std::move(*channel), dialer ? yamux::Mode::client : yamux::Mode::server,
                                          options_.yamux, context_.get_executor());
    co_return Upgraded{std::move(session), peer};
}

base::Result<std::shared_ptr<Connection>> Manager::establish(std::shared_ptr<yamux::Session> session,
                                                             const PeerId& peer, const Multiaddr& remote,
                                                             Direction direction) {
    // The gate first: what it refuses never counts against a limit.
    if (options_.gate) {
        auto admitted = options_.gate(peer, remote, direction);
        if (direction == Direction::inbound && !admitted) gate_refused(peer, remote.ip);
        if (!admitted) return base::failed(admitted);
    }
    // A peer admitted from this address clears its record, even if a limit below turns the
    // connection away, so a later refusal starts again without a hold.
    if (direction == Direction::inbound) refused_.erase(remote.ip);
    const auto& limits = options_.limits;
    const auto established = established_incoming_ + established_outgoing_;
    // Inbound connections must fit both limits, outbound ones only the total. With 50 inbound
    // allowed of 60 in all, 10 places are left that inbound ones cannot take.
    if (direction == Direction::inbound && established_incoming_ >= limits.max_established_incoming)
        return base::fail(base::ErrorKind::unavailable, fmt::format("{} incoming connections are already established",
                                                                    limits.max_established_incoming));
    if (established >= limits.max_established)
        return base::fail(base::ErrorKind::unavailable,
                          fmt::format("{} connections are already established", limits.max_established));

    const auto id = next_connection_++;
    auto connection = std::make_shared<Connection>(*this, id, session, peer, remote, direction);
    // Entered and counted before the session starts, so that a session which ends at once finds an
    // entry for closed() to remove.
    connections_[id] = connection;
    ++(direction == Direction::inbound ? established_incoming_ : established_outgoing_);
    // The connection owns the session and the session holds these callbacks, so a strong reference
    // in them would form a cycle. They also hold the bare manager, which therefore has to outlive
    // the session's activity.
    const std::weak_ptr<Connection> weak = connection;
    session->start([this, peer](std::shared_ptr<yamux::Stream> stream) { inbound_stream(std::move(stream), peer); },
                   [this, weak](const base::Error& why) {
                       if (auto closing = weak.lock()) closed(*closing, why.message);
                   },
                   [weak](std::size_t open) {
                       if (auto counted = weak.lock()) counted->streams_changed(open);
                   });
    connection->streams_changed(session->open_streams());
    base::log::info(log_target, "connection {} established with {} at {} ({})", id, peer.to_text(), remote.to_text(),
                    to_text(direction));
    emit(ConnectionEstablished{id, peer, remote, direction});
    return connection;
}

void Manager::inbound_stream(std::shared_ptr<yamux::Stream> stream, const PeerId& peer) {
    // The lambda captures nothing on purpose: a coroutine keeps its parameters, but captures live
    // in the lambda object, which is gone once inbound_stream() returns while the coroutine still
    // runs. `from` is a copy for the same reason.
    auto serve = [](Manager& manager, std::shared_ptr<yamux::Stream> opened, PeerId from) -> net::awaitable<void> {
        auto protocol = co_await multistream::accept(*opened, manager.protocols_);
        if (!protocol) {
            base::log::debug(log_target, "a stream from {} agreed on no protocol: {}", from.to_text(),
                             protocol.error().message);
            co_return;
        }
        // The protocol may have been withdrawn while it was agreed.
        const auto handler = manager.options_.handlers.find(*protocol);
        if (handler == manager.options_.handlers.end()) co_return;
        // A copy, because withdraw() or offer() may erase or replace the stored handler while this
        // one is suspended.
        const auto serve_it = handler->second;
        co_await serve_it(std::move(opened), from);
    };
    net::co_spawn(context_, serve(*this, std::move(stream), peer), net::detached);
}

void Manager::closed(Connection& connection, const std::string& reason) {
    connection.idle_.cancel();
    // A second report for the same connection ends here, so the counter goes down and the event
    // goes out once. The caller holds a shared_ptr, so `connection` stays valid after the table
    // lets go of it.
    if (connections_.erase(connection.id()) == 0) return;
    --(connection.direction() == Direction::inbound ? established_incoming_ : established_outgoing_);
    base::log::info(log_target, "connection {} with {} closed: {}", connection.id(), connection.peer().to_text(),
                    reason);
    emit(ConnectionClosed{connection.id(), connection.peer(), connection.remote(), reason});
}

}  // namespace ovro::network
