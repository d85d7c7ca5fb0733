// The node loop's rules, over a scripted network stack in place of the
// connection manager, and the handle's operations.

#include "ovro/network/client.hpp"

#include <gtest/gtest.h>

#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace ovro::network::client {
namespace {

// Generates a new key pair on each call, so two calls give two different peers. Tests that need
// the same peer twice must keep the result.
PeerId some_peer() { return PeerId::from_public_key(Keypair::generate().public_key()); }
// Dereferences the parse result unchecked, so the text must be a valid multiaddr. Tests of bad
// addresses pass the raw text in a command instead.
Multiaddr address(std::string_view text) { return *Multiaddr::parse(text); }

// Records what the loop asks of it; the test pushes its events.
class ScriptedSwarm final : public Swarm {
public:
    // Keeps the sink that Client::assemble hands to the factory; push() sends the test's events
    // into the loop through it.
    explicit ScriptedSwarm(EventSink sink) : sink_(std::move(sink)) {}

    const PeerId& local_peer() const override { return local_; }
    Multiaddr listen_address() const override { return address("/ip4/127.0.0.1/tcp/4001"); }
    // Reports success at once, whatever the address. A dial that fails is played later by pushing
    // ConnectionFailed, so the test decides when and at which address it fails.
    base::Result<void> dial(const Multiaddr& to) override {
        record("dial " + to.to_text());
        return {};
    }
    void disconnect(const PeerId& peer) override { record("disconnect " + peer.to_text()); }
    // Answers with the list from set_connected(), not with what the pushed events imply. Pushing
    // ConnectionEstablished does not add a peer here.
    std::vector<PeerId> connected_peers() override {
        const std::lock_guard lock(mutex_);
        return connected_;
    }
    void add_kad_address(const PeerId& peer, const Multiaddr& at) override {
        record("kad " + peer.to_text() + " " + at.to_text());
    }
    void set_kad_server_mode() override { record("kad server"); }
    // Records the peer and the request but not the addresses, then hands out the next id. The lock
    // is taken after record() returns because record() locks the same non-recursive mutex; holding
    // it across both would deadlock.
    std::uint64_t send_request(const PeerId& peer, std::vector<Multiaddr>, req_res::RRequest request) override {
        record("request " + peer.to_text() + " " + req_res::debug_form(request));
        const std::lock_guard lock(mutex_);
        return next_request_++;
    }

    // Runs the sink on the calling thread and without mutex_, so the loop may call back into this
    // class while a push is under way.
    void push(SwarmEvent event) { sink_(std::move(event)); }
    void set_connected(std::vector<PeerId> peers) {
        const std::lock_guard lock(mutex_);
        connected_ = std::move(peers);
    }
    // Returns a copy taken under the lock, so a test can walk through it while the loop thread
    // goes on recording.
    std::vector<std::string> calls() {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    // Public so that tests can push events that concern the node itself, as settle() does.
    PeerId local_ = some_peer();

private:
    void record(std::string call) {
        const std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    EventSink sink_;
    // Guards calls_, connected_ and next_request_, which the loop thread and the test thread both
    // reach. local_ needs no lock as it does not change after construction.
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<PeerId> connected_;
    // The first request gets id 100, the second 101. EveryOutcomeOfARequestAnswersItsCaller counts
    // from the same number, so the two must change together.
    std::uint64_t next_request_ = 100;
};

// A loop over the scripted stack, its events in a channel of `capacity`.
struct Loop {
    // Declared first and so destroyed last: it is still capturing while the client and the thread
    // go away.
    velk_testing::LogCapture log;
    // Not owned. The factory in the constructor sets it just before it gives up the unique_ptr, so
    // it is valid for as long as the assembled stack lives.
    ScriptedSwarm* swarm = nullptr;
    std::shared_ptr<behaviour::TrustSet> trusted = std::make_shared<behaviour::TrustSet>();
    std::optional<base::Receiver<OvroEvent>> events;
    std::optional<Client> client;
    std::optional<ClientHandle> handle;
    std::jthread thread;
    // Makes the mark of each settle() new. A mark used twice would be found in the older log lines
    // and the wait would end too early.
    int settled = 0;

    // Builds the client and its handle but does not run the loop. A test can therefore queue
    // commands and events first and have them all waiting when start() is called.
    explicit Loop(std::size_t capacity = 64) {
        auto [event_tx, event_rx] = base::bounded_channel<OvroEvent>(capacity);
        events.emplace(std::move(event_rx));
        auto built = Client::assemble(
            [this](EventSink sink) {
                auto scripted = std::make_unique<ScriptedSwarm>(std::move(sink));
                swarm = scripted.get();
                return scripted;
            },
            trusted, std::move(event_tx));
        client.emplace(std::move(built.first));
        handle.emplace(std::move(built.second));
    }
    ~Loop() { stop(); }

    // Runs the client on its own thread. It must come before settle(), which waits for the loop to
    // log something.
    void start() {
        thread = std::jthread([this](std::stop_token stop) { client->run(stop); });
    }
    // Does nothing when the loop was never started or was already joined, so the destructor can
    // call it in each case. Otherwise it asks run() to stop and waits for it to return.
    void stop() {
        if (!thread.joinable()) return;
        thread.request_stop();
        thread.join();
    }
    // Waits until the loop has handled everything queued before this call:
    // network events come in order, after every command.
    void settle() {
        const auto mark = "sentinel-" + std::to_string(++settled);
        // The sentinel is a close of connection 0 with the node itself, carrying the mark as its
        // reason. The loop logs that reason but sends no OvroEvent for it, so the exact counts
        // taken from drained() are not disturbed.
        swarm->push(network::Event{ConnectionClosed{0, swarm->local_, address("/ip4/127.0.0.1/tcp/1"), mark}});
        // A timeout here leaves settle() but not the calling test, which goes on to its own
        // checks. The mark is printed to tell which settle() it was.
        ASSERT_TRUE(velk_testing::eventually([&] { return log.has(mark); })) << mark;
    }
    // Takes what is in the channel now, without waiting, and leaves it empty. Call settle() first,
    // or events still being handled are missed; a second call sees just what came after the first.
    std::vector<OvroEvent> drained() {
        std::vector<OvroEvent> all;
        while (auto event = events->try_recv()) all.push_back(std::move(*event));
        return all;
    }
    // Matches by prefix in recorded order. \"kad\" finds both the server mode call and the added
    // addresses, while \"kad \" with a peer id finds just that peer's addresses.
    std::vector<std::string> calls_with(std::string_view start) {
        std::vector<std::string> found;
        for (auto& call : swarm->calls())
            if (call.starts_with(start)) found.push_back(call);
        return found;
    }
};

SwarmEvent discovered(const PeerId& peer, std::string_view at) {
    return behaviour::Event{mdns::Event{mdns::Discovered{peer, address(at)}}};
}
SwarmEvent expired(const PeerId& peer, std::string_view at) {
    return behaviour::Event{mdns::Event{mdns::Expired{peer, address(at)}}};
}
// Fills in the listen addresses and leaves the rest of the report empty, the public key included;
// the loop's handling tested here does not depend on them.
SwarmEvent identified(const PeerId& peer, std::vector<Multiaddr> listening) {
    identify::Info info;
    info.listen_addresses = std::move(listening);
    return behaviour::Event{identify::Event{identify::Received{peer, std::move(info), false}}};
}
// Connections to one peer are told apart by the number, so a test with several at once must pass
// different ones.
SwarmEvent established(const PeerId& peer, std::string_view at, std::uint64_t connection = 1) {
    return network::Event{ConnectionEstablished{connection, peer, address(at), Direction::inbound}};
}
// The answering peer is a fresh random one, not the peer that was asked. The loop still finds the
// caller, which shows that the match is made by request id.
SwarmEvent responded(std::uint64_t id, req_res::RResponse response) {
    return behaviour::Event{req_res::Event{req_res::Response{some_peer(), 1, id, std::move(response)}}};
}

TEST(PeerClientLoop, CommandsAreTakenBeforeNetworkEventsThatCameFirst) {
    Loop loop;
    loop.swarm->push(network::Event{ListeningOn{address("/ip4/0.0.0.0/tcp/4001")}});
    // The event is already queued and the loop is not yet running, so the order in the log comes
    // from the loop's own choice and not from timing between threads.
    ASSERT_TRUE(loop.handle->offer(DialAddr{"not an address"}));
    loop.start();
    loop.settle();
    // One snapshot of the log serves both searches, so the two positions can be compared.
    const auto text = loop.log.text();
    const auto command = text.find("DialAddr: invalid multiaddr 'not an address'");
    const auto event = text.find("NewListenAddr: 1 | /ip4/0.0.0.0/tcp/4001");
    ASSERT_NE(command, std::string::npos);
    ASSERT_NE(event, std::string::npos);
    EXPECT_LT(command, event);
}

TEST(PeerClientLoop, KnownPeersFollowMdnsAndIdentifyAndExpiryRemovesAll) {
    Loop loop;
    loop.start();
    const auto peer = some_peer();
    const auto id = peer.to_text();
    // Two addresses and a repeat of the second: mDNS appends without removing duplicates, so the
    // list becomes tcp/1, tcp/2, tcp/2.
    loop.swarm->push(discovered(peer, "/ip4/10.0.0.2/tcp/1"));
    loop.swarm->push(discovered(peer, "/ip4/10.0.0.3/tcp/2"));
    loop.swarm->push(discovered(peer, "/ip4/10.0.0.3/tcp/2"));
    loop.settle();
    EXPECT_TRUE(loop.log.has("mDNSEvent::Discovered available peers: {" + id +
                             ": [/ip4/10.0.0.2/tcp/1, /ip4/10.0.0.3/tcp/2, /ip4/10.0.0.3/tcp/2]}"));
    EXPECT_EQ(loop.drained().size(), 3u) << "one PeerDiscovered for each, the repeat too";
    ASSERT_TRUE(loop.handle->dial_peer(id));
    // dial_peer() returns once the command is queued. Without this wait the dial might not be
    // recorded yet.
    loop.settle();
    EXPECT_EQ(loop.calls_with("dial"), std::vector<std::string>{"dial /ip4/10.0.0.2/tcp/1"});
    EXPECT_TRUE(loop.log.has("DialPeer: dialing " + id + " -> /ip4/10.0.0.2/tcp/1"));
    EXPECT_TRUE(loop.calls_with("kad").empty()) << "mDNS addresses are not given to Kademlia";

    // Identify replaces the list with the peer's own, in its order.
    loop.swarm->push(identified(peer, {address("/ip4/10.0.0.9/tcp/9"), address("/ip4/10.0.0.8/tcp/8")}));
    // Makes sure the new list is in place before dialing; commands overtake network events, so a
    // dial queued now could otherwise use the old mDNS addresses.
    loop.settle();
    ASSERT_TRUE(loop.handle->dial_peer(id));
    EXPECT_TRUE(loop.log.has("IdentifyEvent::Received available peers: {" + id +
                             ": [/ip4/10.0.0.9/tcp/9, /ip4/10.0.0.8/tcp/8]}"));
    EXPECT_EQ(loop.calls_with("kad"),
              (std::vector<std::string>{"kad " + id + " /ip4/10.0.0.9/tcp/9", "kad " + id + " /ip4/10.0.0.8/tcp/8"}));
    loop.settle();
    EXPECT_EQ(loop.calls_with("dial").back(), "dial /ip4/10.0.0.9/tcp/9");

    // One expired address of the peer takes all of them; each pair sends PeerLost.
    loop.swarm->push(expired(peer, "/ip4/10.0.0.9/tcp/9"));
    loop.swarm->push(expired(peer, "/ip4/10.0.0.8/tcp/8"));
    loop.settle();
    // The list was emptied by the first expiry, yet the second one still produces its own
    // PeerLost, hence two events.
    const auto lost = loop.drained();
    ASSERT_EQ(lost.size(), 2u);
    for (const auto& event : lost) EXPECT_EQ(std::get<PeerLost>(event).peer, id);
    ASSERT_TRUE(loop.handle->dial_peer(id));
    loop.settle();
    EXPECT_TRUE(loop.log.has("DialPeer: unknown peer " + id));
}

TEST(PeerClientLoop, ADialByPeerIdGoesOnAtTheNextKnownAddressUntilOneConnects) {
    Loop loop;
    loop.start();
    const auto peer = some_peer();
    const auto id = peer.to_text();
    // The failure names no peer, so the loop has to find the dial it belongs to by the address
    // alone.
    const auto failed_at = [&](std::string_view at) {
        loop.swarm->push(network::Event{ConnectionFailed{std::nullopt, address(at), Direction::outbound,
                                                         base::Error{base::ErrorKind::network, "refused"}}});
    };
    // Known at the port it had before it restarted, then at its new one.
    loop.swarm->push(identified(peer, {address("/ip4/10.0.0.2/tcp/1")}));
    // mDNS appends to what identify gave, so the peer is now known at tcp/1, tcp/2 and tcp/3 in
    // that order.
    loop.swarm->push(discovered(peer, "/ip4/10.0.0.2/tcp/2"));
    loop.swarm->push(discovered(peer, "/ip4/10.0.0.2/tcp/3"));
    loop.settle();
    ASSERT_TRUE(loop.handle->dial_peer(id));
    loop.settle();
    failed_at("/ip4/10.0.0.9/tcp/1");  // someone else's address changes nothing
    failed_at("/ip4/10.0.0.2/tcp/1");
    loop.settle();
    EXPECT_EQ(loop.calls_with("dial"),
              (std::vector<std::string>{"dial /ip4/10.0.0.2/tcp/1", "dial /ip4/10.0.0.2/tcp/2"}));
    EXPECT_TRUE(loop.log.has("DialPeer: dialing " + id + " -> /ip4/10.0.0.2/tcp/2 (the address before failed)"));
    // Connected: a later failure at a known address starts nothing.
    loop.swarm->push(established(peer, "/ip4/10.0.0.2/tcp/2"));
    // tcp/3 has not been tried yet, but the connection ended the dial, so this failure does not
    // move on to it and the count stays at 2.
    failed_at("/ip4/10.0.0.2/tcp/2");
    loop.settle();
    EXPECT_EQ(loop.calls_with("dial").size(), 2u);

    // The last address failing ends the dial.
    ASSERT_TRUE(loop.handle->dial_peer(id));
    loop.settle();
    // A new dial starts again at the front of the list: tcp/1 fails and leads to tcp/2, tcp/2 to
    // tcp/3, and tcp/3 has no successor. The repeated failure of tcp/3 finds no dial left, so
    // three dials join the two from before.
    failed_at("/ip4/10.0.0.2/tcp/1");
    failed_at("/ip4/10.0.0.2/tcp/2");
    failed_at("/ip4/10.0.0.2/tcp/3");
    failed_at("/ip4/10.0.0.2/tcp/3");
    loop.settle();
    EXPECT_EQ(loop.calls_with("dial"), (std::vector<std::string>{"dial /ip4/10.0.0.2/tcp/1", "dial /ip4/10.0.0.2/tcp/2",
                                                                 "dial /ip4/10.0.0.2/tcp/1", "dial /ip4/10.0.0.2/tcp/2",
                                                                 "dial /ip4/10.0.0.2/tcp/3"}));
}

TEST(PeerClientLoop, EveryConnectionButOneToItselfIsReportedAndEntersKademlia) {
    Loop loop;
    loop.start();
    const auto peer = some_peer();
    // A connection whose peer is the node's own id must leave no trace: no event, no Kademlia
    // entry and no log line. The empty call list also shows that server mode is not set at the
    // start.
    loop.swarm->push(established(loop.swarm->local_, "/ip4/127.0.0.1/tcp/5"));
    loop.settle();
    EXPECT_TRUE(loop.drained().empty());
    EXPECT_TRUE(loop.swarm->calls().empty());
    EXPECT_FALSE(loop.log.has("ConnectionEstablished"));

    loop.swarm->push(established(peer, "/ip4/127.0.0.1/tcp/6", 2));
    loop.swarm->push(established(peer, "/ip4/127.0.0.1/tcp/7", 3));
    loop.settle();
    const auto events = loop.drained();
    ASSERT_EQ(events.size(), 2u) << "a second connection is reported again";
    EXPECT_EQ(std::get<PeerConnected>(events[0]).address, "/ip4/127.0.0.1/tcp/6");
    EXPECT_EQ(std::get<PeerConnected>(events[1]).peer, peer.to_text());
    // The peer id in the prefix leaves out \"kad server\", so 2 is one added address for each of
    // the two connections.
    EXPECT_EQ(loop.calls_with("kad " + peer.to_text()).size(), 2u);
    EXPECT_FALSE(loop.calls_with("kad server").empty());
    EXPECT_TRUE(loop.log.has("Added peer " + peer.to_text() + " with address /ip4/127.0.0.1/tcp/6"));
}

TEST(PeerClientLoop, APeerIsReportedDisconnectedWhenItsLastConnectionCloses) {
    Loop loop;
    loop.start();
    const auto peer = some_peer();
    // Closes a connection by number; the peer and address stay the same, so the number is what the
    // loop has to go by.
    const auto closed = [&](std::uint64_t connection) {
        loop.swarm->push(
            network::Event{ConnectionClosed{connection, peer, address("/ip4/10.0.0.2/tcp/1"), "closed by the peer"}});
    };
    loop.swarm->push(established(peer, "/ip4/10.0.0.2/tcp/1", 2));
    loop.swarm->push(established(peer, "/ip4/10.0.0.2/tcp/1", 3));
    loop.settle();
    EXPECT_EQ(loop.drained().size(), 2u);

    struct Step {
        std::uint64_t closing;
        bool disconnected;
    };
    // A connection never reported, one of two, the last, and the last again.
    const Step steps[] = {{9, false}, {2, false}, {3, true}, {3, false}};
    // The peer starts with connections 2 and 3. Closing 9 removes nothing, closing 2 leaves 3,
    // closing 3 leaves none and reports the disconnect, and closing 3 again finds nothing to
    // remove.
    for (const auto& step : steps) {
        closed(step.closing);
        loop.settle();
        const auto events = loop.drained();
        ASSERT_EQ(events.size(), step.disconnected ? 1u : 0u) << step.closing;
        if (step.disconnected) {
            EXPECT_EQ(std::get<PeerDisconnected>(events[0]).peer, peer.to_text());
        }
    }
    EXPECT_TRUE(loop.log.has("ConnectionClosed: " + peer.to_text() + " | 3 | closed by the peer"));
    EXPECT_FALSE(loop.log.has("Unhandled event"));

    // Connected again, it is reported again when that connection closes.
    loop.swarm->push(established(peer, "/ip4/10.0.0.2/tcp/1", 4));
    closed(4);
    loop.settle();
    const auto again = loop.drained();
    // Both events are still in the channel: the new PeerConnected at index 0 and the
    // PeerDisconnected at index 1.
    ASSERT_EQ(again.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<PeerDisconnected>(again[1]));
}

TEST(PeerClientLoop, AFullEventChannelLosesEventsAndTheLoopGoesOn) {
    // Room for one event, and nothing reads the channel until drained(). The loop must drop what
    // does not fit; if it waited for room, settle() would time out.
    Loop loop(1);
    loop.start();
    const auto peer = some_peer();
    for (int port = 1; port <= 3; ++port)
        loop.swarm->push(discovered(peer, "/ip4/10.0.0.2/tcp/" + std::to_string(port)));
    loop.settle();
    // Of the three events one was kept. Draining it frees the place, so the event for tcp/4 gets
    // through afterwards.
    EXPECT_EQ(loop.drained().size(), 1u);
    loop.swarm->push(discovered(peer, "/ip4/10.0.0.2/tcp/4"));
    loop.settle();
    EXPECT_EQ(loop.drained().size(), 1u);
}

TEST(PeerClientLoop, BadTextsInCommandsAreLoggedAndReachNothing) {
    // A command and the log line it must lead to. Only the start of a line need be given, as in
    // the first case, where the parser's reason follows the colon.
    struct Case {
        Command command;
        std::string line;
    };
    const auto stranger = some_peer().to_text();
    std::vector<Case> cases;
    cases.push_back({DialAddr{"/ip4/1.2.3/tcp/1"}, "DialAddr: invalid multiaddr '/ip4/1.2.3/tcp/1': "});
    cases.push_back({DialPeer{"12D3KooWshort"}, "DialPeer: invalid PeerId string '12D3KooWshort'"});
    cases.push_back({DialPeer{""}, "DialPeer: invalid PeerId string ''"});
    // A well-formed id that the loop has never heard of, which gets past parsing and fails at the
    // lookup of known peers.
    cases.push_back({DialPeer{stranger}, "DialPeer: unknown peer " + stranger});
    cases.push_back(
        {DisconnectPeer{"/ip4/1.2.3.4/tcp/1"}, "DisconnectPeer: invalid PeerId string '/ip4/1.2.3.4/tcp/1'"});
    for (auto& c : cases) {
        // A new loop for each case keeps log lines and recorded calls of one case from satisfying
        // or failing another.
        Loop loop;
        loop.start();
        // Moves the command out of the case, which is why the loop variable is not const; the
        // expected line stays usable below.
        ASSERT_TRUE(loop.handle->send(std::move(c.command)));
        loop.settle();
        EXPECT_TRUE(loop.log.has(c.line)) << c.line;
        EXPECT_TRUE(loop.swarm->calls().empty()) << c.line;
    }
}

TEST(PeerClientLoop, DisconnectPeerClosesAndLogsEvenWithoutAConnection) {
    Loop loop;
    loop.start();
    const auto peer = some_peer();
    // The scripted stack has no connected peers. The loop passes the disconnect on without
    // checking, and logs it as done.
    loop.handle->disconnect_peer(peer.to_text());
    loop.settle();
    EXPECT_EQ(loop.swarm->calls(), std::vector<std::string>{"disconnect " + peer.to_text()});
    EXPECT_TRUE(loop.log.has("Disconnected untrusted peer " + peer.to_text()));
}

TEST(PeerClientLoop, AskNewsWithoutPeersIsAnsweredWithElevenFullStops) {
    Loop loop;
    loop.start();
    auto [reply, answer] = base::oneshot<base::Result<req_res::RResponse>>();
    ASSERT_TRUE(loop.handle->send(AskNews{std::move(reply)}));
    // Waiting for the reply takes the place of settle(): when it arrives, the command has been
    // handled.
    const auto got = answer.wait();
    // The outer check is that a reply came at all, the inner one that it is a response and not an
    // error. Having no peers counts as a response here.
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(std::get<req_res::ResponseNews>(**got).headlines, "...........");
    EXPECT_TRUE(loop.log.has("No peers available to send request"));
    EXPECT_TRUE(loop.calls_with("request").empty());
}

TEST(PeerClientLoop, EveryOutcomeOfARequestAnswersItsCaller) {
    Loop loop;
    loop.start();
    const auto peer = some_peer();
    // With one known peer, AskNews has a peer to go to and the expected request text can name it.
    loop.swarm->push(discovered(peer, "/ip4/10.0.0.2/tcp/1"));
    loop.settle();
    // The outcome is built from the request id, which is known only when the request has been
    // sent. The file flag chooses between AskFile and AskNews.
    struct Case {
        std::string name;
        bool file;
        std::function<SwarmEvent(std::uint64_t)> outcome;
        std::function<void(const base::Result<req_res::RResponse>&)> check;
    };
    const std::vector<Case> cases{
        {"news", false, [](std::uint64_t id) { return responded(id, req_res::ResponseNews{"fresh"}); },
         [](const auto& got) { EXPECT_EQ(std::get<req_res::ResponseNews>(*got).headlines, "fresh"); }},
        {"another kind", false, [](std::uint64_t id) { return responded(id, req_res::ResponseBook{"b"}); },
         [](const auto& got) { EXPECT_EQ(std::get<req_res::ResponseBook>(*got).text, "b"); }},
        {"a file", true,
         [](std::uint64_t id) {
             // The caller gets the response as it came; the check looks at the name alone.
             return responded(id, req_res::ResponseFile{"clip.bin", {}, "/d/downloaded_clip.bin"});
         },
         [](const auto& got) { EXPECT_EQ(std::get<req_res::ResponseFile>(*got).name, "clip.bin"); }},
        {"a failure", true,
         [&](std::uint64_t id) {
             // An outbound failure reaches the caller as the error of its result, with the message
             // unchanged, so a caller is not left waiting.
             return SwarmEvent{behaviour::Event{req_res::Event{
                 req_res::OutboundFailure{peer, std::nullopt, id, {base::ErrorKind::timeout, "no byte moved"}}}}};
         },
         [](const auto& got) {
             ASSERT_FALSE(got.has_value());
             EXPECT_EQ(got.error().message, "no byte moved");
         }},
    };
    // Follows next_request_ of the scripted stack, one request per case: 100 for news up to 103
    // for the failure.
    std::uint64_t id = 100;
    for (const auto& c : cases) {
        auto [reply, answer] = base::oneshot<base::Result<req_res::RResponse>>();
        if (c.file) {
            ASSERT_TRUE(loop.handle->send(AskFile{peer.to_text(), "clip.bin", std::move(reply)}));
        } else {
            ASSERT_TRUE(loop.handle->send(AskNews{std::move(reply)}));
        }
        // The request must have been sent and its id noted before the outcome is pushed; an
        // outcome that came first would find no pending request.
        loop.settle();
        const auto sent = loop.calls_with("request");
        ASSERT_FALSE(sent.empty()) << c.name;
        EXPECT_EQ(sent.back(),
                  "request " + peer.to_text() +
                      (c.file ? R"( GetFile { name: "clip.bin" })" : R"( GetNews { topic: "Hello from client" })"))
            << c.name;
        loop.swarm->push(c.outcome(id++));
        const auto got = answer.wait();
        ASSERT_TRUE(got.has_value()) << c.name;
        c.check(*got);
    }
    // No request was given the id 999, so there is no caller to answer. The loop logs it and goes
    // on.
    loop.swarm->push(responded(999, req_res::ResponseNews{"late"}));
    loop.settle();
    EXPECT_TRUE(loop.log.has("No pending request found for id 999"));
}

TEST(PeerClientLoop, ConnectedPeersAndTheLocalIdAreAnswered) {
    Loop loop;
    loop.start();
    const auto peer = some_peer();
    // Sets the stack's own list directly. No event is pushed, so the answer shows that the loop
    // asks the stack instead of counting connections.
    loop.swarm->set_connected({peer});
    auto [peers_reply, peers] = base::oneshot<std::vector<PeerId>>();
    ASSERT_TRUE(loop.handle->send(ConnectedPeers{std::move(peers_reply)}));
    EXPECT_EQ(peers.wait(), std::vector{peer});
    auto [id_reply, id] = base::oneshot<std::string>();
    ASSERT_TRUE(loop.handle->send(LocalPeerId{std::move(id_reply)}));
    EXPECT_EQ(id.wait(), loop.swarm->local_.to_text());
}

TEST(PeerClientLoop, TheLoopGoesOnWithNetworkEventsAfterEveryHandleIsGone) {
    Loop loop;
    loop.start();
    // Drops the fixture's one handle, so no more commands can come. A loop that took this as its
    // end would not handle the discovery below, and settle() would time out.
    loop.handle.reset();
    const auto peer = some_peer();
    loop.swarm->push(discovered(peer, "/ip4/10.0.0.2/tcp/1"));
    loop.settle();
    EXPECT_EQ(loop.drained().size(), 1u);
}

TEST(PeerClientLoop, ShutdownEndsTheLoopAndTheServiceSaysWhy) {
    Loop loop;
    // Queued before the service starts, so the loop finds it waiting as soon as it runs.
    ASSERT_TRUE(loop.handle->send(Shutdown{}));
    {
        // Moves the client out of the fixture, so start() must not be called in this test; the
        // service runs the loop instead.
        const auto service = start_network_service(std::move(*loop.client));
        // Waits while the service is still in scope, which shows that the Shutdown command ended
        // the loop and not the service's destruction.
        ASSERT_TRUE(velk_testing::eventually([&] { return loop.log.has("ovro: swarm exited: "); }));
    }
    EXPECT_TRUE(loop.log.has("Shutting down client"));
    // The loop is gone, so the command has no receiver. The handle must say so with the kind
    // closed instead of accepting a command that nobody will take.
    const auto after = loop.handle->dial_peer(some_peer().to_text());
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind, base::ErrorKind::closed);
}

TEST(PeerClientHandle, PeerTextsAreTrustedOnlyWhenTheyAreIds) {
    // The loop is never started here: trust changes act on the shared set from the calling thread,
    // so they can be checked at once.
    Loop loop;
    const auto peer = some_peer();
    const auto id = peer.to_text();
    loop.handle->trust_peer_str(id);
    EXPECT_TRUE(loop.trusted->contains(peer));
    EXPECT_TRUE(loop.log.has("TrustGate: added peer " + id + " to allowlist"));
    loop.handle->trust_peer(peer);
    EXPECT_EQ(loop.log.count("TrustGate: added peer " + id), 2u) << "logged also when already trusted";

    // An empty text, a real id that lacks its last three characters, and an address. Both calls
    // must refuse them with a log line and leave the set as it was.
    for (const std::string& bad : {std::string(), id.substr(0, id.size() - 3), std::string("/ip4/10.0.0.2/tcp/1")}) {
        loop.handle->trust_peer_str(bad);
        EXPECT_TRUE(loop.log.has("TrustGate: invalid PeerId string '" + bad + "' \u2014 not trusted")) << bad;
        loop.handle->untrust_peer_str(bad);
        EXPECT_TRUE(loop.log.has("TrustGate: invalid PeerId string '" + bad + "' \u2014 cannot untrust")) << bad;
    }
    EXPECT_TRUE(loop.trusted->contains(peer));
    loop.handle->untrust_peer_str(id);
    EXPECT_FALSE(loop.trusted->contains(peer));
    EXPECT_TRUE(loop.log.has("TrustGate: removed peer " + id + " from allowlist"));
}

TEST(PeerClientHandle, UntrustingClosesThePeersConnectionsEvenWith32CommandsQueued) {
    Loop loop;
    const auto peer = some_peer();
    loop.handle->trust_peer(peer);
    // With no loop running, nothing takes commands out, so exactly command_capacity offers fit and
    // the next one is refused.
    for (std::size_t i = 0; i < command_capacity; ++i) ASSERT_TRUE(loop.handle->offer(DialAddr{"bad"}));
    EXPECT_FALSE(loop.handle->offer(DialAddr{"bad"}));
    // Must return although the queue is full and nobody empties it. Trust ends at once, before the
    // loop has run.
    loop.handle->untrust_peer(peer);
    EXPECT_FALSE(loop.trusted->contains(peer));
    EXPECT_TRUE(loop.log.has("TrustGate: removed peer " + peer.to_text() + " from allowlist"));
    loop.start();
    loop.settle();
    // The disconnect still reaches the stack once the loop runs, though no queued command asks for
    // it, and it does so exactly once.
    EXPECT_EQ(loop.calls_with("disconnect"), std::vector<std::string>{"disconnect " + peer.to_text()});
    EXPECT_FALSE(loop.log.has("Disconnected untrusted peer")) << "the disconnect command itself was lost";

    // A peer never trusted still gets its disconnect.
    const auto stranger = some_peer();
    // The queue has room again, so this time the command itself arrives, as its log line shows.
    loop.handle->untrust_peer(stranger);
    loop.settle();
    EXPECT_TRUE(loop.log.has("Disconnected untrusted peer " + stranger.to_text()));
}

}  // namespace
}  // namespace ovro::network::client
