/*
 * Tests the mDNS packet format on hand-built bytes and discovery between running nodes. The parser
 * tests put packets together from small helpers, so that single fields can be made wrong. The
 * discovery tests run inside private network namespaces and wait for the events that each node's
 * service reports. Service calls made after the start go through the node manager's run(), and a
 * service is stopped before its node goes away. One test runs its own binary again inside three
 * namespaces, with environment variables telling each process which node it is.
 */
#include "ovro/network/mdns.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "network_node.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/peer_oracle.hpp"
#include "velk_testing/private_network.hpp"
#include "velk_testing/support.hpp"

namespace ovro::network::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

PeerId some_peer() { return PeerId::from_public_key(Keypair::generate().public_key()); }

Multiaddr with_peer(std::string_view text, const PeerId& peer) {
    // The dereference relies on a valid text, so pass only literals or addresses built here.
    auto address = *Multiaddr::parse(text);
    address.peer = peer;
    return address;
}

void put16(Bytes& out, std::uint16_t value) {
    // DNS fields are big-endian: 0x8400 is written as 84 then 00.
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// A response header with `answers` records and nothing else.
Bytes response_header(std::uint16_t answers) {
    Bytes out;
    // The six fields are id, flags, and the counts of questions, answers, authority and additional
    // records. 0x8400 marks an authoritative response. They take 12 bytes, so the first name in a
    // packet starts at offset 12, which the compression pointers in the tests rely on.
    for (const std::uint16_t field :
         {std::uint16_t{0}, std::uint16_t{0x8400}, std::uint16_t{0}, answers, std::uint16_t{0}, std::uint16_t{0}})
        put16(out, field);
    return out;
}

// One record whose owner name is given as raw bytes.
void put_record(Bytes& out, const Bytes& owner, std::uint16_t type, const Bytes& data,
                std::optional<std::uint16_t> claimed_length = {}) {
    out.insert(out.end(), owner.begin(), owner.end());
    put16(out, type);
    // Class 1 is IN. The next two fields are the high and low halves of the 32-bit lifetime, here
    // 120 seconds.
    put16(out, 1);
    put16(out, 0);
    put16(out, 120);
    // The claimed length can differ from the data really written, which is how a test makes a
    // record that runs past the packet.
    put16(out, claimed_length.value_or(static_cast<std::uint16_t>(data.size())));
    out.insert(out.end(), data.begin(), data.end());
}

Bytes name_bytes(std::string_view name) {
    Bytes out;
    // Writes each label behind its length and ends with a zero byte: "node.local" becomes 4 node 5
    // local 0. Label sizes are not checked, so keep each within the 63 bytes that DNS allows.
    while (!name.empty()) {
        const auto dot = name.find('.');
        const auto label = name.substr(0, dot);
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    }
    out.push_back(0);
    return out;
}

Bytes txt(const std::string& text) {
    Bytes out(text.size() + 1);
    // A TXT string has a one-byte length in front, so the text must not exceed 255 bytes.
    out[0] = static_cast<std::uint8_t>(text.size());
    std::copy(text.begin(), text.end(), out.begin() + 1);
    return out;
}

TEST(PeerMdns, OurQueryAndResponseParseBack) {
    const auto query = parse(make_query());
    ASSERT_TRUE(query.has_value()) << query.error().message;
    EXPECT_FALSE(query->response);
    EXPECT_EQ(query->questions, std::vector<std::string>{std::string(service_name)});

    const auto peer = some_peer();
    const std::vector<Multiaddr> addresses = {with_peer("/ip4/10.77.0.1/tcp/4001", peer),
                                              with_peer("/ip4/127.0.0.1/tcp/4001", peer)};
    const auto instance = peer.to_text() + "._p2p._udp.local";
    const auto response = parse(make_response(instance, addresses, 360));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_TRUE(response->response);
    ASSERT_TRUE(response->announcement.has_value());
    EXPECT_EQ(response->announcement->instance, instance);
    EXPECT_EQ(response->announcement->peer, peer);
    EXPECT_EQ(response->announcement->ttl_seconds, 360u);
    // The addresses went in with the peer id attached and come back without it. The id is reported
    // once for the whole announcement.
    EXPECT_EQ(response->announcement->addresses, (std::vector{*Multiaddr::parse("/ip4/10.77.0.1/tcp/4001"),
                                                              *Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")}));
}

TEST(PeerMdns, CompressedNamesAndForeignAddressesAreRead) {
    const auto peer = some_peer();
    auto packet = response_header(2);
    // The PTR's owner is written at offset 12; its target and the TXT owner point back at it.
    put_record(packet, name_bytes(service_name), 12, {4, 'n', 'o', 'd', 'e', 0xc0, 12});
    // The IPv6 entry comes first and is merely left out. It must not spoil the announcement or
    // keep the IPv4 entry after it from being read.
    Bytes data = txt("dnsaddr=/ip6/::1/tcp/1/p2p/" + peer.to_text());
    const auto second = txt("dnsaddr=" + with_peer("/ip4/10.0.0.3/tcp/7", peer).to_text());
    data.insert(data.end(), second.begin(), second.end());
    const auto ptr_target = Bytes{4, 'n', 'o', 'd', 'e', 0xc0, 12};
    put_record(packet, ptr_target, 16, data);
    const auto parsed = parse(packet);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    ASSERT_TRUE(parsed->announcement.has_value());
    // The full name shows that the pointer was followed in both places: the PTR target and the TXT
    // owner have to expand to the same instance.
    EXPECT_EQ(parsed->announcement->instance, "node._p2p._udp.local");
    EXPECT_EQ(parsed->announcement->addresses, std::vector{*Multiaddr::parse("/ip4/10.0.0.3/tcp/7")});
}

TEST(PeerMdns, HostilePacketsAreRefused) {
    const auto peer = some_peer();
    const auto instance = name_bytes("node._p2p._udp.local");
    const auto good_txt = txt("dnsaddr=" + with_peer("/ip4/10.0.0.3/tcp/7", peer).to_text());
    // A response whose TXT record carries `data`.
    const auto announcing = [&](const Bytes& data) {
        auto packet = response_header(2);
        put_record(packet, name_bytes(service_name), 12, instance);
        put_record(packet, instance, 16, data);
        return packet;
    };
    struct Case {
        std::string name;
        Bytes packet;
    };
    std::vector<Case> cases;
    cases.push_back({"cut in the header", {0, 0, 0x84}});
    auto self_loop = response_header(1);
    // The pointer sits at offset 12 and names offset 12, so following it would never end.
    self_loop.insert(self_loop.end(), {0xc0, 12});
    cases.push_back({"a pointer to itself", self_loop});
    auto forward = response_header(1);
    // The pointer at 12 leads to 14, where another one leads back to 12. Refusing jumps forward is
    // enough to break such a circle.
    forward.insert(forward.end(), {0xc0, 14, 0xc0, 12});
    cases.push_back({"a pointer forwards", forward});
    auto long_name = response_header(1);
    // Each label takes 61 bytes with its length, so five and the closing zero make 306, over the
    // limit of 255. Every single label is within 63, which leaves only the total to object to.
    for (int i = 0; i < 5; ++i) {
        long_name.push_back(60);
        long_name.insert(long_name.end(), 60, 'a');
    }
    long_name.push_back(0);
    cases.push_back({"a name over 255 bytes", long_name});
    auto odd_label = response_header(1);
    // The two top bits of a length byte are 00 for a label and 11 for a pointer. 0x40 has 01,
    // which is neither.
    odd_label.insert(odd_label.end(), {0x40, 0});
    cases.push_back({"a label of an unknown kind", odd_label});
    auto huge = response_header(1);
    put_record(huge, instance, 16, good_txt, 0xffff);
    cases.push_back({"a record longer than the packet", huge});
    auto truncated = announcing(good_txt);
    // The last five bytes belong to the TXT data, so the record's stated length now reaches past
    // the end of the packet.
    truncated.resize(truncated.size() - 5);
    cases.push_back({"a truncated record", truncated});
    // The string claims 200 bytes and the record holds one more.
    cases.push_back({"a TXT string past its record", announcing({200, 'd'})});
    const auto other = txt("dnsaddr=" + with_peer("/ip4/10.0.0.4/tcp/7", some_peer()).to_text());
    // Both entries are well formed by themselves. The packet is refused because they name
    // different peers in one announcement.
    auto two_peers = good_txt;
    two_peers.insert(two_peers.end(), other.begin(), other.end());
    cases.push_back({"a dnsaddr naming another peer", announcing(two_peers)});
    cases.push_back({"a dnsaddr naming no peer", announcing(txt("dnsaddr=/ip4/10.0.0.3/tcp/7"))});
    cases.push_back({"a malformed /ip4 dnsaddr", announcing(txt("dnsaddr=/ip4/10.0.0/tcp/7/p2p/" + peer.to_text()))});
    auto oversized = announcing(good_txt);
    // Pads a packet that is otherwise good with zero bytes, one past the limit, so that its size
    // is what is wrong with it.
    oversized.resize(max_packet + 1);
    cases.push_back({"over 9000 bytes", oversized});
    for (const auto& c : cases) EXPECT_FALSE(parse(c.packet).has_value()) << c.name;
}

using velk_testing::private_network::namespaces_allowed;

// Our node listening on every interface, its mDNS announcing v0's address.
struct DiscoveringNode {
    // Declared first and so destroyed last: the log outlives the node and the service that report
    // into it.
    velk_testing::EventLog<Event> found;
    ovro_testing::IdentifiedNode node{{}, [](ManagerOptions& options) { options.listen = "/ip4/0.0.0.0/tcp/0"; }};
    std::shared_ptr<Service> mdns;

    explicit DiscoveringNode(
        Clock now = [] { return std::chrono::steady_clock::now(); }, const std::string& host = "10.77.0.1") {
        auto& manager = *node.node.manager;
        Options options;
        options.addresses = {
            with_peer("/ip4/" + host + "/tcp/" + std::to_string(manager.listen_address().port), manager.local_peer())};
        options.now = std::move(now);
        options.on_event = found.sink();
        mdns = Service::start(manager.executor(), manager.local_peer(), std::move(options));
        // A constructor cannot return a failure, so a missing service only marks the test as
        // failed. The destructor then has to allow for null.
        EXPECT_NE(mdns, nullptr);
    }
    ~DiscoveringNode() {
        if (mdns)
            node.node.manager->run([](std::shared_ptr<Service> service) -> net::awaitable<void> {
                service->stop();
                co_return;
            }(mdns));
    }
    const PeerId& peer() const { return node.node.manager->local_peer(); }
    // Looks for lapsed addresses at once, for tests that have moved the clock.
    void expire() {
        node.node.manager->run([](std::shared_ptr<Service> service) -> net::awaitable<void> {
            service->expire();
            co_return;
        }(mdns));
    }
};

TEST(PeerMdnsNamespace, OursAndTheOracleDiscoverEachOtherConnectAndIdentify) {
    RUN_INSIDE_A_PRIVATE_NETWORK();
    auto oracle = velk_testing::PeerOracle::start(VELK_SOURCE_DIR, {}, {"--mdns"});
    ASSERT_TRUE(oracle.has_value()) << oracle.error().message;
    DiscoveringNode ours;
    // Both the peer and the address must match, so an event for some other address of the oracle
    // is passed over.
    const auto theirs = ours.found.wait_for<Discovered>([&](const Discovered& d) {
        return d.peer.to_text() == oracle->peer() && d.address.ip.to_string() == "10.77.0.1";
    });
    ASSERT_TRUE(theirs.has_value());
    const auto us = oracle->wait_for_event([&](const nlohmann::json& event) {
        return event.value("event", "") == "discovered" && event.value("peer", "") == ours.peer().to_text();
    });
    ASSERT_TRUE(us.has_value());
    EXPECT_EQ(us->at("addrs").at(0),
              "/ip4/10.77.0.1/tcp/" + std::to_string(ours.node.node.manager->listen_address().port));

    auto address = theirs->address;
    // The event gives the peer and the address separately. With the id set, the dial fails if
    // anyone else answers there.
    address.peer = theirs->peer;
    ASSERT_TRUE(ours.node.node.dial(address).has_value());
    const auto identified = ours.node.wait_for<identify::Received>();
    ASSERT_TRUE(identified.has_value());
    EXPECT_EQ(identified->peer, theirs->peer);
    const auto told = oracle->wait_for_event([&](const nlohmann::json& event) {
        return event.value("event", "") == "identified" && event.value("peer", "") == ours.peer().to_text();
    });
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(told->at("protocolVersion"), "/ovro/identify/1.0.0");
}

// UDP datagrams this network namespace dropped for a full receive buffer.
std::uint64_t receive_buffer_drops() {
    std::ifstream snmp("/proc/self/net/snmp");
    std::string names, values;
    // The file gives each protocol two lines with the same prefix, names first and values second.
    // The loop stops at the names and the next getline takes the values.
    while (std::getline(snmp, names) && !names.starts_with("Udp:")) {}
    std::getline(snmp, values);
    std::istringstream name_cells(names), value_cells(values);
    // Walks both lines in step, so a value is found by its column's name and not by a fixed
    // position. If the file or the column is missing, the result is 0.
    for (std::string name, value; name_cells >> name && value_cells >> value;)
        if (name == "RcvbufErrors") return std::stoull(value);
    return 0;
}

// Twenty nodes started at once answer each other's queries together; every
// node still finds all the others, and none of their answers is dropped for
// want of room where the system lets the socket have its buffer.
TEST(PeerMdnsNamespace, TwentyNodesStartedAtOnceAllFindEachOther) {
    RUN_INSIDE_A_PRIVATE_NETWORK();
    constexpr std::size_t nodes = 20;
    const auto drops_before = receive_buffer_drops();
    std::vector<std::unique_ptr<DiscoveringNode>> all;
    // Held by pointer, so the vector can grow without moving nodes that are already running.
    for (std::size_t i = 0; i < nodes; ++i) all.push_back(std::make_unique<DiscoveringNode>());
    const bool everyone = velk_testing::eventually(
        [&] {
            // Each node announces one address, so it should be found once by each of the others,
            // 380 events in all. The comparison is exact, and a peer reported twice would fail it
            // too.
            return std::all_of(all.begin(), all.end(),
                               [&](const auto& node) { return node->found.template count<Discovered>() == nodes - 1; });
        },
        std::chrono::seconds(60));
    std::string counts;
    for (const auto& node : all) counts += std::to_string(node->found.count<Discovered>()) + " ";
    EXPECT_TRUE(everyone) << "found: " << counts;
    std::ifstream cap("/proc/sys/net/core/rmem_max");
    std::int64_t rmem_max = 0;
    cap >> rmem_max;
    // The system caps a requested receive buffer at rmem_max, and with less room than asked for,
    // drops say nothing about our code. If the file cannot be read the value stays 0 and the check
    // is skipped.
    if (rmem_max >= receive_buffer_bytes) EXPECT_EQ(receive_buffer_drops(), drops_before);
}

TEST(PeerMdnsNamespace, AnAddressExpiresAfterItsLifetime) {
    RUN_INSIDE_A_PRIVATE_NETWORK();
    // Atomic, as the service reads this clock from the node's side while the test's thread changes
    // it.
    std::atomic<int> skipped_seconds{0};
    DiscoveringNode a([&] { return std::chrono::steady_clock::now() + std::chrono::seconds(skipped_seconds.load()); });
    // Optional, so that b can be destroyed in the middle of the test and stop renewing its
    // address.
    std::optional<DiscoveringNode> b(std::in_place);
    const auto b_peer = b->peer();
    ASSERT_TRUE(a.found.wait_for<Discovered>([&](const Discovered& d) { return d.peer == b_peer; }).has_value());
    b.reset();
    // A node that goes away is not reported as expired at once. Its address stays until the
    // lifetime is over.
    EXPECT_EQ(a.found.count<Expired>(), 0u);
    // Just short of the lifetime nothing lapses; past it the address does.
    skipped_seconds = 358;
    a.expire();
    EXPECT_EQ(a.found.count<Expired>(), 0u);
    skipped_seconds = 361;
    a.expire();
    ASSERT_EQ(a.found.count<Expired>(), 1u);
    const auto expired = a.found.wait_for<Expired>();
    EXPECT_EQ(expired->peer, b_peer);
    EXPECT_EQ(expired->address.ip.to_string(), "10.77.0.1");
}

TEST(PeerMdnsNamespace, DiscoveryWorksBesideARunningAvahiDaemon) {
    if (!std::filesystem::exists("/usr/sbin/avahi-daemon")) SKIP_WITHOUT_SETUP("avahi-daemon is not installed");
    RUN_INSIDE_A_PRIVATE_NETWORK(true);
    // pgrep succeeds only if a process of exactly that name exists. Without this check the test
    // could pass with no daemon beside our nodes.
    const auto avahi = base::process::run({.program = "/usr/bin/pgrep", .args = {"-x", "avahi-daemon"}});
    ASSERT_TRUE(avahi && avahi->success()) << "avahi-daemon is not running in the namespace";
    DiscoveringNode a, b;
    EXPECT_TRUE(a.found.wait_for<Discovered>([&](const Discovered& d) { return d.peer == b.peer(); }).has_value());
    EXPECT_TRUE(b.found.wait_for<Discovered>([&](const Discovered& d) { return d.peer == a.peer(); }).has_value());
}

// Three namespaces of their own on one bridge, each running this test's
// body as node 1, 2 or 3; each ends once all three have found the other two.
constexpr const char* three_on_a_bridge = R"sh(set -eu
self=$1; filter=$2; folder=$3
mount -t tmpfs tmpfs /run
ip link add br0 type bridge
ip link set br0 type bridge mcast_snooping 0
ip link set br0 up
for i in 1 2 3; do
  ip netns add n$i
  ip link add h$i type veth peer name v0 netns n$i
  ip link set h$i master br0 up
  ip -n n$i link set lo up
  ip -n n$i addr add 10.78.0.$i/24 dev v0
  ip -n n$i link set v0 multicast on up
  ip -n n$i route add 224.0.0.0/4 dev v0
done
for i in 1 2 3; do
  OVRO_MDNS_INSIDE=1 OVRO_MDNS_NODE=$i OVRO_MDNS_FOLDER=$folder ip netns exec n$i "$self" "--gtest_filter=$filter" >"$folder/out$i" 2>&1 &
done
status=0
for job in $(jobs -p); do wait "$job" || status=1; done
cat "$folder"/out*
exit $status
)sh";

TEST(PeerMdnsNamespace, ThreeOfOurNodesInThreeNamespacesOnOneBridgeAllDiscoverEachOther) {
    // The same test body plays two parts. With the variable set it is one of the three nodes
    // started by the script, and otherwise it is the outer run that starts the script.
    if (const char* index = std::getenv("OVRO_MDNS_NODE")) {
        const std::filesystem::path folder = std::getenv("OVRO_MDNS_FOLDER");
        DiscoveringNode ours([] { return std::chrono::steady_clock::now(); }, std::string("10.78.0.") + index);
        for (const char* other : {"1", "2", "3"}) {
            // A node does not wait for itself, only for the other two hosts.
            if (std::string_view(other) == index) continue;
            // The processes do not know each other's peer ids, so a node is recognised by its
            // address on the bridge.
            const auto host = std::string("10.78.0.") + other;
            EXPECT_TRUE(
                ours.found.wait_for<Discovered>([&](const Discovered& d) { return d.address.ip.to_string() == host; })
                    .has_value())
                << "node " << index << " did not find " << host;
        }
        // Written even when a search above failed, as EXPECT does not end the test. The other two
        // nodes then need not wait for this one in vain.
        ASSERT_TRUE(base::write_file_atomic(folder / (std::string("done") + index), "").has_value());
        // Stays to answer the others' queries until all three are done.
        for (int i = 0; i < 600; ++i) {
            if (std::filesystem::exists(folder / "done1") && std::filesystem::exists(folder / "done2") &&
                std::filesystem::exists(folder / "done3"))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Without this return the inner process would go on to start namespaces and nodes of its
        // own.
        return;
    }
    if (!namespaces_allowed()) GTEST_SKIP() << "network namespaces are refused here";
    const velk_testing::TempFiles folder;
    const auto script = folder.write("bridge.sh", three_on_a_bridge);
    // unshare gives the script new network, mount and process namespaces. The link to this binary
    // is resolved here, because inside the script /proc/self would name another program. Binary,
    // filter and folder become $1, $2 and $3, so the filter has to follow any change of this
    // test's name.
    const auto ran = base::process::run(
        {.program = "/usr/bin/unshare",
         .args = {"-n", "-m", "-p", "-f", "--propagation", "private", "/bin/bash", script.string(),
                  std::filesystem::read_symlink("/proc/self/exe").string(),
                  "PeerMdnsNamespace.ThreeOfOurNodesInThreeNamespacesOnOneBridgeAllDiscoverEachOther",
                  folder.temp.path().string()},
         .time_limit = std::chrono::seconds(120)});
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_TRUE(ran->success()) << ran->stdout_data << ran->stderr_data;
    std::size_t passed = 0;
    // The script prints the output of all three nodes. A run whose filter matched nothing, or
    // which was skipped, would also exit with success but print no such line, so exactly three are
    // required.
    for (auto at = ran->stdout_data.find("[  PASSED  ] 1 test."); at != std::string::npos;
         at = ran->stdout_data.find("[  PASSED  ] 1 test.", at + 1))
        ++passed;
    EXPECT_EQ(passed, 3u) << ran->stdout_data;
}

TEST(PeerMdns, AGroupThatCannotBeJoinedLeavesTheNodeWithoutMdnsAndSaysSoOnce) {
    velk_testing::LogCapture log;
    net::io_context io;
    Options options;
    options.group = "10.0.0.1";
    // The io_context is never run, so the failure has to show in the returned pointer before
    // start() comes back, and not in a later callback.
    const auto service = Service::start(io.get_executor(), some_peer(), std::move(options));
    EXPECT_EQ(service, nullptr);
    EXPECT_EQ(log.count("mDNS is off"), 1u);
}

}  // namespace
}  // namespace ovro::network::mdns
