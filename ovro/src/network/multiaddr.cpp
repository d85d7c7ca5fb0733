#include "ovro/network/multiaddr.hpp"

#include <charconv>
#include <vector>

namespace ovro::network {
namespace {

base::Result<Multiaddr> refuse(std::string_view why) {
    return base::fail(base::ErrorKind::invalid_input, "not a multiaddress /ip4/A/tcp/P[/p2p/ID]: " + std::string(why));
}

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
    if (ec || addr.ip.to_string() != parts[1]) return refuse("bad IPv4 address");

    const auto port_text = parts[3];
    const auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), addr.port);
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
    addr.ip = address.is_v4() ? address.to_v4()
                              : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    addr.port = endpoint.port();
    return addr;
}

std::string Multiaddr::to_text() const {
    std::string text = "/ip4/" + ip.to_string() + "/tcp/" + std::to_string(port);
    if (peer) text += "/p2p/" + peer->to_text();
    return text;
}

}  // namespace ovro::network
