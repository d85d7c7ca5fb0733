// The fleet's sealing at its real sizes: sealing and opening a 100 MB
// catalogue payload in an envelope beside libsodium's bare ChaCha20-Poly1305
// plus Base64 of the same bytes, and a key rotation for 50 devices beside 50
// bare X25519 agreements (each with its ephemeral public key) and seals. Printed as rates and ratios; the ratio is
// the cost of the envelope's JSON, the key derivations and the signature.

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/sodium.hpp"
#include "base/uuid.hpp"
#include "tamsel/envelope.hpp"
#include "tamsel/identity/keys.hpp"
#include "tamsel/identity/rotation.hpp"

namespace {

namespace keys = tamsel::identity::keys;

// The best of three runs, in seconds.
double best_seconds(const std::function<void()>& work) {
    // Larger than any real run, so the first measurement replaces it.
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // Runs three times, so the work must be repeatable: each closure below overwrites its
        // output or discards it.
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Takes seconds but prints rates. The ratio of rates is the inverse of the ratio of times, hence
// peer / ours: for 100 MB, 0.5 s against 0.25 s prints 200.0, 400.0 and 0.50. Above 1 means ours
// is faster.
void print_pair(std::string_view what, double ours, double peer, double units, std::string_view unit) {
    fmt::print("{:<28} ours {:>10.1f} {}  peer {:>10.1f} {}  ours/peer {:.2f}\n", what, units / ours, unit,
               units / peer, unit, peer / ours);
}

}  // namespace

int main(int argc, char** argv) {
    // The first argument is the payload in millions of bytes, the second the number of devices to
    // rotate for.
    const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 100;
    const std::size_t devices = argc > 2 ? std::stoul(argv[2]) : 50;
    // Comes before the first random bytes and the direct libsodium calls below.
    base::ensure_sodium();

    std::array<std::uint8_t, keys::key_size> key{};
    base::random_bytes(key);
    std::vector<std::uint8_t> payload(megabytes * 1'000'000);
    // A fixed pattern, the same on every start. The first term repeats every 256 bytes; the shift
    // adds one per 4,096 bytes, so neighbouring blocks differ: byte 0 is 0 and byte 4,096 is 1.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
    const double mb = static_cast<double>(payload.size()) / 1e6;

    std::string envelope;
    // The envelope of the last run is kept as the input for the opening measurement.
    const double seal =
        best_seconds([&] { envelope = tamsel::envelope::seal_epoch("catalog.snapshot", 2, 1, key, payload).value(); });
    std::string peer_text;
    const double peer_seal = best_seconds([&] {
        // Laid out as nonce, ciphertext, tag. The buffer is allocated inside the timed work, so
        // its cost counts for the peer.
        std::vector<std::uint8_t> sealed(keys::nonce_size + payload.size() + keys::tag_size);
        randombytes_buf(sealed.data(), keys::nonce_size);
        unsigned long long written = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data() + keys::nonce_size, &written, payload.data(),
                                                  payload.size(), nullptr, 0, nullptr, sealed.data(), key.data());
        peer_text = base::to_base64(sealed);
    });
    const double open = best_seconds([&] {
        if (tamsel::envelope::open_epoch(envelope, key)->payload.size() != payload.size())
            fmt::print(stderr, "open differs\n");
    });
    const double peer_open = best_seconds([&] {
        auto sealed = base::from_base64(peer_text).value();
        // Taking off the nonce and the tag leaves exactly the payload's length.
        std::vector<std::uint8_t> plain(sealed.size() - keys::nonce_size - keys::tag_size);
        unsigned long long written = 0;
        // The length passed covers ciphertext and tag, but not the nonce in front. A nonzero
        // return means the tag did not verify.
        if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, sealed.data() + keys::nonce_size,
                                                      sealed.size() - keys::nonce_size, nullptr, 0, sealed.data(),
                                                      key.data()) != 0)
            fmt::print(stderr, "peer open failed\n");
    });
    fmt::print("payload of {:.0f} MB\n", mb);
    print_pair("seal (envelope)", seal, peer_seal, mb, "MB/s");
    print_pair("open (envelope)", open, peer_open, mb, "MB/s");

    const auto identity = keys::ProfileIdentity::mint();
    std::vector<std::pair<std::string, std::string>> recipients;
    // The same devices' keys converted to X25519 ahead of time, so the peer's timed loop does not
    // include the conversion.
    std::vector<std::array<std::uint8_t, 32>> x_keys(devices);
    for (std::size_t i = 0; i < devices; ++i) {
        std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
        std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
        // The secret half is dropped at the end of each pass, since nothing here opens what is
        // sealed for these devices.
        crypto_sign_keypair(pk.data(), sk.data());
        recipients.emplace_back(fmt::format("device-{}", i), base::to_base64(pk));
        if (crypto_sign_ed25519_pk_to_curve25519(x_keys[i].data(), pk.data()) != 0) return 1;
    }
    const double rotate = best_seconds([&] {
        if (!tamsel::identity::rotation::KeyRotation::rotate(identity, 1, recipients))
            fmt::print(stderr, "rotate failed\n");
    });
    const double peer_rotate = best_seconds([&] {
        // One random segment is sealed for every device; only the ephemeral key, the agreement and
        // the nonce change per device.
        std::array<std::uint8_t, 32> segment{}, ephemeral{}, shared{};
        randombytes_buf(segment.data(), segment.size());
        for (const auto& x : x_keys) {
            randombytes_buf(ephemeral.data(), ephemeral.size());
            std::array<std::uint8_t, 32> ephemeral_public{};
            // Any 32 random bytes will do as the secret, because libsodium clamps the scalar
            // itself.
            crypto_scalarmult_base(ephemeral_public.data(), ephemeral.data());
            std::array<std::uint8_t, keys::nonce_size + 32 + keys::tag_size> sealed{};
            // Fails when the shared value comes out all zero, as it does for a low-order public
            // key.
            if (crypto_scalarmult(shared.data(), ephemeral.data(), x.data()) != 0)
                fmt::print(stderr, "agreement failed\n");
            randombytes_buf(sealed.data(), keys::nonce_size);
            unsigned long long written = 0;
            // The agreement's raw output serves as the key, with no derivation step in between.
            crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data() + keys::nonce_size, &written, segment.data(),
                                                      segment.size(), nullptr, 0, nullptr, sealed.data(),
                                                      shared.data());
        }
    });
    // With units of 1.0 the rate is whole rotations per second, not devices: 0.01 s for 50 devices
    // prints 100.0. The padded unit is as wide as MB/s, which keeps the columns aligned.
    print_pair(fmt::format("rotation for {} devices", devices), rotate, peer_rotate, 1.0, "/s  ");
    return 0;
}
