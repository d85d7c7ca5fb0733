/*
 * Finds peers on the local network by multicast DNS and answers the queries of others. A Service
 * runs two coroutines on one socket: one sends a query each interval and expires old entries, the
 * other parses what arrives and either schedules a delayed answer or records the announced peer.
 * Both work on the table of known addresses, from which the discovery and expiry events arise. The
 * packet functions stand apart from the Service and touch no socket; parse() rejects a malformed
 * packet as a whole instead of using part of it. stop() closes the socket, and that ends both
 * coroutines.
 */
#include "ovro/network/mdns.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>

#include <algorithm>
#include <random>

#include "base/log.hpp"

namespace ovro::network::mdns {
namespace {

constexpr std::string_view log_target = "ovro::network::behaviour";
constexpr std::uint16_t type_ptr = 12;
constexpr std::uint16_t type_txt = 16;
constexpr std::uint16_t class_in = 1;
constexpr std::string_view dnsaddr = "dnsaddr=";

base::Error refused(std::string why) { return {base::ErrorKind::invalid_input, "mdns: " + why}; }

// DNS numbers go out high byte first: 0x8400 becomes 0x84, 0x00.
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value >> 16));
    put16(out, static_cast<std::uint16_t>(value));
}

// Writes each label behind its length and ends with a zero byte, so "a.bc" becomes 1 'a' 2 'b' 'c'
// 0, and an empty name is the zero alone. Labels must stay under 64 bytes, because a reader takes
// the top two bits of the length byte for a pointer. Names are written in full, without pointers.
void put_name(std::vector<std::uint8_t>& out, std::string_view name) {
    while (!name.empty()) {
        const auto dot = name.find('.');
        const auto label = name.substr(0, dot);
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    }
    out.push_back(0);
}

void put_header(std::vector<std::uint8_t>& out, std::uint16_t flags, std::uint16_t questions, std::uint16_t answers) {
    // The six fields are the id, the flags and the four counts. The id is zero, as multicast
    // answers are not matched to a query by it, and the last two sections stay empty.
    put16(out, 0);
    put16(out, flags);
    put16(out, questions);
    put16(out, answers);
    put16(out, 0);
    put16(out, 0);
}

// Reads within one packet; every read is checked against its end.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> packet) : packet_(packet) {}

    base::Result<std::uint16_t> u16() {
        // A failed read leaves the place where it was. Together with the checks in take() and
        // name_at() this keeps at_ within the packet's size.
        if (at_ + 2 > packet_.size()) return std::unexpected(refused("the packet is cut short"));
        const auto value = static_cast<std::uint16_t>(packet_[at_] << 8 | packet_[at_ + 1]);
        at_ += 2;
        return value;
    }
    base::Result<std::uint32_t> u32() {
        auto high = u16();
        if (!high) return base::failed(high);
        auto low = u16();
        if (!low) return base::failed(low);
        return static_cast<std::uint32_t>(*high) << 16 | *low;
    }
    base::Result<std::span<const std::uint8_t>> take(std::size_t n) {
        // Compared with what is left rather than as at_ + n, which could wrap for a huge n; the
        // subtraction cannot, as at_ never passes the size.
        if (n > packet_.size() - at_) return std::unexpected(refused("a record runs past the end of the packet"));
        auto out = packet_.subspan(at_, n);
        at_ += n;
        return out;
    }
    // A name at the reader's place; a pointer must point before the label
    // it stands in, so each jump goes strictly backwards and none can loop.
    base::Result<std::string> name() { return name_at(at_, true); }
    // Reads a name from `at`, following pointers anywhere earlier in the packet. With `advance`
    // set, `at` ends up behind the name as it stands in the record; without it, `at` is left
    // alone.
    base::Result<std::string> name_at(std::size_t& at, bool advance) {
        std::string name;
        std::size_t place = at;
        bool jumped = false;
        for (;;) {
            if (place >= packet_.size()) return std::unexpected(refused("a name is cut short"));
            const auto length = packet_[place];
            // Two set top bits mark a pointer whose other 14 bits are an offset from the packet's
            // start. The bytes c0 0c at offset 40 give target 12: reading goes on at 12, while the
            // record continues at 42.
            if ((length & 0xc0) == 0xc0) {
                if (place + 1 >= packet_.size()) return std::unexpected(refused("a name is cut short"));
                const std::size_t target = (length & 0x3f) << 8 | packet_[place + 1];
                // Only the first pointer moves `at`. What follows after a jump belongs to the name
                // that is pointed at, and the record goes on right behind that first pointer.
                if (!jumped && advance) at = place + 2;
                if (target >= place) return std::unexpected(refused("a name's pointer does not point backwards"));
                jumped = true;
                place = target;
                continue;
            }
            if ((length & 0xc0) != 0) return std::unexpected(refused("a name has a label of an unknown kind"));
            if (length == 0) {
                if (!jumped && advance) at = place + 1;
                return name;
            }
            if (place + 1 + length > packet_.size()) return std::unexpected(refused("a name is cut short"));
            // The limit also bounds the walk. Where labels read after a jump lead forward to the
            // same pointer again, each round adds at least one label, so the name soon grows too
            // long and the packet is refused.
            if (name.size() + length + 1 > max_name) return std::unexpected(refused("a name is over 255 bytes"));
            if (!name.empty()) name.push_back('.');
            name.append(reinterpret_cast<const char*>(&packet_[place + 1]), length);
            place += 1 + length;
        }
    }
    // An offset from the start of the packet, which is also what name pointers count from.
    std::size_t& at() { return at_; }

private:
    std::span<const std::uint8_t> packet_;
    std::size_t at_ = 0;
};

// The TXT strings of one record.
base::Result<std::vector<std::string>> txt_strings(std::span<const std::uint8_t> data) {
    std::vector<std::string> strings;
    // Each string stands behind one length byte: 3 'a' 'b' 'c' 0 gives "abc" and an empty string.
    // A record without data gives an empty list.
    while (!data.empty()) {
        const std::size_t length = data.front();
        if (length + 1 > data.size()) return std::unexpected(refused("a TXT string runs past its record"));
        strings.emplace_back(reinterpret_cast<const char*>(data.data() + 1), length);
        data = data.subspan(length + 1);
    }
    return strings;
}

// The announcement in the TXT strings of `instance`.
base::Result<std::optional<Announcement>> announcement(std::string instance, const std::vector<std::string>& strings,
                                                       std::uint32_t ttl) {
    // Stays empty if no string holds an IPv4 dnsaddr, which is no error: the packet is then valid
    // but announces nothing.
    std::optional<Announcement> found;
    for (const auto& text : strings) {
        // Strings of another kind and addresses that are not /ip4/ are passed over, so that a node
        // which also announces other transports is still found by its IPv4 ones. A /ip4/ address
        // that does not parse, however, fails the whole announcement.
        if (!text.starts_with(dnsaddr)) continue;
        const auto address_text = std::string_view(text).substr(dnsaddr.size());
        if (!address_text.starts_with("/ip4/")) continue;
        auto address = Multiaddr::parse(address_text);
        if (!address) return std::unexpected(refused(address.error().message));
        if (!address->peer) return std::unexpected(refused("a dnsaddr names no peer"));
        if (!found) found = Announcement{instance, *address->peer, {}, ttl};
        // One instance speaks for one peer: the first address sets it and the others have to
        // agree.
        if (*address->peer != found->peer)
            return std::unexpected(refused("a dnsaddr names another peer than the first, " + address->peer->to_text()));
        // The peer is held once in the announcement, so the stored addresses go without it.
        address->peer.reset();
        found->addresses.push_back(*address);
    }
    return found;
}

}  // namespace

std::vector<std::uint8_t> make_query() {
    std::vector<std::uint8_t> out;
    put_header(out, 0, 1, 0);
    put_name(out, service_name);
    put16(out, type_ptr);
    put16(out, class_in);
    return out;
}

// Answers with one PTR record naming the instance and one TXT record per address, owned by that
// instance; parse() joins them again by that name. The addresses should be IPv4 ones that carry
// their peer, since announcement() refuses a dnsaddr without one.
std::vector<std::uint8_t> make_response(std::string_view instance, const std::vector<Multiaddr>& addresses,
                                        std::uint32_t ttl_seconds) {
    std::vector<std::uint8_t> out;
    // 0x8400 sets the response bit, which parse() tests, and the authoritative bit. Two addresses
    // make three answers: the PTR and two TXT records.
    put_header(out, 0x8400, 0, static_cast<std::uint16_t>(1 + addresses.size()));
    put_name(out, service_name);
    put16(out, type_ptr);
    put16(out, class_in);
    put32(out, ttl_seconds);
    // Built aside because the record's length has to be written before its data.
    std::vector<std::uint8_t> target;
    put_name(target, instance);
    put16(out, static_cast<std::uint16_t>(target.size()));
    out.insert(out.end(), target.begin(), target.end());
    for (const auto& address : addresses) {
        const auto text = std::string(dnsaddr) + address.to_text();
        put_name(out, instance);
        put16(out, type_txt);
        put16(out, class_in);
        put32(out, ttl_seconds);
        // Two lengths are written: the record's, which includes the string's own length byte, and
        // then the string's. A text of 60 bytes gives 61 and 60. The second is a single byte, so a
        // text must not exceed 255 bytes.
        put16(out, static_cast<std::uint16_t>(text.size() + 1));
        out.push_back(static_cast<std::uint8_t>(text.size()));
        out.insert(out.end(), text.begin(), text.end());
    }
    return out;
}

base::Result<Packet> parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > max_packet) return std::unexpected(refused("the packet is over 9000 bytes"));
    Reader reader(bytes);
    Packet packet;
    std::uint16_t header[6];
    for (auto& field : header) {
        auto value = reader.u16();
        if (!value) return base::failed(value);
        field = *value;
    }
    // Besides this bit and the counts, the header is not interpreted.
    packet.response = (header[1] & 0x8000) != 0;
    // The count comes from the sender and is not trusted for memory: nothing is reserved by it,
    // and a count that is too high ends in an error when the reader runs out of bytes.
    for (int i = 0; i < header[2]; ++i) {
        auto name = reader.name();
        if (!name) return base::failed(name);
        // Skips the question's type and class; only its name is kept.
        if (!reader.take(4)) return std::unexpected(refused("a question is cut short"));
        packet.questions.push_back(std::move(*name));
    }
    std::optional<std::string> instance;
    // Collected for every owner first, because TXT records may come before the PTR record that
    // says which owner matters.
    std::map<std::string, std::pair<std::vector<std::string>, std::uint32_t>> texts;  // owner -> strings, ttl
    // The answer, authority and additional sections share one record format and are read as one
    // run, so it makes no difference in which of them a sender puts its TXT records.
    const int records = header[3] + header[4] + header[5];
    for (int i = 0; i < records; ++i) {
        auto owner = reader.name();
        if (!owner) return base::failed(owner);
        auto type = reader.u16();
        auto klass = reader.u16();
        auto ttl = reader.u32();
        auto length = reader.u16();
        if (!type || !klass || !ttl || !length) return std::unexpected(refused("a record is cut short"));
        // Noted before take() moves the reader past the data, which happens for records of unknown
        // types too, so those are skipped by their length.
        const auto data_at = reader.at();
        auto data = reader.take(*length);
        if (!data) return base::failed(data);
        if (*type == type_ptr && *owner == service_name) {
            // The target is read from the packet and not from `data`, because a pointer in it
            // refers to the packet's start. It works on a copy of the offset, so the reader stays
            // behind the record. If several PTR records match, the last one counts.
            std::size_t at = data_at;
            auto target = reader.name_at(at, false);
            if (!target) return base::failed(target);
            instance = std::move(*target);
        } else if (*type == type_txt) {
            auto strings = txt_strings(*data);
            if (!strings) return base::failed(strings);
            // An owner's strings add up over its records, as make_response() sends one address in
            // each. The TTL of the last record stands for them all.
            auto& entry = texts[*owner];
            entry.first.insert(entry.first.end(), strings->begin(), strings->end());
            entry.second = *ttl;
        }
    }
    if (instance) {
        if (auto found = texts.find(*instance); found != texts.end()) {
            auto announced = announcement(*instance, found->second.first, found->second.second);
            if (!announced) return base::failed(announced);
            packet.announcement = std::move(*announced);
        }
    }
    return packet;
}

// Discovery is optional: if the socket cannot be set up, the reason is logged and the caller gets
// nullptr, which it has to expect.
std::shared_ptr<Service> Service::start(const net::any_io_executor& executor, PeerId local, Options options) {
    auto service = std::make_shared<Service>(Private{}, executor, local, std::move(options));
    if (auto opened = service->open(); !opened) {
        base::log::warn(log_target, "mDNS is off, the node runs without it: {}", opened.error().message);
        return nullptr;
    }
    // Each loop gets a reference to the service it runs on, so dropping the returned pointer does
    // not end it; stop() does.
    net::co_spawn(executor, service->receive_loop(service), net::detached);
    net::co_spawn(executor, service->query_loop(service), net::detached);
    return service;
}

Service::Service(Private, const net::any_io_executor& executor, PeerId local, Options options)
    : local_(local),
      options_(std::move(options)),
      instance_(local.to_text() + "." + std::string(service_name)),
      socket_(executor),
      query_timer_(executor) {}

base::Result<void> Service::open() {
    boost::system::error_code ec;
    const auto group = net::ip::make_address_v4(options_.group, ec);
    if (ec || !group.is_multicast()) return base::fail(base::ErrorKind::invalid_input, "not a multicast group");
    group_ = {group, options_.port};
    // Looks at the shared `ec` left by the call just before it, so it has to be checked after each
    // step, ahead of the next call that overwrites `ec`.
    auto step = [&](std::string_view what) -> base::Result<void> {
        if (!ec) return {};
        return base::fail(base::ErrorKind::network, std::string(what) + ": " + ec.message(), ec.value());
    };
    socket_.open(net::ip::udp::v4(), ec);
    if (auto ok = step("opening the socket"); !ok) return ok;
    // Address reuse lets a desktop's avahi-daemon hold the same port.
    socket_.set_option(net::ip::udp::socket::reuse_address(true), ec);
    if (auto ok = step("reusing the address"); !ok) return ok;
    // Like the option above, it has to be set before bind() to have an effect. Its result is not
    // checked: if the system declines, bind() decides whether the port can be shared.
    int one = 1;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    socket_.bind({net::ip::address_v4::any(), options_.port}, ec);
    if (auto ok = step("binding the port"); !ok) return ok;
    socket_.set_option(net::ip::multicast::join_group(group), ec);
    if (auto ok = step("joining the group"); !ok) return ok;
    // Lets other nodes on the same host hear this one. The service then also receives its own
    // packets, and handle() leaves out its own announcement.
    socket_.set_option(net::ip::multicast::enable_loopback(true), ec);
    if (auto ok = step("looping multicast back"); !ok) return ok;
    // Every node of a network answers each query at once; the default buffer
    // overflows when a few dozen start together and their answers are lost
    // until the next query, minutes later. Where the system caps the size,
    // the capped size it is.
    socket_.set_option(net::ip::udp::socket::receive_buffer_size(receive_buffer_bytes), ec);
    return {};
}

void Service::stop() {
    boost::system::error_code ignored;
    // The socket is closed before the timer is cancelled, and its being closed is what the loops
    // and a delayed answer test. The cancel wakes query_loop() at once instead of after up to a
    // second.
    socket_.close(ignored);
    query_timer_.cancel();
}

void Service::query() { send(make_query()); }

void Service::send(std::vector<std::uint8_t> packet) {
    // The completion handler holds the bytes, as the buffer must stay valid until the asynchronous
    // send is done.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(packet));
    socket_.async_send_to(net::buffer(*bytes), group_, [bytes](boost::system::error_code ec, std::size_t) {
        if (ec) base::log::debug(log_target, "sending an mDNS packet failed: {}", ec.message());
    });
}

// The query goes out each interval; expiry is checked every second, by the
// injected clock, so a test's clock can move it on.
net::awaitable<void> Service::query_loop(std::shared_ptr<Service> self) {
    for (;;) {
        query();
        // With an interval of five minutes this makes about 300 waits of one second between two
        // queries. The interval has to be above zero, for otherwise the loop would never reach its
        // wait.
        for (const auto next = options_.now() + options_.query_interval; options_.now() < next;) {
            query_timer_.expires_after(std::chrono::seconds(1));
            auto [ec] = co_await query_timer_.async_wait(no_throw);
            if (ec || !self->socket_.is_open()) co_return;
            expire();
        }
    }
}

net::awaitable<void> Service::receive_loop(std::shared_ptr<Service> self) {
    // One byte more than the limit: a datagram that is too long is cut to the buffer's size, and
    // the extra byte lets parse() see 9001 bytes and refuse it instead of reading a truncated
    // packet.
    std::vector<std::uint8_t> buffer(max_packet + 1);
    for (;;) {
        net::ip::udp::endpoint from;
        auto [ec, n] = co_await socket_.async_receive_from(net::buffer(buffer), from, no_throw);
        // Tested before `ec`, so that stop() ends the loop while a passing receive error only
        // leads to the next receive.
        if (!socket_.is_open()) co_return;
        if (ec) continue;
        if (self->handle(std::span(buffer).first(n))) self->answer_later(self);
    }
}

// Returns true only for a query that is to be answered: it asks for this service and there are
// addresses to give. Responses are dealt with here and need no reply.
bool Service::handle(std::span<const std::uint8_t> bytes) {
    auto packet = parse(bytes);
    if (!packet) {
        base::log::info(log_target, "dropped an mDNS packet: {}", packet.error().message);
        return false;
    }
    if (!packet->response) {
        return !options_.addresses.empty() &&
               std::find(packet->questions.begin(), packet->questions.end(), service_name) != packet->questions.end();
    }
    if (packet->announcement && packet->announcement->peer != local_) learn(*packet->announcement);
    return false;
}

// The answer to a query waits 20 to 120 ms, chosen at random, as RFC 6762
// asks of shared records, so the answers of a whole network do not arrive in
// one burst.
void Service::answer_later(std::shared_ptr<Service> self) {
    thread_local std::minstd_rand random(std::random_device{}());
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 120)(random));
    // The handler below owns the timer, which would otherwise be destroyed, and its wait
    // cancelled, when this function returns.
    auto timer = std::make_shared<net::steady_timer>(socket_.get_executor(), delay);
    timer->async_wait([self = std::move(self), timer](boost::system::error_code ec) {
        // The service may have been stopped during the delay.
        if (ec || !self->socket_.is_open()) return;
        self->send(make_response(self->instance_, self->options_.addresses,
                                 static_cast<std::uint32_t>(self->options_.ttl.count())));
    });
}

void Service::learn(const Announcement& announcement) {
    // Hearing an address again only moves its expiry: with a TTL of 120 s, announcements at 0 s
    // and 60 s keep it until 180 s. Discovered goes out once, when the pair of peer and address is
    // new to the table.
    const auto lapses = options_.now() + std::chrono::seconds(announcement.ttl_seconds);
    for (const auto& address : announcement.addresses) {
        const auto key = std::pair{announcement.peer, address.to_text()};
        const bool fresh = !known_.contains(key);
        known_[key] = {address, lapses};
        if (fresh && options_.on_event) options_.on_event(Discovered{announcement.peer, address});
    }
}

void Service::expire() {
    const auto now = options_.now();
    for (auto it = known_.begin(); it != known_.end();) {
        // An entry lapses at its exact time, not after it, so one announced with a TTL of 0 goes
        // at the next check, within about a second.
        if (it->second.second > now) {
            ++it;
            continue;
        }
        // Copied before the erase destroys the entry. The event is raised after it, when the table
        // no longer lists the address.
        const Expired gone{it->first.first, it->second.first};
        it = known_.erase(it);
        if (options_.on_event) options_.on_event(gone);
    }
}

}  // namespace ovro::network::mdns
