#pragma once
// The connection manager: listens, dials and upgrades every TCP connection
// through multistream-select, Noise and Yamux within one setup deadline,
// holds the connection limits, asks the trust gate at the established stage
// and closes connections left idle. One remote address holds only a share of
// the setup places, and an address whose peer the gate keeps refusing is
// held off for a while before another handshake is spent on it. It owns its io_context and thread; the
// coroutines below run on its executor, and run() waits for one from any
// other thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ovro/network/identity.hpp"
#include "ovro/network/multiaddr.hpp"
#include "ovro/network/yamux.hpp"

namespace ovro::network {

enum class Direction { inbound, outbound };

struct ConnectionLimits {
    std::size_t max_pending_incoming = 5;
    std::size_t max_pending_per_address = 2;  // the rest stays for other hosts
    std::size_t max_established_incoming = 20;
    std::size_t max_established = 50;  // both directions together
};

// What the node loop hears and logs.
struct ListeningOn {
    Multiaddr address;
};
struct ConnectionEstablished {
    std::uint64_t connection;
    PeerId peer;
    Multiaddr remote;
    Direction direction;
};
struct ConnectionClosed {
    std::uint64_t connection;
    PeerId peer;
    Multiaddr remote;
    std::string reason;
};
// A connection that failed or was refused before it was established.
struct ConnectionFailed {
    std::optional<PeerId> peer;
    Multiaddr remote;
    Direction direction;
    base::Error error;
};
using Event = std::variant<ListeningOn, ConnectionEstablished, ConnectionClosed, ConnectionFailed>;

class Connection;
using StreamHandler = std::function<net::awaitable<void>(std::shared_ptr<yamux::Stream>, PeerId)>;
// Asked once a connection is established; a refusal closes it and counts in no limit.
using Gate = std::function<base::Result<void>(const PeerId&, const Multiaddr& remote, Direction)>;

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct ManagerOptions {
    std::string listen = "/ip4/0.0.0.0/tcp/0";
    std::chrono::milliseconds setup_timeout{10'000};  // TCP, negotiation, Noise and Yamux together
    std::chrono::milliseconds idle_timeout{30'000};   // with no stream open
    ConnectionLimits limits;
    // The gate refusing the same peer from one address twice running holds
    // the address off for `refused_hold`, doubled at each further refusal up
    // to `refused_hold_cap`; refusals at accept are logged once a minute an address.
    std::chrono::milliseconds refused_hold{1'000};
    std::chrono::milliseconds refused_hold_cap{60'000};
    Clock now = [] { return std::chrono::steady_clock::now(); };
    yamux::Limits yamux;
    Gate gate;
    std::function<void(const Event&)> on_event;
    std::map<std::string, StreamHandler> handlers;  // protocol id -> handler of inbound streams
};

struct ConnectionCounts {
    std::size_t pending_incoming = 0;
    std::size_t established_incoming = 0;
    std::size_t established_outgoing = 0;
};

class Manager;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Manager& manager, std::uint64_t id, std::shared_ptr<yamux::Session> session, PeerId peer,
               Multiaddr remote, Direction direction);
    std::uint64_t id() const { return id_; }
    const PeerId& peer() const { return peer_; }
    const Multiaddr& remote() const { return remote_; }
    Direction direction() const { return direction_; }
    yamux::Session& session() { return *session_; }

    // A new stream, its protocol agreed by multistream-select.
    net::awaitable<base::Result<std::shared_ptr<yamux::Stream>>> open_stream(std::string protocol);
    void close(std::string reason);

private:
    friend class Manager;
    void streams_changed(std::size_t open);

    Manager& manager_;
    std::uint64_t id_;
    std::shared_ptr<yamux::Session> session_;
    PeerId peer_;
    Multiaddr remote_;
    Direction direction_;
    net::steady_timer idle_;
};

class Manager {
    struct Private {};

public:
    // Listens on options.listen before answering; the error is the failing step's own.
    static base::Result<std::unique_ptr<Manager>> start(Keypair keypair, ManagerOptions options);
    Manager(Private, Keypair keypair, ManagerOptions options);
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    const PeerId& local_peer() const { return local_; }
    // The bound address, with the system's port when 0 was asked.
    const Multiaddr& listen_address() const { return listen_address_; }
    net::any_io_executor executor() { return context_.get_executor(); }

    // On the manager's executor: dial, check a /p2p/ id, upgrade.
    net::awaitable<base::Result<std::shared_ptr<Connection>>> dial(Multiaddr address);
    // From any thread.
    void close_peer(const PeerId& peer);
    ConnectionCounts counts() const;
    // On the manager's executor: what the node offers and what it holds.
    const std::vector<std::string>& protocols() const { return protocols_; }
    std::vector<std::shared_ptr<Connection>> connections() const;
    // On the manager's executor: starts or stops offering a protocol.
    void offer(std::string protocol, StreamHandler handler);
    void withdraw(const std::string& protocol);

    // Runs a coroutine on the manager's executor and waits for its answer.
    template <class T>
    T run(net::awaitable<T> work) {
        return net::co_spawn(context_, std::move(work), net::use_future).get();
    }

private:
    friend class Connection;
    struct Upgraded {
        std::shared_ptr<yamux::Session> session;
        PeerId peer;
    };
    class Setup;

    // What the gate last refused from one address, and how long it is held off.
    struct Refused {
        PeerId peer;
        std::chrono::steady_clock::time_point at;
        std::chrono::milliseconds hold{0};
    };
    // Refusals at accept from one address since its last logged line.
    struct RefusalLog {
        std::chrono::steady_clock::time_point logged;
        std::size_t unlogged = 0;
    };

    base::Result<void> listen();
    net::awaitable<void> accept_loop();
    // Why a new connection from the address is not set up, if it is not.
    std::optional<base::Error> refusal_at_accept(const net::ip::address_v4& address);
    void refuse_at_accept(net::ip::tcp::socket& socket, const Multiaddr& remote, base::Error error);
    void gate_refused(const PeerId& peer, const net::ip::address_v4& address);
    net::awaitable<void> setup_inbound(net::ip::tcp::socket socket, Multiaddr remote);
    net::awaitable<base::Result<Upgraded>> upgrade(std::unique_ptr<TcpDuplex> tcp, const Setup& setup,
                                                   Direction direction, std::optional<PeerId> expected);
    base::Result<std::shared_ptr<Connection>> establish(std::shared_ptr<yamux::Session> session, const PeerId& peer,
                                                        const Multiaddr& remote, Direction direction);
    void inbound_stream(std::shared_ptr<yamux::Stream> stream, const PeerId& peer);
    void closed(Connection& connection, const std::string& reason);
    void emit(const Event& event);
    void shutdown();

    Keypair keypair_;
    PeerId local_;
    ManagerOptions options_;
    std::vector<std::string> protocols_;
    net::io_context context_;
    net::executor_work_guard<net::io_context::executor_type> work_;
    net::ip::tcp::acceptor acceptor_;
    Multiaddr listen_address_;
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
    std::uint64_t next_connection_ = 1;
    // Sockets of setups under way, closed when the manager stops.
    std::map<std::uint64_t, std::weak_ptr<net::ip::tcp::socket>> setups_;
    std::uint64_t next_setup_ = 1;
    std::atomic<std::size_t> pending_incoming_{0};
    std::map<net::ip::address_v4, std::size_t> pending_by_address_;
    std::map<net::ip::address_v4, Refused> refused_;
    std::map<net::ip::address_v4, RefusalLog> refusal_logs_;
    std::atomic<std::size_t> established_incoming_{0};
    std::atomic<std::size_t> established_outgoing_{0};
    std::thread thread_;
};

}  // namespace ovro::network
