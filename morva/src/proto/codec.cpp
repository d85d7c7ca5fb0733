/*
 * Turns bytes into a v0::Frame and back through the table-driven wire code, and renders a Status
 * as text. decode_frame answers a failure with a Status, so a caller does not get a partly merged
 * frame.
 */
#include "morva/proto/codec.hpp"

namespace morva::proto::codec {
namespace {

v0::Status status(v0::Status::Code code, std::string message) {
    v0::Status s;
    s.code = code;
    s.message = std::move(message);
    return s;
}

}  // namespace

wire::Decoded<v0::Frame, v0::Status> decode_frame(std::span<const std::uint8_t> bytes) {
    // Refused before any parsing, so the size of the input bounds the decoding work; exactly
    // max_frame_bytes still passes.
    if (bytes.size() > max_frame_bytes) {
        return status(v0::Status::Code::CODE_TOO_LARGE, "frame of " + std::to_string(bytes.size()) +
                                                            " bytes; the limit is " + std::to_string(max_frame_bytes));
    }
    v0::Frame frame;
    if (auto error = wire::merge_from(v0::Frame::wire_table, &frame, bytes))
        return status(v0::Status::Code::CODE_INVALID, "not a frame: " + error->describe());
    return frame;
}

std::vector<std::uint8_t> encode_frame(const v0::Frame& frame) { return wire::encode(frame); }

std::string display(const v0::Status& status) {
    const auto code = static_cast<std::int32_t>(status.code);
    // Zero and negative codes skip the lookup, and a positive code the enum does not list finds no
    // name; both print as CODE_UNSPECIFIED.
    const std::string_view name = code >= 1 ? wire::enum_name(v0::Status_Code_enum, code) : std::string_view();
    return std::string(name.empty() ? "CODE_UNSPECIFIED" : name) + ": " + status.message;
}

std::string debug_string(const v0::Status& status) { return wire::debug_string(status); }

}  // namespace morva::proto::codec
