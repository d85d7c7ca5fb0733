#pragma once
// The frame codec: one Frame per WebSocket binary message, at most
// max_frame_bytes long on the way in, and the Status that reports a frame that
// cannot be read. Pure functions, safe on any thread.
//
// No std::expected here, so that clang builds the codec for fuzzing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "morva/proto/wire.hpp"
#include "morva/v0/frame.morva.hpp"
#include "morva/v0/rpc.morva.hpp"

namespace morva::proto::codec {

inline constexpr std::size_t max_frame_bytes = 1'048'576;

// The frame, or a Status: CODE_TOO_LARGE "frame of {} bytes; the limit is {}"
// for input over max_frame_bytes (checked before anything is parsed), or
// CODE_INVALID "not a frame: {}" with the decoder's description of the fault.
[[nodiscard]] wire::Decoded<v0::Frame, v0::Status> decode_frame(std::span<const std::uint8_t> bytes);

// The frame's encoding, in one allocation of its exact size. Never fails and
// makes no size check: the limit is enforced where frames are read.
std::vector<std::uint8_t> encode_frame(const v0::Frame& frame);

// "{code name}: {message}", as shown to people; a code outside 1..9 shows as
// CODE_UNSPECIFIED.
std::string display(const v0::Status& status);

// Status { code: NotFound, message: "...", retry_after_ms: 0 }, for logs.
std::string debug_string(const v0::Status& status);

}  // namespace morva::proto::codec
