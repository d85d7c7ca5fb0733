/*
 * Parses one CBOR item into an Item tree, encodes values into a byte buffer, and converts parsed
 * items to native integers, text and bytes. The parser dispatches on the major type and recurses
 * for arrays, maps and tags, with one position and one item count shared by the whole descent. The
 * first error ends the parse. Bytes after the item are not an error: the caller receives the
 * position where it ended. The writer emits container headers separately, so its caller must
 * follow each with the promised number of items.
 */
#include "drusk/cbor.hpp"

#include <limits>
#include <set>

#include "base/utf8.hpp"

namespace drusk::cbor {
namespace {

constexpr std::uint8_t major_unsigned = 0;
constexpr std::uint8_t major_negative = 1;
constexpr std::uint8_t major_bytes = 2;
constexpr std::uint8_t major_text = 3;
constexpr std::uint8_t major_array = 4;
constexpr std::uint8_t major_map = 5;
constexpr std::uint8_t major_tag = 6;
constexpr std::uint8_t major_simple = 7;
constexpr std::uint8_t indefinite_length = 31;
constexpr std::uint8_t break_code = 0xFF;

std::unexpected<base::Error> malformed(std::string_view why) {
    return base::fail(base::ErrorKind::invalid_input, "malformed CBOR: " + std::string(why));
}

// The start of an item. The argument is the value itself, a length, a count or a tag number,
// depending on the major type; for an indefinite length it stays 0 and means nothing.
struct Head {
    std::uint8_t major = 0;
    std::uint8_t info = 0;
    std::uint64_t argument = 0;
    bool indefinite() const { return info == indefinite_length; }
};

// Recursive descent over one input; every count and length is checked
// against what is left before it is trusted.
class Parser {
public:
    Parser(ByteView input, const Limits& limits) : input_(input), limits_(limits) {}

    base::Result<Item> item(std::size_t depth) {
        // The outermost item has depth 0. With max_depth 2, an item inside two arrays is accepted
        // and one inside three is refused. Tags use up a level too, which bounds the recursion for
        // long tag chains.
        if (depth > limits_.max_depth) return malformed("nesting too deep");
        // The count runs over the whole input, not per container: keys, values, tags and the items
        // under them each add one. Chunks of an indefinite string do not, since they are read
        // without calling item.
        if (++items_ > limits_.max_items) return malformed("too many items");
        auto head = read_head();
        if (!head) return base::failed(head);
        switch (head->major) {
            case major_unsigned:
            case major_negative:
                if (head->indefinite()) return malformed("indefinite integer");
                // Negative keeps the raw argument n, standing for -1 - n, because the lowest
                // encodable value, -2^64, fits no 64-bit integer.
                return head->major == major_unsigned ? Item{Unsigned{head->argument}} : Item{Negative{head->argument}};
            case major_bytes:
            case major_text: return string(*head);
            case major_array: return array(*head, depth);
            case major_map: return map(*head, depth);
            case major_tag: return tagged(head->argument, depth);
            default: return simple(*head);
        }
    }

    std::size_t position() const { return pos_; }

private:
    // Cannot wrap below zero, because pos_ advances only after a check that the bytes are there.
    std::size_t remaining() const { return input_.size() - pos_; }

    // Only peeks, and is false at the end of the input, so loops waiting for a break must detect
    // exhaustion themselves.
    bool at_break() const { return remaining() > 0 && input_[pos_] == break_code; }

    base::Result<Head> read_head() {
        if (remaining() == 0) return malformed("input ends inside an item");
        const std::uint8_t initial = input_[pos_++];
        // The top three bits are the major type and the low five the additional information. The
        // bytes 19 01 F4 give major 0 and info 25, hence a two-byte argument, 0x01F4, which is
        // 500.
        Head head{.major = static_cast<std::uint8_t>(initial >> 5), .info = static_cast<std::uint8_t>(initial & 31)};
        if (head.info < 24) {
            head.argument = head.info;
            return head;
        }
        if (head.info == indefinite_length) return head;
        if (head.info > 27) return malformed("reserved additional information");
        // Info 24, 25, 26 and 27 select 1, 2, 4 and 8 argument bytes, most significant first.
        const std::size_t width = std::size_t{1} << (head.info - 24);
        if (remaining() < width) return malformed("input ends inside a head");
        for (std::size_t i = 0; i < width; ++i) head.argument = (head.argument << 8) | input_[pos_++];
        return head;
    }

    base::Result<void> append_chunk(std::uint8_t major, std::uint64_t length, std::string& out) {
        // The 64-bit length is compared with what is left, not added to pos_, so a huge value
        // cannot overflow; the narrowing cast below relies on this check.
        if (length > remaining()) return malformed("string longer than the input");
        const auto* start = reinterpret_cast<const char*>(input_.data() + pos_);
        const std::string_view chunk(start, static_cast<std::size_t>(length));
        // Each chunk must be valid UTF-8 by itself, so a character split across two chunks is
        // refused.
        if (major == major_text && !base::is_valid_utf8(chunk)) return malformed("text is not UTF-8");
        out.append(chunk);
        pos_ += chunk.size();
        return {};
    }

    base::Result<Item> string(const Head& head) {
        std::string content;
        if (!head.indefinite()) {
            if (auto done = append_chunk(head.major, head.argument, content); !done) return base::failed(done);
        } else {
            // At the end of the input at_break is false and read_head reports the error, so an
            // unterminated string cannot loop forever.
            while (!at_break()) {
                auto chunk = read_head();
                if (!chunk) return base::failed(chunk);
                // Chunks must be definite strings of the outer string's own type; text inside a
                // byte string, or a nested indefinite string, is refused.
                if (chunk->major != head.major || chunk->indefinite()) return malformed("bad string chunk");
                if (auto done = append_chunk(head.major, chunk->argument, content); !done) return base::failed(done);
            }
            if (auto end = consume_break(); !end) return base::failed(end);
        }
        Item out = head.major == major_text ? Item{TextString{std::move(content)}}
                                            : Item{ByteString{Bytes(content.begin(), content.end())}};
        // The chunk layout is lost in the joined content, but the flag survives because key_name
        // refuses indefinite keys.
        out.indefinite = head.indefinite();
        return out;
    }

    base::Result<void> consume_break() {
        if (!at_break()) return malformed("missing break");
        ++pos_;
        return {};
    }

    // Calls read_one for each element of a definite or indefinite container;
    // min_bytes is the least input one element can take.
    template <class ReadOne>
    base::Result<void> elements(const Head& head, std::size_t min_bytes, ReadOne read_one) {
        if (head.indefinite()) {
            while (!at_break()) {
                // Needed because at_break is false on exhausted input; it names the container as
                // what was cut short.
                if (remaining() == 0) return malformed("input ends inside a container");
                if (auto done = read_one(); !done) return done;
            }
            return consume_break();
        }
        // Dividing avoids the overflow that multiplying a 64-bit count could cause. With 10 bytes
        // left, a map may claim at most 5 pairs, as a key and a value take at least one byte each.
        // An impossible count fails before any element is read.
        if (head.argument > remaining() / min_bytes) return malformed("container longer than the input");
        for (std::uint64_t i = 0; i < head.argument; ++i) {
            if (auto done = read_one(); !done) return done;
        }
        return {};
    }

    base::Result<Item> array(const Head& head, std::size_t depth) {
        Array out;
        auto done = elements(head, 1, [&]() -> base::Result<void> {
            auto element = item(depth + 1);
            if (!element) return base::failed(element);
            out.items.push_back(std::move(*element));
            return {};
        });
        if (!done) return base::failed(done);
        return Item{.value = std::move(out), .indefinite = head.indefinite()};
    }

    base::Result<Item> map(const Head& head, std::size_t depth) {
        Map out;
        std::set<std::string> seen;
        auto done = elements(head, 2, [&]() -> base::Result<void> {
            // Remembered before the key is parsed, so that identity can take the key's encoded
            // bytes from the input.
            const std::size_t key_start = pos_;
            auto key = item(depth + 1);
            if (!key) return base::failed(key);
            // Must run before the value is parsed: identity treats pos_ as the end of the key.
            if (!seen.insert(identity(*key, key_start)).second) return malformed("duplicate map key");
            auto value = item(depth + 1);
            if (!value) return base::failed(value);
            out.entries.push_back(MapEntry{std::move(*key), std::move(*value)});
            return {};
        });
        if (!done) return base::failed(done);
        return Item{.value = std::move(out), .indefinite = head.indefinite()};
    }

    // Text and byte-string keys with the same content name the same field;
    // any other key is told apart by its encoding.
    std::string identity(const Item& key, std::size_t key_start) const {
        // The prefixes keep the two kinds of identity from colliding. A text key "id" and a byte
        // string holding the same two bytes both become "sid", so a map with both is refused as a
        // duplicate.
        if (const auto* text = std::get_if<TextString>(&key.value)) return "s" + text->value;
        if (const auto* bytes = std::get_if<ByteString>(&key.value)) {
            return "s" + std::string(bytes->value.begin(), bytes->value.end());
        }
        const auto* raw = reinterpret_cast<const char*>(input_.data() + key_start);
        return "r" + std::string(raw, pos_ - key_start);
    }

    base::Result<Item> tagged(std::uint64_t tag, std::size_t depth) {
        auto inner = item(depth + 1);
        if (!inner) return inner;
        // Only tags 2 and 3 directly on a byte string leave a trace, as the sign of a big number.
        // Other tags are dropped and the inner item is returned as it is.
        const bool big_number = (tag == 2 || tag == 3) && std::holds_alternative<ByteString>(inner->value);
        // With nested tags the innermost one wins, since recursion sets it first and outer tags
        // find the field already filled.
        if (big_number && inner->bignum_tag == 0) inner->bignum_tag = tag;
        return inner;
    }

    base::Result<Item> simple(const Head& head) {
        switch (head.info) {
            case 24:
                // Values below 32 may not use the two-byte form; those up to 23 sit in the head
                // itself and reach the default case.
                if (head.argument < 32) return malformed("two-byte simple value below 32");
                return Item{Simple{static_cast<std::uint8_t>(head.argument)}};
            case 25:
            case 26:
            // The bits are kept as they came, without conversion to a floating-point type.
            case 27: return Item{Float{head.argument}};
            // Containers look for a break only between elements or pairs, so one standing where a
            // map value belongs ends up here.
            case indefinite_length: return malformed("break outside a container");
            default: return Item{Simple{head.info}};
        }
    }

    ByteView input_;
    Limits limits_;
    std::size_t pos_ = 0;
    std::size_t items_ = 0;
};

std::optional<std::uint64_t> bignum_magnitude(const ByteString& bytes) {
    std::uint64_t value = 0;
    for (const std::uint8_t byte : bytes.value) {
        // Tested before the shift, which would push out the top byte. The nine bytes of 2^64, 01
        // and eight zeros, reach 2^56 after eight bytes and are refused at the ninth. Leading
        // zeros are harmless and an empty string gives 0.
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 8)) return std::nullopt;
        value = (value << 8) | byte;
    }
    return value;
}

// An integer item as sign and magnitude: negative means -1 - magnitude.
struct Integer {
    bool negative = false;
    std::uint64_t magnitude = 0;
};

std::optional<Integer> as_integer(const Item& item) {
    if (const auto* u = std::get_if<Unsigned>(&item.value)) return Integer{false, u->value};
    if (const auto* n = std::get_if<Negative>(&item.value)) return Integer{true, n->argument};
    const auto* bytes = std::get_if<ByteString>(&item.value);
    // A byte string is a number only when tag 2 or 3 marked it; without one it is plain data.
    if (!bytes || item.bignum_tag == 0) return std::nullopt;
    const auto magnitude = bignum_magnitude(*bytes);
    if (!magnitude) return std::nullopt;
    return Integer{item.bignum_tag == 3, *magnitude};
}

}  // namespace

bool Array::operator==(const Array& other) const { return items == other.items; }
// Entries are compared in order, so maps with the same pairs in a different order are unequal.
bool Map::operator==(const Map& other) const { return entries == other.entries; }

// ---- writer ----

void Writer::head(std::uint8_t major, std::uint64_t argument) {
    const auto initial = static_cast<std::uint8_t>(major << 5);
    if (argument < 24) {
        out_.push_back(static_cast<std::uint8_t>(initial | argument));
        return;
    }
    // Picks the shortest form. The value 500 needs two bytes, so info is 25 and the shifts 8 and 0
    // emit 01 F4.
    const int width = argument <= 0xFF ? 1 : argument <= 0xFFFF ? 2 : argument <= 0xFFFF'FFFF ? 4 : 8;
    const int info = width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27;
    out_.push_back(static_cast<std::uint8_t>(initial | info));
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        out_.push_back(static_cast<std::uint8_t>(argument >> shift));
}

Writer& Writer::uint(std::uint64_t value) {
    head(major_unsigned, value);
    return *this;
}

Writer& Writer::int64(std::int64_t value) {
    if (value >= 0) return uint(static_cast<std::uint64_t>(value));
    // Adding one before negating keeps the lowest int64 from overflowing: it becomes the int64
    // maximum. For -500 the argument is 499.
    head(major_negative, static_cast<std::uint64_t>(-(value + 1)));
    return *this;
}

// The size counts bytes, not characters, and the caller must supply UTF-8, which the parser
// demands when reading text back.
Writer& Writer::text(std::string_view value) {
    head(major_text, value.size());
    out_.insert(out_.end(), value.begin(), value.end());
    return *this;
}

Writer& Writer::byte_string(ByteView value) {
    head(major_bytes, value.size());
    out_.insert(out_.end(), value.begin(), value.end());
    return *this;
}

// Writes an array of integers, not a byte string; bytes of 24 and above take two bytes each.
// as_byte_sequence reads both forms.
Writer& Writer::byte_array(ByteView value) {
    array_header(value.size());
    for (const std::uint8_t byte : value) uint(byte);
    return *this;
}

Writer& Writer::array_header(std::uint64_t count) {
    head(major_array, count);
    return *this;
}

// Counts pairs, so the caller owes two items for each, key first.
Writer& Writer::map_header(std::uint64_t pairs) {
    head(major_map, pairs);
    return *this;
}

Writer& Writer::null() {
    // Major type 7 with simple value 22, the encoding of null.
    out_.push_back(0xF6);
    return *this;
}

// ---- reader ----

base::Result<Decoded> read(ByteView input, const Limits& limits) {
    Parser parser(input, limits);
    auto item = parser.item(0);
    if (!item) return base::failed(item);
    return Decoded{std::move(*item), parser.position()};
}

// The view points into the item, which must outlive it. Text and byte strings are both accepted,
// matching how the parser compares keys.
std::optional<std::string_view> key_name(const Item& item) {
    if (item.indefinite) return std::nullopt;
    if (const auto* text = std::get_if<TextString>(&item.value)) return text->value;
    if (const auto* bytes = std::get_if<ByteString>(&item.value)) {
        return std::string_view(reinterpret_cast<const char*>(bytes->value.data()), bytes->value.size());
    }
    return std::nullopt;
}

std::optional<std::int64_t> as_int64(const Item& item) {
    const auto integer = as_integer(item);
    constexpr auto int64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // One limit serves both signs: a negative magnitude of 2^63 - 1 gives -1 - (2^63 - 1), exactly
    // the lowest int64.
    if (!integer || integer->magnitude > int64_max) return std::nullopt;
    const auto magnitude = static_cast<std::int64_t>(integer->magnitude);
    return integer->negative ? -1 - magnitude : magnitude;
}

std::optional<std::uint32_t> as_uint32(const Item& item) {
    const auto integer = as_integer(item);
    if (!integer || integer->negative || integer->magnitude > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(integer->magnitude);
}

// The pointer refers into the item and is null for anything but text.
const std::string* as_text(const Item& item) {
    const auto* text = std::get_if<TextString>(&item.value);
    return text ? &text->value : nullptr;
}

std::optional<Bytes> as_byte_sequence(const Item& item) {
    if (const auto* bytes = std::get_if<ByteString>(&item.value)) return bytes->value;
    const auto* array = std::get_if<Array>(&item.value);
    if (!array) return std::nullopt;
    Bytes out;
    out.reserve(array->items.size());
    for (const Item& element : array->items) {
        const auto* byte = std::get_if<Unsigned>(&element.value);
        // One element that is not an unsigned integer up to 255 rejects the whole array; an empty
        // array gives empty bytes, not nullopt.
        if (!byte || byte->value > 0xFF) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(byte->value));
    }
    return out;
}

bool is_simple(const Item& item, std::uint8_t value) {
    const auto* simple = std::get_if<Simple>(&item.value);
    return simple && simple->value == value;
}

}  // namespace drusk::cbor
