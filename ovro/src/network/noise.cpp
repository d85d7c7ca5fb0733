/*
 * Runs a three-message Noise XX handshake over a Duplex and wraps the stream in an encrypted
 * channel. SymmetricState carries the running hash, chaining key and cipher through the messages;
 * both sides must feed it the same bytes and key exchanges in the same order, or decryption fails.
 * Each side also sends a payload in which its long-term identity signs its Noise static key, and
 * the peer id comes from that proof. At the end the state splits into two CipherStates, one per
 * direction, which SecureChannel uses to seal and open length-prefixed frames. Their nonces are
 * counters that are not sent, so frames must be handled strictly in order.
 */
#include "ovro/network/noise.hpp"

#include <algorithm>
#include <cstring>

#include <sodium.h>

namespace ovro::network::noise {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

constexpr std::string_view protocol_name = "Noise_XX_25519_ChaChaPoly_SHA256";
constexpr std::string_view signature_prefix = "noise-libp2p-static-key:";
static_assert(protocol_name.size() == 32, "a 32-byte name is used as the first hash unhashed");

base::Result<void> refused(std::string_view why) {
    return base::fail(base::ErrorKind::invalid_input, "noise: " + std::string(why));
}

// Hashes a followed by b as one message, without joining them in a buffer first.
Key sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    Key out{};
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, a.data(), a.size());
    crypto_hash_sha256_update(&state, b.data(), b.size());
    crypto_hash_sha256_final(&state, out.data());
    return out;
}

// b continues the message after a and may be empty. The state is wiped because it is derived from
// the key.
Key hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
    Key out{};
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, a.data(), a.size());
    crypto_auth_hmacsha256_update(&state, b.data(), b.size());
    crypto_auth_hmacsha256_final(&state, out.data());
    sodium_memzero(&state, sizeof state);
    return out;
}

// Noise's HKDF with two outputs.
std::pair<Key, Key> hkdf(const Key& chaining_key, std::span<const std::uint8_t> input) {
    // The input is first condensed into temp, keyed by the chaining key. The outputs are then
    // HMAC(temp, 0x01) and HMAC(temp, first || 0x02), so the second depends on the first.
    Key temp = hmac(chaining_key, input);
    const std::uint8_t one = 1, two = 2;
    Key first = hmac(temp, std::span(&one, 1));
    Key second = hmac(temp, first, std::span(&two, 1));
    sodium_memzero(temp.data(), temp.size());
    return {first, second};
}

base::Result<Key> dh(const Key& secret, std::span<const std::uint8_t> remote_public) {
    Key shared{};
    // libsodium refuses a low-order point, whose shared secret is all zeros.
    if (remote_public.size() != 32 ||
        crypto_scalarmult_curve25519(shared.data(), secret.data(), remote_public.data()) != 0)
        return base::fail(base::ErrorKind::invalid_input, "noise: bad public key");
    return shared;
}

// The handshake state shared by both roles. Every message part goes through it, so the hash covers
// the whole transcript so far, and each key exchange makes later keys depend on all the earlier
// ones.
class SymmetricState {
public:
    // The protocol name fills the hash exactly and also seeds the chaining key. Mixing in an empty
    // prologue still changes the hash, so leaving that call out would break agreement with the
    // peer.
    SymmetricState() {
        std::copy(protocol_name.begin(), protocol_name.end(), hash_.begin());
        chaining_key_ = hash_;
        mix_hash({});  // the empty prologue
    }
    ~SymmetricState() { sodium_memzero(chaining_key_.data(), chaining_key_.size()); }

    void mix_hash(std::span<const std::uint8_t> data) { hash_ = sha256(hash_, data); }

    // Folds one key exchange into the chaining key and replaces the cipher with one under a newly
    // derived key. From the first call on, handshake parts are encrypted. A refused public key
    // returns before any member changes.
    base::Result<void> mix_dh(const Key& secret, std::span<const std::uint8_t> remote_public) {
        auto shared = dh(secret, remote_public);
        if (!shared) return base::failed(shared);
        auto [chaining, key] = hkdf(chaining_key_, *shared);
        sodium_memzero(shared->data(), shared->size());
        chaining_key_ = chaining;
        cipher_ = CipherState(key);
        sodium_memzero(key.data(), key.size());
        keyed_ = true;
        return {};
    }

    // Appends to out and then hashes just the appended bytes, so out may already hold earlier
    // message parts. Once keyed, the hash so far is the associated data, which ties the ciphertext
    // to the transcript. plain must not point into out, because growing out can move its storage.
    void encrypt_and_hash(std::span<const std::uint8_t> plain, Bytes& out) {
        const auto start = out.size();
        if (keyed_) {
            cipher_.encrypt(hash_, plain, out);
        } else {
            out.insert(out.end(), plain.begin(), plain.end());
        }
        // What goes on the wire is hashed, not the plaintext; the receiver hashes the same bytes
        // in decrypt_and_hash.
        mix_hash(std::span(out).subspan(start));
    }

    base::Result<Bytes> decrypt_and_hash(std::span<const std::uint8_t> cipher) {
        Bytes plain;
        if (keyed_) {
            auto opened = cipher_.decrypt(hash_, cipher);
            // A failure leaves the hash unmixed, and the handshake ends there.
            if (!opened) return base::failed(opened);
            plain = std::move(*opened);
        } else {
            plain.assign(cipher.begin(), cipher.end());
        }
        mix_hash(cipher);
        return plain;
    }

    // Both peers derive the same pair in the same order. The initiator sends with the first and
    // the responder with the second, so each direction has its own key.
    std::pair<CipherState, CipherState> split() {
        auto [first, second] = hkdf(chaining_key_, {});
        std::pair<CipherState, CipherState> out{CipherState(first), CipherState(second)};
        sodium_memzero(first.data(), first.size());
        sodium_memzero(second.data(), second.size());
        return out;
    }

private:
    // Doubles as the associated data of encrypted handshake parts. It is not secret, so the
    // destructor wipes only the chaining key.
    Key hash_{};
    Key chaining_key_{};
    CipherState cipher_;
    // False until the first mix_dh; until then parts travel as plain bytes, but are still hashed.
    bool keyed_ = false;
};

// The few protobuf forms the payload needs; every length is checked against
// what is left before it is used.
struct ProtoReader {
    std::span<const std::uint8_t> rest;

    // Seven bits per byte, lowest group first: 0xac 0x02 gives 44 + (2 << 7) = 300. Running out of
    // input, or ten bytes that all have the top bit set, yields nothing.
    std::optional<std::uint64_t> varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64 && !rest.empty(); shift += 7) {
            const auto byte = rest.front();
            rest = rest.subspan(1);
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return value;
        }
        return std::nullopt;
    }
    std::optional<std::span<const std::uint8_t>> take(std::uint64_t n) {
        // Comparing in 64 bits before slicing means that a huge length from the peer is refused,
        // not narrowed or added to an offset.
        if (n > rest.size()) return std::nullopt;
        auto out = rest.first(n);
        rest = rest.subspan(n);
        return out;
    }
};

struct Payload {
    Bytes identity_key;
    Bytes identity_sig;
};

base::Result<Payload> parse_payload(std::span<const std::uint8_t> bytes) {
    Payload payload;
    ProtoReader reader{bytes};
    while (!reader.rest.empty()) {
        const auto tag = reader.varint();
        if (!tag) return base::fail(base::ErrorKind::invalid_input, "noise: bad payload");
        // A tag holds the field number above three bits of wire type: 0x0a is field 1 and 0x12 is
        // field 2, both of type 2, length-delimited.
        const auto field = *tag >> 3;
        std::optional<std::span<const std::uint8_t>> value;
        switch (*tag & 7) {
            case 0:
                if (!reader.varint()) return base::fail(base::ErrorKind::invalid_input, "noise: bad payload");
                // A varint has no byte range to store, so the loop moves on without reaching the
                // check on value.
                continue;
            case 1: value = reader.take(8); break;
            case 5: value = reader.take(4); break;
            case 2:
                if (auto length = reader.varint()) value = reader.take(*length);
                break;
            // An unknown wire type leaves value empty and the payload is refused, since its length
            // can't be known.
            default: break;
        }
        if (!value) return base::fail(base::ErrorKind::invalid_input, "noise: bad payload");
        // Fields we do not use, such as extensions, are skipped.
        if (field == 1 && (*tag & 7) == 2) payload.identity_key.assign(value->begin(), value->end());
        if (field == 2 && (*tag & 7) == 2) payload.identity_sig.assign(value->begin(), value->end());
    }
    return payload;
}

// Builds the bytes an identity signs. signed_payload and verify_payload both use it, so the two
// sides can't drift apart; the prefix keeps such a signature from being taken for one made for
// another purpose.
Bytes signed_message(std::span<const std::uint8_t> static_public) {
    Bytes message(signature_prefix.begin(), signature_prefix.end());
    message.insert(message.end(), static_public.begin(), static_public.end());
    return message;
}

// The remote peer id, once its payload proves the static key it sent.
base::Result<PeerId> verify_payload(std::span<const std::uint8_t> payload_bytes,
                                    std::span<const std::uint8_t> remote_static,
                                    const std::optional<PeerId>& expected) {
    auto payload = parse_payload(payload_bytes);
    if (!payload) return base::failed(payload);
    auto key = decode_public_key(payload->identity_key);
    if (!key) return base::fail(base::ErrorKind::invalid_input, "noise: " + key.error().message);
    // This ties the identity to the static key used in the handshake. Without it a peer could
    // present someone else's public key as its own.
    if (!verify_signature(*key, signed_message(remote_static), payload->identity_sig))
        return base::fail(base::ErrorKind::invalid_input,
                          "noise: the payload's signature does not prove the static key");
    const auto remote = PeerId::from_public_key(*key);
    // Without an expected id any proven identity is accepted, and the caller learns from the
    // result who it is.
    if (expected && *expected != remote)
        return base::fail(base::ErrorKind::invalid_input,
                          "noise: the peer is " + remote.to_text() + ", not the dialled " + expected->to_text());
    return remote;
}

// The length prefix is two bytes, big-endian, so body may hold at most 65535 bytes; 300 bytes are
// announced as 0x01 0x2c. The frame is a local of the coroutine and so outlives the suspended
// write.
net::awaitable<base::Result<void>> write_frame(Duplex& to, const Bytes& body) {
    Bytes frame{static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size() & 0xff)};
    frame.insert(frame.end(), body.begin(), body.end());
    co_return co_await to.write(frame);
}

net::awaitable<base::Result<Bytes>> read_frame(Duplex& from) {
    std::array<std::uint8_t, 2> length{};
    if (auto got = co_await read_exact(from, length); !got) co_return base::failed(got);
    // Two length bytes cap this allocation at 65535 bytes, whatever the peer sends.
    Bytes body(static_cast<std::size_t>(length[0]) << 8 | length[1]);
    if (auto got = co_await read_exact(from, body); !got) co_return base::failed(got);
    co_return body;
}

}  // namespace

StaticKey StaticKey::generate() {
    StaticKey key;
    // Any 32 random bytes will do as a secret, because libsodium clamps the required bits itself
    // during the multiplication.
    randombytes_buf(key.secret_.data(), key.secret_.size());
    crypto_scalarmult_curve25519_base(key.public_.data(), key.secret_.data());
    return key;
}

// Moving wipes the source, so a single object holds the secret; the moved-from key must not be
// used again.
StaticKey::StaticKey(StaticKey&& other) noexcept : secret_(other.secret_), public_(other.public_) {
    sodium_memzero(other.secret_.data(), other.secret_.size());
}

StaticKey::~StaticKey() { sodium_memzero(secret_.data(), secret_.size()); }

std::vector<std::uint8_t> signed_payload(const Keypair& identity, const std::array<std::uint8_t, 32>& static_public) {
    const auto key = encode_public_key(identity.public_key());
    const auto signature = identity.sign(signed_message(static_public));
    // Writes by hand the two fields that parse_payload reads. Each length is a single varint byte,
    // which is valid only below 128, so the encoded key and the signature must both stay shorter
    // than that.
    Bytes out{0x0a, static_cast<std::uint8_t>(key.size())};
    out.insert(out.end(), key.begin(), key.end());
    out.push_back(0x12);
    out.push_back(static_cast<std::uint8_t>(signature.size()));
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

// The counter moves along with the key, and the source loses its key. Two live copies would
// encrypt different data under the same key and nonce, which ChaCha20-Poly1305 does not tolerate.
CipherState::CipherState(CipherState&& other) noexcept : key_(other.key_), nonce_(other.nonce_) {
    sodium_memzero(other.key_.data(), other.key_.size());
}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
    key_ = other.key_;
    nonce_ = other.nonce_;
    // The source is wiped after the copy, so assigning an object to itself would erase its key.
    sodium_memzero(other.key_.data(), other.key_.size());
    return *this;
}

CipherState::~CipherState() { sodium_memzero(key_.data(), key_.size()); }

namespace {
std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t counter) {
    std::array<std::uint8_t, 12> nonce{};
    // Four zero bytes come first, then the counter in little-endian order: 258 gives 00 00 00 00
    // 02 01 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}
}  // namespace

void CipherState::encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain,
                          std::vector<std::uint8_t>& out) {
    // The ciphertext and its tag are written straight behind what out already holds, which lets
    // callers put a frame header there first. plain must not point into out, because the resize
    // can move it.
    const auto start = out.size();
    out.resize(start + plain.size() + tag_size);
    unsigned long long written = 0;
    // The counter advances on every call, so no two messages under this key share a nonce.
    const auto nonce = nonce_bytes(nonce_++);
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + start, &written, plain.data(), plain.size(), ad.data(),
                                              ad.size(), nullptr, nonce.data(), key_.data());
}

base::Result<std::vector<std::uint8_t>> CipherState::decrypt(std::span<const std::uint8_t> ad,
                                                             std::span<const std::uint8_t> cipher) {
    // Checked first because the subtraction below would wrap around to a huge size.
    if (cipher.size() < tag_size)
        return base::fail(base::ErrorKind::invalid_input, "noise: frame shorter than its tag");
    Bytes plain(cipher.size() - tag_size);
    unsigned long long written = 0;
    const auto nonce = nonce_bytes(nonce_);
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, cipher.data(), cipher.size(),
                                                  ad.data(), ad.size(), nonce.data(), key_.data()) != 0)
        return base::fail(base::ErrorKind::invalid_input, "noise: a frame failed authentication");
    // Only an authenticated frame advances the counter, so a forged one does not shift it away
    // from the sender's.
    ++nonce_;
    return plain;
}

SecureChannel::SecureChannel(std::unique_ptr<Duplex> inner, CipherState send, CipherState receive, PeerId remote)
    : inner_(std::move(inner)), send_(std::move(send)), receive_(std::move(receive)), remote_(remote) {}

net::awaitable<base::Result<std::size_t>> SecureChannel::read_some(std::span<std::uint8_t> into) {
    // A loop and not a single check: a frame may hold no plaintext, and returning 0 for it would
    // look like the end of the stream. Buffered bytes are handed out before another frame is read.
    while (plain_at_ == plain_.size()) {
        std::array<std::uint8_t, 2> length{};
        // An end between frames is a clean close; inside one it is an error.
        auto first = co_await inner_->read_some(std::span(length).first(1));
        if (!first) co_return base::failed(first);
        if (*first == 0) co_return std::size_t{0};
        if (auto got = co_await read_exact(*inner_, std::span(length).subspan(1)); !got) co_return base::failed(got);
        Bytes frame(static_cast<std::size_t>(length[0]) << 8 | length[1]);
        if (auto got = co_await read_exact(*inner_, frame); !got) co_return base::failed(got);
        auto plain = receive_.decrypt({}, frame);
        if (!plain) co_return base::failed(plain);
        plain_ = std::move(*plain);
        plain_at_ = 0;
    }
    // What does not fit stays buffered: with 100 bytes of plaintext and room for 30, this call
    // returns 30 and later calls get the other 70.
    const auto n = std::min(into.size(), plain_.size() - plain_at_);
    std::copy_n(plain_.begin() + static_cast<std::ptrdiff_t>(plain_at_), n, into.begin());
    plain_at_ += n;
    co_return n;
}

net::awaitable<base::Result<void>> SecureChannel::write(std::span<const std::uint8_t> bytes) {
    Bytes out;
    // Room for one tag and one length prefix per frame. The + 1 covers a partial last chunk, so
    // the buffer need not grow in the loop.
    out.reserve(bytes.size() + (bytes.size() / max_plaintext + 1) * (tag_size + 2));
    // The body runs at least once, so an empty write still sends one frame, holding just a tag.
    do {
        const auto chunk = bytes.first(std::min(bytes.size(), max_plaintext));
        // The announced size includes the tag, so max_plaintext + tag_size has to fit in two
        // bytes.
        const auto size = chunk.size() + tag_size;
        out.push_back(static_cast<std::uint8_t>(size >> 8));
        out.push_back(static_cast<std::uint8_t>(size & 0xff));
        send_.encrypt({}, chunk, out);
        bytes = bytes.subspan(chunk.size());
    } while (!bytes.empty());
    // All frames leave in one write. Their nonces are already spent by now, so a failed write
    // can't be repeated by sealing the same bytes again: the peer's counter would no longer match.
    co_return co_await inner_->write(out);
}

net::awaitable<base::Result<std::unique_ptr<SecureChannel>>> handshake(std::unique_ptr<Duplex> inner,
                                                                       const Keypair& identity, Role role,
                                                                       std::optional<PeerId> expected) {
    // The static key is new for each handshake; the signature in the payload links it to the
    // lasting identity. It lives in this coroutine's frame until handshake_with is done, which
    // takes it by reference.
    const auto static_key = StaticKey::generate();
    auto payload = signed_payload(identity, static_key.public_key());
    co_return co_await handshake_with(std::move(inner), role, static_key, std::move(payload), expected);
}

namespace {

// A key pair made on construction and wiped on destruction, so every handshake run has its own.
struct Ephemeral {
    StaticKey key = StaticKey::generate();
};

net::awaitable<base::Result<std::unique_ptr<SecureChannel>>> run_initiator(std::unique_ptr<Duplex> inner,
                                                                           const StaticKey& s, const Bytes& payload,
                                                                           const std::optional<PeerId>& expected) {
    SymmetricState state;
    const Ephemeral e;
    // -> e
    Bytes first(e.key.public_key().begin(), e.key.public_key().end());
    state.mix_hash(e.key.public_key());
    // No key exists yet and the payload is empty, so this adds nothing to the message, but the
    // hash step must still happen to match the responder's.
    state.encrypt_and_hash({}, first);
    if (auto sent = co_await write_frame(*inner, first); !sent) co_return base::failed(sent);

    // <- e, ee, s, es
    auto second = co_await read_frame(*inner);
    if (!second) co_return base::failed(second);
    // The least possible size: e, then s with its tag, then the tag of an empty payload. The
    // slices below rely on it.
    if (second->size() < 32 + 32 + tag_size + tag_size) co_return base::failed(refused("second message too short"));
    const std::span<const std::uint8_t> message(*second);
    const auto re = message.first(32);
    state.mix_hash(re);
    // The first exchange joins both ephemeral keys. It has to come before the static key is
    // opened, which the responder encrypted under the resulting key.
    if (auto mixed = state.mix_dh(e.key.secret(), re); !mixed) co_return base::failed(mixed);
    auto rs = state.decrypt_and_hash(message.subspan(32, 32 + tag_size));
    if (!rs) co_return base::failed(rs);
    // The responder reaches the same secret from its static secret and our ephemeral public key.
    if (auto mixed = state.mix_dh(e.key.secret(), *rs); !mixed) co_return base::failed(mixed);
    auto remote_payload = state.decrypt_and_hash(message.subspan(32 + 32 + tag_size));
    if (!remote_payload) co_return base::failed(remote_payload);
    // The responder is checked before the third message, so a wrong peer never receives our static
    // key or identity.
    auto remote = verify_payload(*remote_payload, *rs, expected);
    if (!remote) co_return base::failed(remote);

    // -> s, se
    Bytes third;
    // Our static key is sealed under the current key, and only then is the next exchange mixed in.
    // Swapping the two steps would make the responder fail to open it.
    state.encrypt_and_hash(s.public_key(), third);
    if (auto mixed = state.mix_dh(s.secret(), re); !mixed) co_return base::failed(mixed);
    state.encrypt_and_hash(payload, third);
    if (auto sent = co_await write_frame(*inner, third); !sent) co_return base::failed(sent);

    auto [send, receive] = state.split();
    co_return std::make_unique<SecureChannel>(std::move(inner), std::move(send), std::move(receive), *remote);
}

net::awaitable<base::Result<std::unique_ptr<SecureChannel>>> run_responder(std::unique_ptr<Duplex> inner,
                                                                           const StaticKey& s, const Bytes& payload,
                                                                           const std::optional<PeerId>& expected) {
    SymmetricState state;
    // -> e
    auto first = co_await read_frame(*inner);
    if (!first) co_return base::failed(first);
    // Nothing is encrypted in this message, so 32 bytes for the ephemeral key suffice.
    if (first->size() < 32) co_return base::failed(refused("first message too short"));
    const std::span<const std::uint8_t> first_message(*first);
    const auto re = first_message.first(32);
    state.mix_hash(re);
    // The content of an early payload is ignored, but it has to enter the hash, even when empty,
    // because the initiator hashed it too.
    if (auto early = state.decrypt_and_hash(first_message.subspan(32)); !early) co_return base::failed(early);

    // <- e, ee, s, es
    const Ephemeral e;
    Bytes second(e.key.public_key().begin(), e.key.public_key().end());
    state.mix_hash(e.key.public_key());
    // The order of exchanges and encryptions mirrors the reads in run_initiator. Each encryption
    // uses the key from the mix just above it.
    if (auto mixed = state.mix_dh(e.key.secret(), re); !mixed) co_return base::failed(mixed);
    state.encrypt_and_hash(s.public_key(), second);
    if (auto mixed = state.mix_dh(s.secret(), re); !mixed) co_return base::failed(mixed);
    state.encrypt_and_hash(payload, second);
    if (auto sent = co_await write_frame(*inner, second); !sent) co_return base::failed(sent);

    // -> s, se
    auto third = co_await read_frame(*inner);
    if (!third) co_return base::failed(third);
    if (third->size() < 32 + tag_size + tag_size) co_return base::failed(refused("third message too short"));
    const std::span<const std::uint8_t> third_message(*third);
    auto rs = state.decrypt_and_hash(third_message.first(32 + tag_size));
    if (!rs) co_return base::failed(rs);
    // Our ephemeral secret with the initiator's static key matches the initiator's mix of its
    // static secret with our ephemeral key.
    if (auto mixed = state.mix_dh(e.key.secret(), *rs); !mixed) co_return base::failed(mixed);
    auto remote_payload = state.decrypt_and_hash(third_message.subspan(32 + tag_size));
    if (!remote_payload) co_return base::failed(remote_payload);
    // The initiator becomes known only here, after our own static key and payload have gone out in
    // the second message.
    auto remote = verify_payload(*remote_payload, *rs, expected);
    if (!remote) co_return base::failed(remote);

    // The names are swapped compared with run_initiator, since the first cipher carries data from
    // initiator to responder.
    auto [receive, send] = state.split();
    co_return std::make_unique<SecureChannel>(std::move(inner), std::move(send), std::move(receive), *remote);
}

}  // namespace

// Takes the static key and payload ready-made. static_key is held by reference and must outlive
// the awaited handshake, and the payload must sign that same key or the peer will refuse it. inner
// is owned from here on: a failed handshake destroys it and a successful one passes it to the
// channel.
net::awaitable<base::Result<std::unique_ptr<SecureChannel>>> handshake_with(std::unique_ptr<Duplex> inner, Role role,
                                                                            const StaticKey& static_key,
                                                                            std::vector<std::uint8_t> payload,
                                                                            std::optional<PeerId> expected) {
    if (role == Role::initiator) co_return co_await run_initiator(std::move(inner), static_key, payload, expected);
    co_return co_await run_responder(std::move(inner), static_key, payload, expected);
}

}  // namespace ovro::network::noise
