#include "base/uuid.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/encoding.hpp"

namespace base {
namespace {

// Stamps the version into the high nibble of byte 6 and the RFC variant (10xx)
// into byte 8, keeping the other bits.
Uuid with_version(Uuid id, std::uint8_t version) {
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | (version << 4));
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
    return id;
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // Large requests come back in parts; a signal can interrupt a wait
        // for the pool at early boot.
        const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
}

std::string uuid_text(const Uuid& id) {
    const std::string hex = to_hex(id);
    std::string text;
    text.reserve(36);
    text.append(hex, 0, 8).append(1, '-');
    text.append(hex, 8, 4).append(1, '-');
    text.append(hex, 12, 4).append(1, '-');
    text.append(hex, 16, 4).append(1, '-');
    text.append(hex, 20, 12);
    return text;
}

Uuid uuid_v4_bytes() {
    Uuid bytes;
    random_bytes(bytes);
    return with_version(bytes, 4);
}

std::string uuid_v4() {
    return uuid_text(uuid_v4_bytes());
}

std::vector<std::string> uuid_v4s(std::size_t count) {
    std::vector<std::uint8_t> drawn(count * sizeof(Uuid));
    random_bytes(drawn);
    std::vector<std::string> ids;
    ids.reserve(count);
    for (std::size_t at = 0; at < drawn.size(); at += sizeof(Uuid)) {
        Uuid bytes;
        std::memcpy(bytes.data(), drawn.data() + at, bytes.size());
        ids.push_back(uuid_text(with_version(bytes, 4)));
    }
    return ids;
}

std::string uuid_v4_simple() {
    return to_hex(uuid_v4_bytes());
}

Uuid uuid_v5_bytes(const Uuid& name_space, std::string_view name) {
    std::string input(name_space.begin(), name_space.end());
    input += name;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int digest_size = 0;
    // SHA-1 over a memory buffer fails only when the library cannot allocate;
    // an id that silently differed would be worse than stopping.
    if (EVP_Digest(input.data(), input.size(), digest.data(), &digest_size, EVP_sha1(), nullptr) != 1) {
        std::fprintf(stderr, "SHA-1 failed\n");
        std::abort();
    }
    Uuid id;
    std::memcpy(id.data(), digest.data(), id.size());
    return with_version(id, 5);
}

std::string uuid_v5(const Uuid& name_space, std::string_view name) {
    return uuid_text(uuid_v5_bytes(name_space, name));
}

}  // namespace base
