/*
 * Computes BLAKE3 digests with the C library, for data in memory and for files. A Blake3 object
 * keeps the library's hasher inside its own byte storage, and the one-shot functions and the file
 * reader each feed a local one and finalize it.
 */
#include "base/hash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <blake3.h>

#include <cerrno>
#include <memory>

#include "base/encoding.hpp"
#include "base/fs.hpp"

namespace base {
namespace {

// Large reads let the library hash many chunks at once with its widest SIMD
// kernel and keep the system-call count low.
constexpr std::size_t file_read_size = 1 << 20;

blake3_hasher* as_hasher(std::byte* state) { return reinterpret_cast<blake3_hasher*>(state); }
const blake3_hasher* as_hasher(const std::byte* state) { return reinterpret_cast<const blake3_hasher*>(state); }

}  // namespace

Blake3::Blake3() {
    // The casts in as_hasher rely on this: a library whose struct outgrew the storage would
    // otherwise write past it.
    static_assert(sizeof(blake3_hasher) <= sizeof(state_) && alignof(blake3_hasher) <= alignof(Blake3),
                  "Blake3::state_ must hold a blake3_hasher");
    blake3_hasher_init(as_hasher(state_.data()));
}

void Blake3::update(std::span<const std::uint8_t> bytes) {
    blake3_hasher_update(as_hasher(state_.data()), bytes.data(), bytes.size());
}

void Blake3::update(std::string_view bytes) { update(byte_span(bytes)); }

// The library leaves the hasher's state untouched here, so more input may follow and a later call
// covers all of it.
Blake3Digest Blake3::finalize() const {
    Blake3Digest digest;
    blake3_hasher_finalize(as_hasher(state_.data()), digest.data(), digest.size());
    return digest;
}

Blake3Digest blake3(std::span<const std::uint8_t> bytes) {
    Blake3 hasher;
    hasher.update(bytes);
    return hasher.finalize();
}

Blake3Digest blake3(std::string_view bytes) { return blake3(byte_span(bytes)); }

std::string blake3_hex(std::span<const std::uint8_t> bytes) { return to_hex(blake3(bytes)); }

std::string blake3_hex(std::string_view bytes) { return to_hex(blake3(bytes)); }

// Pieces passed to update in order hash like one long input, so the digest equals that of the
// whole content, and an empty file gives the digest of no bytes.
Result<Blake3Digest> blake3_file(const std::filesystem::path& path) {
    const auto fd = open_regular_file(path);
    if (!fd) return base::failed(fd);
    // Doubles the kernel's read-ahead; a hint, so its failure does not matter.
    ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    // Skips zeroing the buffer, since only bytes that read() has filled are ever hashed.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(file_read_size);
    Blake3 hasher;
    while (true) {
        const ssize_t got = ::read(fd->get(), buffer.get(), file_read_size);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error("read", path.native(), errno));
        }
        if (got == 0) break;
        // A read may return less than a full buffer; hashing more than got bytes would mix in
        // stale data.
        hasher.update(std::span(buffer.get(), static_cast<std::size_t>(got)));
    }
    return hasher.finalize();
}

}  // namespace base
