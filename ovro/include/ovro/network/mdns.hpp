#pragma once
// mDNS discovery on IPv4: a query for "_p2p._udp.local" at start and every
// interval, answered by a PTR to this node's instance name and one TXT
// record "dnsaddr=<address>/p2p/<peer id>" per listen address. Every packet
// is parsed within its own bounds before anything is kept: names are at most
// 255 bytes, compression pointers only point backwards (so they cannot loop),
// and every record's length is held against what is left of the packet.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "ovro/network/duplex.hpp"
#include "ovro/network/multiaddr.hpp"

namespace ovro::network::mdns {

inline constexpr std::string_view service_name = "_p2p._udp.local";
inline constexpr std::size_t max_packet = 9000;  // the largest mDNS message
inline constexpr std::size_t max_name = 255;
inline constexpr int receive_buffer_bytes = 1 << 20;

struct Announcement {
    std::string instance;  // "<name>._p2p._udp.local"
    PeerId peer;
    std::vector<Multiaddr> addresses;  // without their /p2p part
    std::uint32_t ttl_seconds = 0;
};

struct Packet {
    bool response = false;
    std::vector<std::string> questions;  // the names asked
    std::optional<Announcement> announcement;
};

std::vector<std::uint8_t> make_query();
// `addresses` carry the node's /p2p part.
std::vector<std::uint8_t> make_response(std::string_view instance, const std::vector<Multiaddr>& addresses,
                                        std::uint32_t ttl_seconds);
// Addresses of other kinds than /ip4 are left out; a malformed /ip4 address
// or one naming another peer than the first refuses the packet.
base::Result<Packet> parse(std::span<const std::uint8_t> bytes);

struct Discovered {
    PeerId peer;
    Multiaddr address;
};
struct Expired {
    PeerId peer;
    Multiaddr address;
};
using Event = std::variant<Discovered, Expired>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct Options {
    std::vector<Multiaddr> addresses;  // what is announced, each with this node's /p2p part
    std::chrono::seconds ttl{360};
    std::chrono::seconds query_interval{300};
    std::string group = "224.0.0.251";
    std::uint16_t port = 5353;
    Clock now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(const Event&)> on_event;
};

class Service {
    struct Private {};

public:
    // Null, after one log line saying why, when the multicast socket cannot
    // be opened: the node then runs without mDNS.
    static std::shared_ptr<Service> start(const net::any_io_executor& executor, PeerId local, Options options);
    Service(Private, const net::any_io_executor& executor, PeerId local, Options options);

    // On the executor: sends a query now.
    void query();
    // On the executor: reports and forgets addresses past their lifetime.
    void expire();
    void stop();

private:
    base::Result<void> open();
    net::awaitable<void> receive_loop(std::shared_ptr<Service> self);
    net::awaitable<void> query_loop(std::shared_ptr<Service> self);
    // True when the packet asks for this node's records.
    bool handle(std::span<const std::uint8_t> bytes);
    void answer_later(std::shared_ptr<Service> self);
    void learn(const Announcement& announcement);
    void send(std::vector<std::uint8_t> packet);

    PeerId local_;
    Options options_;
    std::string instance_;
    net::ip::udp::socket socket_;
    net::ip::udp::endpoint group_;
    net::steady_timer query_timer_;
    // (peer, address) -> when it lapses
    std::map<std::pair<PeerId, std::string>, std::pair<Multiaddr, std::chrono::steady_clock::time_point>> known_;
};

}  // namespace ovro::network::mdns
