/*
 * Runs a real listener on the loopback address to check that a taken port is refused and that
 * connections past a cap are closed unanswered. In Greeter, accept_guarded runs as a coroutine on
 * a thread of its own and passes a socket within the cap, together with its Slot, to greet, which
 * sends one byte and keeps both. The client side connects and reads with blocking calls on the
 * test's thread. The served connections are touched only on the io thread, so prove_all and the
 * destructor post their work there.
 */
#include "base/loopback_listener.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

TEST(LoopbackListener, RefusesAPortAlreadyListenedOn) {
    net::io_context io;
    tcp::acceptor first(io);
    // Port 0 lets the system pick a free port, so the test cannot clash with one in use.
    ASSERT_TRUE(base::listen_on_loopback(first, 0));
    const std::uint16_t port = first.local_endpoint().port();
    EXPECT_TRUE(first.local_endpoint().address().is_loopback());

    tcp::acceptor second(io);
    const auto refused = base::listen_on_loopback(second, port);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, base::ErrorKind::network);
    EXPECT_TRUE(refused.error().message.starts_with("cannot listen on 127.0.0.1:" + std::to_string(port) + ": "))
        << refused.error().message;
}

// A listener that greets each connection it serves with one byte and holds
// its slot until told to let the held ones go.
class Greeter {
public:
    explicit Greeter(std::size_t cap) : unproven_(cap) {
        EXPECT_TRUE(base::listen_on_loopback(acceptor_, 0));
        net::co_spawn(io_,
                      base::accept_guarded(acceptor_, unproven_, "test",
                                           [this](tcp::socket socket, base::PendingConnections::Slot slot) {
                                               return greet(std::move(socket), std::move(slot));
                                           }),
                      net::detached);
        // Started after co_spawn has queued the accept loop, because run() returns at once when it
        // has no work.
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Greeter() {
        net::post(io_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            served_.clear();
        });
        thread_.join();  // the loop ends with its acceptor, and run() with it
    }

    net::awaitable<void> greet(tcp::socket socket, base::PendingConnections::Slot slot) {
        boost::system::error_code ignored;
        net::write(socket, net::buffer("y", 1), ignored);
        served_.emplace_back(std::move(socket), std::move(slot));
        co_return;
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    void prove_all() {
        std::promise<void> done;
        net::post(io_, [&] {
            // Only the slot goes. The socket stays open, so a proven connection lives on without
            // counting against the cap.
            for (auto& [socket, slot] : served_) slot.reset();
            done.set_value();
        });
        // Without this wait the next connection could still meet a full count, and `done` could go
        // out of scope while the posted work refers to it.
        done.get_future().wait();
    }

private:
    // Declared first so that it is destroyed last, since the acceptor and the served sockets refer
    // to it.
    net::io_context io_;
    tcp::acceptor acceptor_{io_};
    base::PendingConnections unproven_;
    std::vector<std::pair<tcp::socket, std::optional<base::PendingConnections::Slot>>> served_;
    std::thread thread_;
};

// The first byte the listener sends, or none when it closes unanswered.
std::optional<char> greeting(net::io_context& io, std::uint16_t port, std::vector<tcp::socket>& kept) {
    // The caller's vector keeps the socket open after this function returns. The reference holds
    // until the next emplace_back, which may move the elements.
    tcp::socket& socket = kept.emplace_back(io);
    socket.connect({net::ip::address_v4::loopback(), port});
    const timeval limit{.tv_sec = 10, .tv_usec = 0};  // a fault fails the test rather than hanging it
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    boost::system::error_code error;
    if (socket.read_some(net::buffer(&byte, 1), error) != 1) return std::nullopt;
    return byte;
}

TEST(LoopbackListener, ClosesConnectionsPastTheCapUntilOnesHeldProveThemselves) {
    Greeter listener(2);
    net::io_context client;
    std::vector<tcp::socket> kept;
    EXPECT_EQ(greeting(client, listener.port(), kept), 'y');
    EXPECT_EQ(greeting(client, listener.port(), kept), 'y');
    EXPECT_EQ(greeting(client, listener.port(), kept), std::nullopt);  // both places held
    listener.prove_all();
    EXPECT_EQ(greeting(client, listener.port(), kept), 'y');
    EXPECT_EQ(greeting(client, listener.port(), kept), 'y');
    EXPECT_EQ(greeting(client, listener.port(), kept), std::nullopt);
}

}  // namespace
