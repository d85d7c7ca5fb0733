// Feeds any bytes to the frame decoder and checks what must hold for every
// input: an answer (a frame or a Status of the two decode codes), never a
// crash, hang or leak; and a decoded frame re-encodes to bytes that decode to
// a frame encoding to the same bytes (bytes, not values, are compared, since a
// NaN double is unequal to itself).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "morva/proto/codec.hpp"

namespace {

namespace codec = morva::proto::codec;
namespace wire = morva::proto::wire;
namespace v0 = morva::proto::v0;

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = codec::decode_frame(std::span<const std::uint8_t>(data, size));
    if (!decoded) {
        const v0::Status& status = decoded.error();
        const bool expected = (status.code == v0::Status::Code::CODE_INVALID &&
                               status.message.rfind("not a frame: ", 0) == 0) ||
                              (status.code == v0::Status::Code::CODE_TOO_LARGE && size > codec::max_frame_bytes);
        if (!expected) fail("unexpected status", codec::debug_string(status));
        return 0;
    }
    const std::vector<std::uint8_t> bytes = codec::encode_frame(decoded.value());
    if (bytes.size() != wire::encoded_size(decoded.value())) fail("length", std::to_string(bytes.size()));
    // Re-encoding may grow past the frame limit (a short int32 varint comes
    // back as ten bytes), so the second decode skips the size test.
    auto again = wire::decode<v0::Frame>(bytes);
    if (!again) fail("re-encoded frame does not decode", again.error().describe());
    if (codec::encode_frame(again.value()) != bytes) fail("re-encoding is not stable", wire::debug_string(again.value()));
    (void)wire::debug_string(decoded.value());
    return 0;
}
