/*
 * Answers Kademlia requests from a table of known peers. A stream's requests are read, decoded,
 * answered and written back one after another until the peer ends the stream or sends something
 * unusable. The routing table sorts peers into buckets by how many leading bits their hashed ids
 * share with the local one, and finds the closest to a key by XOR distance. Only find_node returns
 * peers; the other accepted kinds get their kind and key back. Requests never change the table:
 * the code here only reads it while serving.
 */
#include "ovro/network/kademlia.hpp"

#include <algorithm>
#include <bit>

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>

#include "base/log.hpp"
#include "ovro/network/ping.hpp"
#include "ovro/network/protobuf.hpp"

namespace ovro::network::kademlia {
namespace {

constexpr std::string_view log_target = "ovro::network::behaviour";

// Wire numbers of the fields used here; decode ignores all others.
enum MessageField : std::uint64_t { type = 1, key = 2, closer_peers = 8 };
enum PeerField : std::uint64_t { id = 1, addrs = 2 };

std::vector<std::uint8_t> encode_peer(const Peer& peer) {
    std::vector<std::uint8_t> out;
    protobuf::append_bytes_field(out, PeerField::id, peer.id.to_bytes());
    for (const auto& address : peer.addresses) protobuf::append_bytes_field(out, PeerField::addrs, address.to_bytes());
    return out;
}

// A closer peer, or none when its id or every address is of a kind we do not read.
base::Result<std::optional<Peer>> decode_peer(std::span<const std::uint8_t> bytes) {
    std::optional<PeerId> id;
    std::vector<Multiaddr> addresses;
    auto read = protobuf::for_each_field(bytes, "kademlia", [&](const protobuf::Field& field) -> base::Result<void> {
        if (!field.delimited) return {};
        if (field.number == PeerField::id) {
            auto parsed = PeerId::from_bytes(field.bytes);
            // An id that cannot be read leaves this unset, and an unreadable address below is
            // skipped. Only a malformed field structure fails the whole message.
            if (parsed) id = *parsed;
        } else if (field.number == PeerField::addrs) {
            if (auto address = Multiaddr::from_bytes(field.bytes)) addresses.push_back(*address);
        }
        return {};
    });
    if (!read) return std::unexpected(read.error());
    if (!id) return std::nullopt;
    return Peer{*id, std::move(addresses)};
}

}  // namespace

std::vector<std::uint8_t> encode(const Message& message) {
    std::vector<std::uint8_t> out;
    protobuf::append_varint_field(out, MessageField::type, message.kind);
    protobuf::append_bytes_field(out, MessageField::key, message.key);
    for (const auto& peer : message.closer)
        protobuf::append_bytes_field(out, MessageField::closer_peers, encode_peer(peer));
    return out;
}

base::Result<Message> decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > max_message)
        return base::fail(base::ErrorKind::invalid_input, "kademlia: the message is over the cap");
    Message message;
    auto read = protobuf::for_each_field(bytes, "kademlia", [&](const protobuf::Field& field) -> base::Result<void> {
        // The wire type is checked along with the number, so a known field sent in the wrong form
        // is ignored instead of read as an empty value.
        if (field.number == MessageField::type && !field.delimited) message.kind = field.varint;
        if (field.number == MessageField::key && field.delimited)
            message.key.assign(field.bytes.begin(), field.bytes.end());
        if (field.number == MessageField::closer_peers && field.delimited) {
            auto peer = decode_peer(field.bytes);
            if (!peer) return base::failed(peer);
            if (*peer) message.closer.push_back(std::move(**peer));
        }
        return {};
    });
    if (!read) return std::unexpected(read.error());
    return message;
}

// Distances are taken between hashes of ids, not ids, so the local id is hashed once here and
// kept.
RoutingTable::RoutingTable(const PeerId& local) : local_(hash(local.to_bytes())) {}

RoutingTable::Hash RoutingTable::hash(std::span<const std::uint8_t> bytes) {
    Hash out{};
    crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
    return out;
}

// Counts the leading bits both hashes share. If the first bytes are equal and the second differ by
// 0x10 (00010000), the result is 8 + 3 = 11. Peers with more shared bits are closer.
std::size_t RoutingTable::bucket_of(const Hash& hashed) const {
    std::size_t shared = 0;
    for (std::size_t i = 0; i < hashed.size(); ++i) {
        const auto differ = static_cast<std::uint8_t>(hashed[i] ^ local_[i]);
        if (differ != 0) return shared + static_cast<std::size_t>(std::countl_zero(differ));
        shared += 8;
    }
    return shared;  // 256: the local peer itself
}

bool RoutingTable::add(Peer peer) {
    const auto bucket = bucket_of(hash(peer.id.to_bytes()));
    // 256 lies past the last bucket, so this must come before bucket_counts_ is indexed.
    if (bucket == 256) return false;
    if (auto known = peers_.find(peer.id); known != peers_.end()) {
        // A known peer is replaced even when its bucket is full, and the count stays as it is
        // because the number of peers does not change.
        known->second = std::move(peer);
        return true;
    }
    // A full bucket turns newcomers away; no peer is evicted, so room appears only through remove.
    if (bucket_counts_[bucket] == bucket_size) return false;
    ++bucket_counts_[bucket];
    peers_.emplace(peer.id, std::move(peer));
    return true;
}

void RoutingTable::remove(const PeerId& peer) {
    // The count falls only if the peer was really there, which keeps it in step with peers_. The
    // local peer is never stored, so the index stays below 256.
    if (peers_.erase(peer) == 1) --bucket_counts_[bucket_of(hash(peer.to_bytes()))];
}

// Scans the whole table and hashes each id anew, so the cost grows with all known peers, not with
// count. Fewer than count peers come back when the table is smaller.
std::vector<Peer> RoutingTable::closest(std::span<const std::uint8_t> key, std::size_t count) const {
    const auto target = hash(key);
    std::vector<std::pair<Hash, const Peer*>> by_distance;
    for (const auto& [id, peer] : peers_) {
        auto distance = hash(id.to_bytes());
        for (std::size_t i = 0; i < distance.size(); ++i) distance[i] ^= target[i];
        // Points into peers_ to spare copying peers that are not returned; the pointers hold
        // because the table does not change during the call.
        by_distance.emplace_back(distance, &peer);
    }
    // Arrays compare from the first byte on, so this orders the XOR distances as big-endian
    // numbers, nearest first.
    std::ranges::sort(by_distance, {}, &std::pair<Hash, const Peer*>::first);
    std::vector<Peer> out;
    for (const auto& [distance, peer] : by_distance) {
        if (out.size() == count) break;
        out.push_back(*peer);
    }
    return out;
}

Message answer(const RoutingTable& table, const Message& request, const PeerId& asker) {
    Message reply{.kind = request.kind, .key = request.key, .closer = {}};
    if (request.kind != static_cast<std::uint64_t>(Kind::find_node)) return reply;
    // One more than k, so that k remain once the asker is left out.
    for (auto& peer : table.closest(request.key, bucket_size + 1))
        if (peer.id != asker && reply.closer.size() < bucket_size) reply.closer.push_back(std::move(peer));
    return reply;
}

void Service::set_server_mode(Manager& manager, bool server) {
    if (!server) {
        manager.withdraw(std::string(protocol_id));
        manager.withdraw(std::string(ping::protocol_id));
        return;
    }
    // Peers ping a contact before they keep it in their tables.
    manager.offer(std::string(ping::protocol_id), ping::serve);
    // The handler captures this, so the service must outlive the offer.
    manager.offer(std::string(protocol_id), [this](std::shared_ptr<yamux::Stream> stream, PeerId peer) {
        return serve(std::move(stream), std::move(peer));
    });
}

net::awaitable<void> Service::serve(std::shared_ptr<yamux::Stream> stream, PeerId peer) {
    // A peer may send several requests on one stream, each answered in turn.
    for (;;) {
        auto length = co_await read_uvarint(*stream, max_message);
        if (!length) {
            // A peer that has no more requests simply ends the stream, which read_exact reports as
            // closed; that is the normal way out and is not logged.
            if (length.error().kind != base::ErrorKind::closed)
                base::log::info(log_target, "dropped a Kademlia request of {}: {}", peer.to_text(),
                                length.error().message);
            break;
        }
        // The length has already been held to max_message, which bounds this allocation.
        std::vector<std::uint8_t> bytes(*length);
        if (!co_await read_exact(*stream, bytes)) break;
        auto request = decode(bytes);
        if (!request) {
            base::log::info(log_target, "dropped a Kademlia request of {}: {}", peer.to_text(),
                            request.error().message);
            break;
        }
        // ping is the highest kind answered. The test comes before answer, which would otherwise
        // echo an unknown kind back.
        if (request->kind > static_cast<std::uint64_t>(Kind::ping)) {
            base::log::info(log_target, "dropped a Kademlia request of {}: unknown kind {}", peer.to_text(),
                            request->kind);
            break;
        }
        base::log::debug(log_target, "answering a Kademlia request of kind {} from {}", request->kind, peer.to_text());
        const auto reply = encode(answer(table_, *request, peer));
        std::vector<std::uint8_t> framed;
        // The reply carries its length in front, as requests do, so the peer can tell several
        // replies on one stream apart.
        append_uvarint(framed, reply.size());
        framed.insert(framed.end(), reply.begin(), reply.end());
        if (!co_await stream->write(framed)) break;
    }
    // Every way out of the loop ends here, so the stream is closed after a failure as well as
    // after a normal end.
    stream->close();
}

}  // namespace ovro::network::kademlia
