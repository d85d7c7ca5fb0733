#pragma once
// A node of ours on 127.0.0.1 for the tests: a started manager that serves
// the echo protocol and records its events, driven from the test's thread.

#include <gtest/gtest.h>

#include "ovro/network/identify.hpp"
#include "velk_testing/peer_network.hpp"

namespace ovro_testing {

using namespace velk_testing;

struct Node {
    Events events;
    std::unique_ptr<Manager> manager;

    explicit Node(std::function<void(ManagerOptions&)> adjust = {}, const Keypair& keypair = Keypair::generate()) {
        ManagerOptions options;
        options.listen = "/ip4/127.0.0.1/tcp/0";
        options.on_event = events.sink();
        options.handlers[std::string(velk_testing::echo_protocol)] = velk_testing::serve_echo;
        if (adjust) adjust(options);
        auto started = Manager::start(keypair, std::move(options));
        EXPECT_TRUE(started.has_value()) << started.error().message;
        manager = std::move(*started);
    }

    Multiaddr address() const {
        auto address = manager->listen_address();
        address.peer = manager->local_peer();
        return address;
    }

    base::Result<std::shared_ptr<Connection>> dial(const Multiaddr& to) { return manager->run(manager->dial(to)); }

    base::Result<std::vector<std::uint8_t>> echo(const std::shared_ptr<Connection>& connection,
                                                 const std::vector<std::uint8_t>& bytes) {
        return manager->run(
            [](std::shared_ptr<Connection> over,
               std::vector<std::uint8_t> sent) -> net::awaitable<base::Result<std::vector<std::uint8_t>>> {
                auto stream = co_await over->open_stream(std::string(velk_testing::echo_protocol));
                if (!stream) co_return base::failed(stream);
                co_return co_await echo_through(*stream, std::move(sent));
            }(connection, bytes));
    }
};

// A node that also runs identify, its reports collected for the test.
struct IdentifiedNode {
    EventLog<identify::Event> identified;
    Keypair keypair = Keypair::generate();
    identify::Service identify;
    Node node;

    explicit IdentifiedNode(identify::Options options = {}, std::function<void(ManagerOptions&)> adjust = {})
        : identify(keypair, with_sink(std::move(options), identified)),
          node(
              [this, adjust](ManagerOptions& manager) {
                  if (adjust) adjust(manager);
                  identify.add_handlers(manager);
                  manager.on_event = [this, events = manager.on_event](const Event& event) {
                      events(event);
                      identify.on_manager_event(event);
                  };
              },
              keypair) {
        identify.attach(*node.manager);
    }

    template <class E>
    std::optional<E> wait_for(std::function<bool(const E&)> match = [](const E&) { return true; }) {
        return identified.wait_for<E>(std::move(match));
    }

private:
    static identify::Options with_sink(identify::Options options, EventLog<identify::Event>& log) {
        options.on_event = log.sink();
        return options;
    }
};

// Echoes `streams` patterns of `size` bytes at once over one connection and
// answers how many came back intact.
inline net::awaitable<std::size_t> parallel_echoes(std::shared_ptr<Connection> over, std::size_t streams,
                                                   std::size_t size) {
    auto executor = co_await net::this_coro::executor;
    Signal done(executor);
    std::size_t finished = 0;
    std::size_t intact = 0;
    for (std::size_t i = 0; i < streams; ++i) {
        auto one = [](std::shared_ptr<Connection> on, std::size_t bytes, unsigned salt) -> net::awaitable<bool> {
            auto stream = co_await on->open_stream(std::string(echo_protocol));
            if (!stream) co_return false;
            auto echoed = co_await echo_through(*stream, pattern(bytes, salt));
            co_return echoed&&* echoed == pattern(bytes, salt);
        };
        net::co_spawn(executor, one(over, size, static_cast<unsigned>(i)), [&](std::exception_ptr, bool ok) {
            ++finished;
            intact += ok;
            done.notify();
        });
    }
    while (finished < streams) co_await done.wait();
    co_return intact;
}

}  // namespace ovro_testing
