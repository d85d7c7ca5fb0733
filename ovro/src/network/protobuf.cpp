#include "ovro/network/protobuf.hpp"

#include "ovro/network/duplex.hpp"

namespace ovro::network::protobuf {
namespace {

enum Wire : std::uint64_t { varint = 0, fixed64 = 1, length_delimited = 2, fixed32 = 5 };

}  // namespace

void append_varint_field(std::vector<std::uint8_t>& out, std::uint64_t field, std::uint64_t value) {
    append_uvarint(out, field << 3 | Wire::varint);
    append_uvarint(out, value);
}

void append_bytes_field(std::vector<std::uint8_t>& out, std::uint64_t field, std::span<const std::uint8_t> value) {
    append_uvarint(out, field << 3 | Wire::length_delimited);
    append_uvarint(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

void append_text_field(std::vector<std::uint8_t>& out, std::uint64_t field, std::string_view value) {
    append_bytes_field(out, field, {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
}

base::Result<void> for_each_field(std::span<const std::uint8_t> message, std::string_view what,
                                  const std::function<base::Result<void>(const Field&)>& visit) {
    const auto refused = [&](std::string_view why) {
        return base::fail(base::ErrorKind::invalid_input, std::string(what) + ": " + std::string(why));
    };
    while (!message.empty()) {
        const auto tag = take_uvarint(message);
        if (!tag) return refused("a field's tag is cut short");
        Field field;
        field.number = *tag >> 3;
        switch (*tag & 7) {
            case Wire::varint: {
                const auto value = take_uvarint(message);
                if (!value) return refused("a varint is cut short");
                field.varint = *value;
                break;
            }
            case Wire::fixed64:
            case Wire::fixed32: {
                const std::size_t size = (*tag & 7) == Wire::fixed64 ? 8 : 4;
                if (message.size() < size) return refused("a fixed field is cut short");
                message = message.subspan(size);
                continue;
            }
            case Wire::length_delimited: {
                const auto length = take_uvarint(message);
                if (!length || *length > message.size()) return refused("a field runs past the end");
                field.bytes = message.first(*length);
                field.delimited = true;
                message = message.subspan(*length);
                break;
            }
            default: return refused("a field has an unknown wire type");
        }
        if (auto visited = visit(field); !visited) return visited;
    }
    return {};
}

}  // namespace ovro::network::protobuf
