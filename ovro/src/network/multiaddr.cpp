/*
 * Converts an IPv4 address, a TCP port and an optional peer id between the text
 * /ip4/A/tcp/P[/p2p/ID], a binary form of number codes and raw bytes, and a Multiaddr. Both
 * parsers read from left to right and stop at the first part that does not fit, with refuse
 * wording the error. to_text and to_bytes write the same parts in the same order, so the forms
 * mirror each other, and a missing peer id simply ends the address after the port.
 */
#include "ovro/network/multiaddr.hpp"

#include <charconv>
#include <vector>

#include "ovro/network/duplex.hpp"

namespace ovro::network {
namespace {

base::Result<Multiaddr> refuse(std::string_view why) {
    return base::fail(base::ErrorKind::invalid_input, "not a multiaddress /ip4/A/tcp/P[/p2p/ID]: " + std::string(why));
}

// An empty part between two slashes is kept, but a slash at the very end adds none: "a//b" gives
// three parts, "a/" only one. This is why parse refuses a trailing slash before it counts parts.
// The views point into text, which must outlive them.
std::vector<std::string_view> components(std::string_view text) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        const auto slash = text.find('/');
        parts.push_back(text.substr(0, slash));
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
    }
    return parts;
}

enum Code : std::uint64_t { ip4 = 4, tcp = 6, p2p = 421 };

}  // namespace

base::Result<Multiaddr> Multiaddr::parse(std::string_view text) {
    if (text.empty() || text.front() != '/') return refuse("it must begin with /");
    if (text.back() == '/') return refuse("it must not end with /");
    text.remove_prefix(1);
    const auto parts = components(text);
    if (parts.size() != 4 && parts.size() != 6) return refuse("wrong number of parts");
    if (parts[0] != "ip4" || parts[2] != "tcp") return refuse("only ip4 and tcp are supported");

    Multiaddr addr;
    boost::system::error_code ec;
    addr.ip = boost::asio::ip::make_address_v4(std::string(parts[1]), ec);
    // Comparing with the printed form leaves one accepted spelling per address.
    if (ec || addr.ip.to_string() != parts[1]) return refuse("bad IPv4 address");

    const auto port_text = parts[3];
    const auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), addr.port);
    // from_chars stops at the first non-digit, so "80x" fails the end check; "080" fails on its
    // leading zero, while "0" passes.
    if (err != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty() ||
        (port_text.size() > 1 && port_text.front() == '0'))
        return refuse("bad TCP port");

    if (parts.size() == 6) {
        if (parts[4] != "p2p") return refuse("only /p2p may follow the port");
        auto peer = PeerId::from_text(parts[5]);
        if (!peer) return refuse(peer.error().message);
        addr.peer = *peer;
    }
    return addr;
}

Multiaddr Multiaddr::from_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
    Multiaddr addr;
    const auto address = endpoint.address();
    // An IPv6 endpoint must carry a v4-mapped address; Asio throws on any other.
    addr.ip = address.is_v4() ? address.to_v4()
                              : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    addr.port = endpoint.port();
    return addr;
}

base::Result<Multiaddr> Multiaddr::from_bytes(std::span<const std::uint8_t> bytes) {
    Multiaddr addr;
    // The left operand runs first, so the size check sees what is left after the code number.
    if (take_uvarint(bytes) != Code::ip4 || bytes.size() < 4) return refuse("binary form lacks /ip4");
    addr.ip = boost::asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
    bytes = bytes.subspan(4);
    if (take_uvarint(bytes) != Code::tcp || bytes.size() < 2) return refuse("binary form lacks /tcp");
    // The port is big-endian: 0x0f 0xa1 gives 15 * 256 + 161 = 4001.
    addr.port = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
    bytes = bytes.subspan(2);
    if (bytes.empty()) return addr;
    if (take_uvarint(bytes) != Code::p2p) return refuse("only /p2p may follow the port");
    const auto length = take_uvarint(bytes);
    // The length must cover exactly the rest of the input, so trailing bytes are refused.
    if (!length || *length != bytes.size()) return refuse("binary /p2p has a wrong length");
    auto peer = PeerId::from_bytes(bytes);
    if (!peer) return refuse(peer.error().message);
    addr.peer = *peer;
    return addr;
}

std::vector<std::uint8_t> Multiaddr::to_bytes() const {
    std::vector<std::uint8_t> out;
    append_uvarint(out, Code::ip4);
    const auto octets = ip.to_bytes();
    out.insert(out.end(), octets.begin(), octets.end());
    append_uvarint(out, Code::tcp);
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xff));
    if (peer) {
        const auto id = peer->to_bytes();
        append_uvarint(out, Code::p2p);
        append_uvarint(out, id.size());
        out.insert(out.end(), id.begin(), id.end());
    }
    return out;
}

std::string Multiaddr::to_text() const {
    std::string text = "/ip4/" + ip.to_string() + "/tcp/" + std::to_string(port);
    if (peer) text += "/p2p/" + peer->to_text();
    return text;
}

}  // namespace ovro::network
