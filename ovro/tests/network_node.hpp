/*
 * Gives the tests three kinds of node, each of which starts in its constructor and stops when it
 * goes out of scope. The first drives a Manager directly, and the second wraps that one and puts
 * an identify service in its event path. The third runs a whole client on a thread, taking
 * commands through a handle and answering through channels. Calls look synchronous to the test:
 * coroutines go through the manager's run, and channel replies are waited for. Member order
 * matters throughout, since it decides what is still alive during shutdown.
 */
#pragma once
// A node of ours on 127.0.0.1 for the tests: a started manager that serves
// the echo protocol and records its events, driven from the test's thread.

#include <gtest/gtest.h>

#include "ovro/network/client.hpp"
#include "ovro/network/identify.hpp"
#include "velk_testing/peer_network.hpp"
#include "velk_testing/support.hpp"

namespace ovro_testing {

using namespace velk_testing;

// Members are destroyed in reverse order, so the manager goes before the event log that its sink
// writes to.
struct Node {
    Events events;
    std::unique_ptr<Manager> manager;

    explicit Node(std::function<void(ManagerOptions&)> adjust = {}, const Keypair& keypair = Keypair::generate()) {
        ManagerOptions options;
        // Port 0 lets the system pick a free port, so many nodes can run side by side; the real
        // port is read back in address().
        options.listen = "/ip4/127.0.0.1/tcp/0";
        options.on_event = events.sink();
        options.handlers[std::string(velk_testing::echo_protocol)] = velk_testing::serve_echo;
        // Runs after the defaults are set, so a test can replace any of them or wrap the on_event
        // already in place.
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
        // The lambda captures nothing and takes its arguments by value. A coroutine keeps its
        // parameters in its own frame but not the closure, so captures would dangle once this
        // temporary lambda is gone.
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
    // Declared before the service because the service's sink is made from it during construction.
    // The keypair likewise comes before its two users, which must share one identity.
    EventLog<identify::Event> identified;
    Keypair keypair = Keypair::generate();
    identify::Service identify;
    // Declared last so that its manager, whose handlers and event callback use identify, is
    // destroyed first. Those callbacks hold this, so the object must stay where it was built.
    Node node;

    explicit IdentifiedNode(identify::Options options = {}, std::function<void(ManagerOptions&)> adjust = {})
        : identify(keypair, with_sink(std::move(options), identified)),
          node(
              [this, adjust](ManagerOptions& manager) {
                  // The test's changes come first, so an on_event set there is the one wrapped
                  // below instead of overwriting the wrapper.
                  if (adjust) adjust(manager);
                  identify.add_handlers(manager);
                  // The old callback is copied into the closure before the assignment replaces it.
                  // Each event is then recorded first and passed to identify second.
                  manager.on_event = [this, events = manager.on_event](const Event& event) {
                      events(event);
                      identify.on_manager_event(event);
                  };
              },
              keypair) {
        // The manager exists only once node is built, so the service cannot receive it any
        // earlier.
        identify.attach(*node.manager);
    }

    template <class E>
    std::optional<E> wait_for(std::function<bool(const E&)> match = [](const E&) { return true; }) {
        return identified.wait_for<E>(std::move(match));
    }

private:
    // Static because it runs before the service exists; it touches only the log passed in. An
    // on_event already in the options is replaced.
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
        // The salt is the stream's index, so bytes that crossed between two streams would not
        // match. This closure dies at the end of each iteration while its coroutine runs on, which
        // is why everything is passed as a parameter.
        auto one = [](std::shared_ptr<Connection> on, std::size_t bytes, unsigned salt) -> net::awaitable<bool> {
            auto stream = co_await on->open_stream(std::string(echo_protocol));
            if (!stream) co_return false;
            auto echoed = co_await echo_through(*stream, pattern(bytes, salt));
            co_return echoed&&* echoed == pattern(bytes, salt);
        };
        // The handler refers to this frame's locals, which stay valid because the function waits
        // until every stream has finished. A coroutine that throws arrives here with ok false, so
        // it counts as finished but not intact.
        net::co_spawn(executor, one(over, size, static_cast<unsigned>(i)), [&](std::exception_ptr, bool ok) {
            ++finished;
            intact += ok;
            done.notify();
        });
    }
    while (finished < streams) co_await done.wait();
    co_return intact;
}

namespace client = ovro::network::client;

// A whole node of ours on 127.0.0.1 without mDNS, its own data folder and
// loop; commands go through its handle and its events are read here.
struct WholeNode {
    velk_testing::TempFiles data;
    std::optional<base::Receiver<client::OvroEvent>> events;
    std::optional<client::ClientHandle> handle;
    std::string id;
    Multiaddr address;
    // Declared last so it is destroyed first: a jthread requests stop and joins, and only then do
    // the handle, the channel and the data folder go.
    std::jthread loop;

    WholeNode() {
        auto [event_tx, event_rx] = base::bounded_channel<client::OvroEvent>(64);
        events.emplace(std::move(event_rx));
        auto built = client::Client::create(std::nullopt, std::nullopt, std::move(event_tx),
                                            client::Settings{data.temp.path(), "127.0.0.1", false});
        EXPECT_TRUE(built.has_value()) << built.error().message;
        // The address and id must be read before the client is moved into its loop below.
        address = built->first.listen_address();
        id = address.peer->to_text();
        handle.emplace(std::move(built->second));
        loop = client::start_network_service(std::move(built->first));
    }

    std::filesystem::path shared() const { return data.temp.path() / "shared"; }
    std::filesystem::path downloads() const { return data.temp.path() / "downloads"; }

    // Success means only that the command was sent; the connection itself has to be awaited
    // through an event or connected().
    void dial(const WholeNode& other) { ASSERT_TRUE(handle->send(client::DialAddr{other.address.to_text()})); }

    // The next event of the kind, within the tests' patience.
    template <class E>
    std::optional<E> next() {
        // Events of other kinds met on the way are taken off the channel and lost. With B then A
        // queued, next<A>() discards B, so ask for events in the order they are expected.
        std::optional<E> found;
        velk_testing::eventually([&] {
            while (auto event = events->try_recv())
                if (auto* typed = std::get_if<E>(&*event)) {
                    found = *typed;
                    return true;
                }
            return false;
        });
        return found;
    }

    base::Result<req_res::RResponse> ask(std::function<client::Command(client::Reply)> make) {
        auto [reply, answer] = base::oneshot<base::Result<req_res::RResponse>>();
        EXPECT_TRUE(handle->send(make(std::move(reply))));
        auto got = answer.wait();
        // The reply sender was dropped without an answer, which is reported as an error of its own
        // kind.
        if (!got) return base::fail(base::ErrorKind::closed, "no answer");
        return std::move(*got);
    }

    // News from the first known peer, once identify has made one known.
    std::optional<std::string> news() {
        std::optional<std::string> headlines;
        velk_testing::eventually([&] {
            auto got = ask([](client::Reply reply) { return client::AskNews{std::move(reply)}; });
            if (!got) return false;
            headlines = std::get<req_res::ResponseNews>(*got).headlines;
            return *headlines != client::no_news;
        });
        // When patience runs out this holds the last answer, possibly still the no_news text, or
        // nothing if every request failed.
        return headlines;
    }

    std::vector<PeerId> connected() {
        auto [reply, answer] = base::oneshot<std::vector<PeerId>>();
        EXPECT_TRUE(handle->send(client::ConnectedPeers{std::move(reply)}));
        // A lost answer gives an empty list, which looks the same as having no peers.
        return answer.wait().value_or(std::vector<PeerId>{});
    }

    std::vector<std::filesystem::path> downloaded() const {
        std::vector<std::filesystem::path> found;
        // The iteration order is unspecified, and a missing folder throws.
        for (const auto& entry : std::filesystem::directory_iterator(downloads())) found.push_back(entry.path());
        return found;
    }
};

}  // namespace ovro_testing
