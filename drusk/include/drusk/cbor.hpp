#pragma once
// A small CBOR (RFC 8949) codec for the vault's records and change batches.
// The writer emits only the strict shortest, definite-length form; the reader
// accepts the general form but is bounded: nesting depth, item count and every
// length are checked against the input before anything is allocated, and a
// map that names one key twice is refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace drusk::cbor {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// ---- writer ----

class Writer {
public:
    Writer& uint(std::uint64_t value);
    Writer& int64(std::int64_t value);
    Writer& text(std::string_view value);
    Writer& byte_string(ByteView value);
    // One unsigned integer per byte: the form the vault's formats fix.
    Writer& byte_array(ByteView value);
    Writer& array_header(std::uint64_t count);
    Writer& map_header(std::uint64_t pairs);
    Writer& null();

    const Bytes& bytes() const& { return out_; }
    Bytes take() && { return std::move(out_); }

private:
    void head(std::uint8_t major, std::uint64_t argument);
    Bytes out_;
};

// ---- reader ----

struct Item;
struct MapEntry;

struct Unsigned {
    std::uint64_t value = 0;
    bool operator==(const Unsigned&) const = default;
};
// The value is -1 - argument.
struct Negative {
    std::uint64_t argument = 0;
    bool operator==(const Negative&) const = default;
};
struct ByteString {
    Bytes value;
    bool operator==(const ByteString&) const = default;
};
struct TextString {
    std::string value;
    bool operator==(const TextString&) const = default;
};
struct Array {
    std::vector<Item> items;
    bool operator==(const Array&) const;
};
struct Map {
    std::vector<MapEntry> entries;
    bool operator==(const Map&) const;
};
// 20 false, 21 true, 22 null, 23 undefined, others unassigned.
struct Simple {
    std::uint8_t value = 0;
    bool operator==(const Simple&) const = default;
};
// Kept only so that an unknown value can be read past.
struct Float {
    std::uint64_t bits = 0;
    bool operator==(const Float&) const = default;
};

inline constexpr std::uint8_t simple_false = 20;
inline constexpr std::uint8_t simple_true = 21;
inline constexpr std::uint8_t simple_null = 22;
inline constexpr std::uint8_t simple_undefined = 23;

struct Item {
    std::variant<Unsigned, Negative, ByteString, TextString, Array, Map, Simple, Float> value;
    // Strings, arrays and maps given with an indefinite length.
    bool indefinite = false;
    // 2 or 3 when a byte string was tagged as a big number; other tags are dropped.
    std::uint64_t bignum_tag = 0;
    bool operator==(const Item&) const = default;
};

struct MapEntry {
    Item key;
    Item value;
    bool operator==(const MapEntry&) const = default;
};

struct Limits {
    std::size_t max_depth = 16;
    std::size_t max_items = 1'000'000;
};

struct Decoded {
    Item item;
    std::size_t consumed = 0;  // bytes after the item are left to the caller
};

// Reads one data item from the front of the input.
base::Result<Decoded> read(ByteView input, const Limits& limits = {});

// ---- typed views of an item ----

// A definite-length text or byte string used as a key or name.
std::optional<std::string_view> key_name(const Item& item);
// An integer, including a tag-2/3 big number that fits.
std::optional<std::int64_t> as_int64(const Item& item);
std::optional<std::uint32_t> as_uint32(const Item& item);
const std::string* as_text(const Item& item);
// A byte string, or an array of unsigned integers each 0 to 255.
std::optional<Bytes> as_byte_sequence(const Item& item);
bool is_simple(const Item& item, std::uint8_t value);

}  // namespace drusk::cbor
