#pragma once
// The few protobuf forms the peer protocols carry: varint and
// length-delimited fields written, and every field of a message walked with
// each length checked against what is left before it is used.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ovro::network::protobuf {

void append_varint_field(std::vector<std::uint8_t>& out, std::uint64_t field, std::uint64_t value);
void append_bytes_field(std::vector<std::uint8_t>& out, std::uint64_t field, std::span<const std::uint8_t> value);
void append_text_field(std::vector<std::uint8_t>& out, std::uint64_t field, std::string_view value);

struct Field {
    std::uint64_t number = 0;
    std::uint64_t varint = 0;             // for varint fields
    std::span<const std::uint8_t> bytes;  // for length-delimited fields
    bool delimited = false;
};

// Calls `visit` for each varint and length-delimited field; fixed-size ones
// are skipped, groups refuse the message. Errors are prefixed with `what`.
base::Result<void> for_each_field(std::span<const std::uint8_t> message, std::string_view what,
                                  const std::function<base::Result<void>(const Field&)>& visit);

}  // namespace ovro::network::protobuf
