/*
 * Encodes, decodes, sizes and prints messages in the Protocol Buffers wire format, driven by
 * MessageTable data whose ops reach the fields through untyped pointers. Encoding takes two
 * passes: encoded_size gives the buffer size, then encode_to fills the buffer from its end, so the
 * sizing and writing functions must agree to the byte. Decoding recurses through merge_message and
 * merge_field, with each nested message confined to its own Reader, and a failure gathers its path
 * on the way out. No state is kept between calls.
 */
#include "morva/proto/wire.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.hpp"

namespace morva::proto::wire {
namespace {

enum WireType : std::uint32_t { wire_varint = 0, wire_fixed64 = 1, wire_length = 2, wire_start_group = 3, wire_end_group = 4, wire_fixed32 = 5 };

// The default takes in the integer, Bool and Enum types. A new type that is not a varint needs its
// own case here, because sizing, writing and reading all choose their branch from this result.
WireType wire_type_of(Type type) {
    switch (type) {
        case Type::Double: case Type::Fixed64: case Type::SFixed64: return wire_fixed64;
        case Type::Float: case Type::Fixed32: case Type::SFixed32: return wire_fixed32;
        case Type::String: case Type::Bytes: case Type::Message: return wire_length;
        default: return wire_varint;
    }
}

bool is_number(Type type) { return wire_type_of(type) != wire_length; }

// One byte per started group of 7 bits. The "| 1" gives zero a width of 1, so 0 takes (1 + 6) / 7
// = 1 byte; 127 takes 1, 128 takes 2, and a full 64-bit value takes 10.
std::size_t varint_size(std::uint64_t v) { return (static_cast<std::size_t>(std::bit_width(v | 1)) + 6) / 7; }

// In-memory bits (sign-extended integers, float patterns) to the wire value and back.
std::uint64_t to_wire(Type type, std::uint64_t bits) {
    switch (type) {
        // Zigzag puts the sign in the lowest bit, so small negatives stay short: 0, -1, 1, -2
        // become 0, 1, 2, 3. The work is done in 32 bits so that the result fits 5 bytes. A plain
        // negative Int32 goes through the default sign-extended and takes 10.
        case Type::SInt32: {
            const auto v = static_cast<std::int32_t>(bits);
            return static_cast<std::uint32_t>((static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31));
        }
        case Type::SInt64: {
            const auto v = static_cast<std::int64_t>(bits);
            return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
        }
        default: return bits;
    }
}

std::uint64_t from_wire(Type type, std::uint64_t wire) {
    switch (type) {
        case Type::SInt32: {
            const auto u = static_cast<std::uint32_t>(wire);
            // Undoes the zigzag: the lowest bit becomes a mask of all zeros or all ones. For 3, 1
            // ^ 0xFFFFFFFF is 0xFFFFFFFE, which is -2; the next line sign-extends it to the
            // in-memory form.
            const auto v = static_cast<std::int32_t>((u >> 1) ^ (~(u & 1) + 1));
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
        }
        case Type::SInt64: return (wire >> 1) ^ (~(wire & 1) + 1);
        default: return wire;
    }
}

std::size_t scalar_size(Type type, std::uint64_t bits) {
    switch (wire_type_of(type)) {
        case wire_fixed64: return 8;
        case wire_fixed32: return 4;
        default: return varint_size(to_wire(type, bits));
    }
}

// The wire type fills only the three low bits, so leaving it out does not change the size. Field
// 15 gives 120 and one byte, field 16 gives 128 and two.
std::size_t key_size(const FieldInfo& f) { return varint_size(static_cast<std::uint64_t>(f.number) << 3); }

// ---- encoding, written back to front so that each nested length is known
// once its record is written ----

class BackWriter {
public:
    // Writes leftwards from `end`; the caller sized the buffer to fit.
    explicit BackWriter(std::uint8_t* end) : pos_(end) {}
    std::uint8_t* pos() const { return pos_; }

    // Reserves the room first, then fills it left to right, so the value itself is in normal wire
    // order: 300 becomes 0xAC 0x02. The last byte goes without the continuation bit.
    void varint(std::uint64_t v) {
        const std::size_t n = varint_size(v);
        pos_ -= n;
        for (std::size_t i = 0; i + 1 < n; ++i, v >>= 7) pos_[i] = static_cast<std::uint8_t>(v | 0x80);
        pos_[n - 1] = static_cast<std::uint8_t>(v);
    }
    // Lowest byte first by shifting, so the output does not depend on the byte order of the host.
    void fixed(std::uint64_t v, std::size_t n) {
        pos_ -= n;
        for (std::size_t i = 0; i < n; ++i, v >>= 8) pos_[i] = static_cast<std::uint8_t>(v);
    }
    void bytes(std::span<const std::uint8_t> b) {
        pos_ -= b.size();
        // An empty span may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!b.empty()) std::memcpy(pos_, b.data(), b.size());
    }
    void key(const FieldInfo& f, WireType wt) { varint((static_cast<std::uint64_t>(f.number) << 3) | wt); }
    void scalar(Type type, std::uint64_t bits) {
        switch (wire_type_of(type)) {
            case wire_fixed64: fixed(bits, 8); break;
            case wire_fixed32: fixed(bits, 4); break;
            default: varint(to_wire(type, bits)); break;
        }
    }

private:
    std::uint8_t* pos_;
};

void encode_backward(const MessageTable& table, const void* message, BackWriter& w);

// Expects a present field. `obj` is the message for a plain field but the oneof's value for an
// arm, as the ops of each expect. Since writing runs leftwards, the order is payload, then length,
// then key.
void encode_field_backward(const FieldInfo& f, const void* obj, BackWriter& w) {
    const std::size_t count = f.ops->count(obj);
    if (is_number(f.type)) {
        if (f.repeated) {
            // `mark` is the right end of the payload, so the distance from the new position to it
            // is the length to write. Repeated numbers always go out packed, under one key.
            std::uint8_t* mark = w.pos();
            // Last element first, which leaves them in their original order for a reader.
            for (std::size_t i = count; i-- > 0;) w.scalar(f.type, f.ops->get_scalar(obj, i));
            w.varint(static_cast<std::uint64_t>(mark - w.pos()));
            w.key(f, wire_length);
        } else {
            w.scalar(f.type, f.ops->get_scalar(obj, 0));
            w.key(f, wire_type_of(f.type));
        }
        return;
    }
    // Strings, bytes and messages get a key and a length per element. A singular field takes the
    // same loop, so its ops must count 1 when it is present.
    for (std::size_t i = count; i-- > 0;) {
        std::uint8_t* mark = w.pos();
        if (f.type == Type::Message) encode_backward(*f.message, f.ops->get_message(obj, i), w);
        else w.bytes(f.ops->get_bytes(obj, i));
        w.varint(static_cast<std::uint64_t>(mark - w.pos()));
        w.key(f, wire_length);
    }
}

// Walks the table from its last field, so the bytes come out in table order. The arms of a oneof
// must lie side by side in table.fields, starting at oneof.first, for the jump below to work.
void encode_backward(const MessageTable& table, const void* message, BackWriter& w) {
    for (std::size_t i = table.fields.size(); i-- > 0;) {
        const FieldInfo& f = table.fields[i];
        if (f.oneof < 0) {
            if (f.ops->present(message)) encode_field_backward(f, message, w);
            continue;
        }
        const OneofInfo& oneof = table.oneofs[static_cast<std::size_t>(f.oneof)];
        const void* value = oneof.get(message);
        // Arms count from 1, and 0 means none is set. The choice rests on which arm is set and not
        // on its value, so an arm holding zero is still written.
        if (const std::size_t arm = oneof.which(value))
            encode_field_backward(table.fields[oneof.field_by_arm[arm - 1]], value, w);
        // With arms at 3 to 6, the walk meets 6, writes the set arm, moves to 3, and the loop goes
        // on at 2. Without this the arm would be written once per arm in the table.
        i = oneof.first;  // past the oneof's other arms
    }
}

// ---- decoding ----

class Reader {
public:
    Reader(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}
    bool done() const { return p_ >= end_; }
    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
    const std::uint8_t* pos() const { return p_; }
    // Does no bounds check; callers pass a count that length() has already held against left().
    void advance(std::size_t n) { p_ += n; }

    // nullptr, or why the varint could not be read.
    const char* varint(std::uint64_t& out) {
        std::uint64_t v = 0;
        // Seven bits per byte, lowest group first. The tenth byte is shifted by 63, so only its
        // lowest bit survives. `out` is set only on success, but the position has moved even when
        // the read fails.
        for (int i = 0; i < 10; ++i) {
            if (p_ == end_) return "truncated varint";
            const std::uint8_t b = *p_++;
            v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) {
                out = v;
                return nullptr;
            }
        }
        return "varint over 10 bytes";
    }
    const char* fixed(std::size_t n, std::uint64_t& out) {
        if (left() < n) return "truncated fixed-width value";
        out = 0;
        for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
        p_ += n;
        return nullptr;
    }
    const char* length(std::size_t& out) {
        std::uint64_t n = 0;
        if (const char* e = varint(n)) return e;
        // Compared as 64 bits before the cast, so a huge length cannot shrink to a small one where
        // size_t is narrower. The reader now stands at the payload, and the caller has to advance
        // over it.
        if (n > left()) return "length runs past the end";
        out = static_cast<std::size_t>(n);
        return nullptr;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// ASCII, the common case, is checked eight bytes at a time.
bool is_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        // Any byte of 0x80 or above has its top bit set, so one mask tests all eight. The byte
        // loop then finds which one it was, or finishes a tail shorter than eight.
        if (word & 0x8080808080808080ull) break;
    }
    for (; i < bytes.size() && bytes[i] < 0x80; ++i) {}
    if (i == bytes.size()) return true;
    // Everything before i is ASCII, so i lies on a character boundary and the full check can start
    // there.
    return base::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data() + i), bytes.size() - i));
}

struct Key {
    std::uint32_t number;
    WireType wire_type;
};

const char* read_key(Reader& r, Key& key) {
    std::uint64_t raw = 0;
    if (const char* e = r.varint(raw)) return e;
    // A key is the field number times 8 plus the wire type; 10 is field 1 with type 2. The 32-bit
    // limit leaves 29 bits for the number, and the checks below it make the cast to WireType hold
    // a listed value.
    if (raw > 0xFFFFFFFFu) return "key above 2^32-1";
    if ((raw & 7) > 5) return (raw & 7) == 6 ? "wire type 6" : "wire type 7";
    if ((raw >> 3) == 0) return "field number 0";
    key = {static_cast<std::uint32_t>(raw >> 3), static_cast<WireType>(raw & 7)};
    return nullptr;
}

// Steps over one unknown field whose key has been read. The content is checked only as far as
// needed to find its end.
const char* skip(Reader& r, Key key, int depth) {
    std::uint64_t ignored = 0;
    std::size_t n = 0;
    switch (key.wire_type) {
        case wire_varint: return r.varint(ignored);
        case wire_fixed64: return r.fixed(8, ignored);
        case wire_fixed32: return r.fixed(4, ignored);
        case wire_length:
            if (const char* e = r.length(n)) return e;
            r.advance(n);
            return nullptr;
        case wire_start_group:
            // Groups recurse on input the sender controls, so they share the depth limit of nested
            // messages. The text spells out 100 and must follow max_depth if that changes.
            if (depth >= max_depth) return "nesting deeper than 100 levels";
            while (true) {
                Key inner{};
                if (r.done()) return "unterminated group";
                if (const char* e = read_key(r, inner)) return e;
                // An end key closes the innermost open group and must carry its number. It is
                // consumed here, so one that reaches the switch has no start.
                if (inner.wire_type == wire_end_group) return inner.number == key.number ? nullptr : "mismatched end of group";
                if (const char* e = skip(r, inner, depth + 1)) return e;
            }
        case wire_end_group: return "end of group without its start";
    }
    return "unknown wire type";
}

std::string wire_type_mismatch(WireType got, WireType want) {
    return "wire type " + std::to_string(got) + " where " + std::to_string(want) + " belongs";
}

// A plain field reads as "Table.field", an arm as "Table.oneof (arm)".
std::string field_path(const MessageTable& table, const FieldInfo& f) {
    std::string path = std::string(table.name) + ".";
    if (f.oneof >= 0) return path + table.oneofs[static_cast<std::size_t>(f.oneof)].name + " (" + f.name + ")";
    return path + f.name;
}

// Returns false so that a caller can report and leave in one statement. The first entry of the
// path is the innermost place; callers further out append theirs.
bool fail(DecodeError& error, std::string reason, std::string where) {
    error.reason = std::move(reason);
    error.path.push_back(std::move(where));
    return false;
}

bool merge_message(const MessageTable& table, void* message, Reader r, int depth, DecodeError& error);

bool merge_field(const MessageTable& table, const FieldInfo& f, void* obj, Reader& r, Key key, int depth,
                 DecodeError& error) {
    const WireType want = wire_type_of(f.type);
    // A repeated number may come packed or as single elements with a key each. The packed form is
    // taken here, the other falls through to the code for singular values.
    if (f.repeated && is_number(f.type) && key.wire_type == wire_length) {
        std::size_t n = 0;
        if (const char* e = r.length(n)) return fail(error, e, field_path(table, f));
        // A reader of its own keeps an element from running past the packed payload into the next
        // field.
        Reader packed(r.pos(), r.pos() + n);
        r.advance(n);
        while (!packed.done()) {
            std::uint64_t v = 0;
            const char* e = want == wire_varint ? packed.varint(v) : packed.fixed(want == wire_fixed64 ? 8 : 4, v);
            if (e) return fail(error, e, field_path(table, f));
            f.ops->set_scalar(obj, from_wire(f.type, v));
        }
        return true;
    }
    // A known field with the wrong wire type is an error; it is not skipped like an unknown one.
    if (key.wire_type != want) return fail(error, wire_type_mismatch(key.wire_type, want), field_path(table, f));
    std::uint64_t v = 0;
    switch (want) {
        case wire_varint:
            if (const char* e = r.varint(v)) return fail(error, e, field_path(table, f));
            f.ops->set_scalar(obj, from_wire(f.type, v));
            return true;
        case wire_fixed64:
        case wire_fixed32:
            if (const char* e = r.fixed(want == wire_fixed64 ? 8 : 4, v)) return fail(error, e, field_path(table, f));
            // Fixed-width values need no from_wire, which changes only the zigzag types.
            f.ops->set_scalar(obj, v);
            return true;
        default: break;
    }
    std::size_t n = 0;
    if (const char* e = r.length(n)) return fail(error, e, field_path(table, f));
    const std::span<const std::uint8_t> bytes(r.pos(), n);
    r.advance(n);
    if (f.type == Type::Message) {
        // The top message is at depth 0, so a message at max_depth may still hold plain fields but
        // no further message.
        if (depth >= max_depth) return fail(error, "nesting deeper than 100 levels", field_path(table, f));
        if (merge_message(*f.message, f.ops->mutable_message(obj), Reader(bytes.data(), bytes.data() + n), depth + 1,
                          error)) {
            return true;
        }
        // The inner call has already recorded its own place, so adding this one afterwards keeps
        // the path ordered from the inside out.
        error.path.push_back(field_path(table, f));
        return false;
    }
    // Only String is checked; Bytes may hold anything.
    if (f.type == Type::String && !is_utf8(bytes)) {
        return fail(error, "invalid UTF-8", field_path(table, f));
    }
    f.ops->set_bytes(obj, bytes);
    return true;
}

// Takes the reader by value, so the position of the caller's reader is not touched. Fields may
// come in any order, and empty input leaves the message as it was.
bool merge_message(const MessageTable& table, void* message, Reader r, int depth, DecodeError& error) {
    while (!r.done()) {
        Key key{};
        if (const char* e = read_key(r, key)) return fail(error, e, table.name);
        // Direct lookup by number. The size check comes first because numbers from the input can
        // lie far beyond the table; gaps inside it hold no_field. Unknown fields are passed over
        // and not stored.
        const std::uint16_t index =
            key.number < table.index_by_number.size() ? table.index_by_number[key.number] : no_field;
        if (index == no_field) {
            if (const char* e = skip(r, key, depth)) return fail(error, e, table.name);
            continue;
        }
        const FieldInfo& f = table.fields[index];
        void* obj = f.oneof < 0 ? message : table.oneofs[static_cast<std::size_t>(f.oneof)].mutable_get(message);
        if (!merge_field(table, f, obj, r, key, depth, error)) return false;
    }
    return true;
}

// ---- debugging form ----

std::string_view short_name(const char* name) {
    const std::string_view full(name);
    const std::size_t dot = full.rfind('.');
    return dot == std::string_view::npos ? full : full.substr(dot + 1);
}

void append_quoted(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    out += '"';
    for (std::uint8_t c : bytes) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out += hex_digits[c >> 4];
                    out += hex_digits[c & 0xF];
                    out += '}';
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// Shortest text that reads back as the same value, always with a point or an
// exponent: 0.0, 0.1, 1e20, NaN, -inf.
template <class F>
void append_floating(std::string& out, F v) {
    if (std::isnan(v)) { out += "NaN"; return; }
    // Handled before the text is built, since "inf" has neither a point nor an "e" and would get
    // ".0" appended.
    if (std::isinf(v)) { out += v < 0 ? "-inf" : "inf"; return; }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    std::string text(buffer, result.ptr);
    // to_chars writes 1e+20; dropping the plus gives 1e20. A whole number such as 5 then becomes
    // 5.0.
    if (const std::size_t plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    out += text;
}

void append_scalar(std::string& out, const FieldInfo& f, std::uint64_t bits) {
    switch (f.type) {
        case Type::Double: append_floating(out, std::bit_cast<double>(bits)); return;
        case Type::Float: append_floating(out, std::bit_cast<float>(static_cast<std::uint32_t>(bits))); return;
        case Type::Bool: out += bits ? "true" : "false"; return;
        case Type::UInt64: case Type::Fixed64: case Type::UInt32: case Type::Fixed32:
            out += std::to_string(bits);
            return;
        case Type::Enum: {
            const auto number = static_cast<std::int32_t>(bits);
            const std::string_view name = enum_debug_name(*f.enumeration, number);
            out += name.empty() ? std::to_string(number) : std::string(name);
            return;
        }
        // Signed types are held sign-extended to 64 bits, so one cast prints them all: a 32-bit -1
        // comes out as -1.
        default: out += std::to_string(static_cast<std::int64_t>(bits)); return;
    }
}

void append_message(std::string& out, const MessageTable& table, const void* message);

void append_element(std::string& out, const FieldInfo& f, const void* obj, std::size_t i) {
    if (is_number(f.type)) return append_scalar(out, f, f.ops->get_scalar(obj, i));
    if (f.type == Type::Message) return append_message(out, *f.message, f.ops->get_message(obj, i));
    const std::span<const std::uint8_t> bytes = f.ops->get_bytes(obj, i);
    // Must stay ahead of the branches that print content: a secret string or byte field shows its
    // length and nothing else.
    if (f.secret) {
        out += "<redacted " + std::to_string(bytes.size()) + " bytes>";
    } else if (f.type == Type::String) {
        append_quoted(out, bytes);
    } else {
        out += '[';
        for (std::size_t k = 0; k < bytes.size(); ++k) out += (k ? ", " : "") + std::to_string(bytes[k]);
        out += ']';
    }
}

// Only a singular message tells absent from present, as None or Some. An unset number or string
// prints whatever value its ops return.
void append_plain(std::string& out, const FieldInfo& f, const void* message) {
    if (f.repeated) {
        out += '[';
        const std::size_t count = f.ops->count(message);
        for (std::size_t i = 0; i < count; ++i) {
            if (i) out += ", ";
            append_element(out, f, message, i);
        }
        out += ']';
    } else if (f.type == Type::Message) {
        if (!f.ops->present(message)) {
            out += "None";
            return;
        }
        out += "Some(";
        append_element(out, f, message, 0);
        out += ')';
    } else {
        append_element(out, f, message, 0);
    }
}

// "Case(value)" of the arm set in `value`, or "None".
void append_arm(std::string& out, const MessageTable& table, std::size_t oneof, const void* value) {
    for (const FieldInfo& f : table.fields) {
        // The oneof test has to come first: it keeps `present` of an unrelated field from being
        // called with this oneof's value.
        if (f.oneof != static_cast<std::int16_t>(oneof) || !f.ops->present(value)) continue;
        out += f.case_name;
        out += '(';
        append_element(out, f, value, 0);
        out += ')';
        return;
    }
    out += "None";
}

void append_message(std::string& out, const MessageTable& table, const void* message) {
    out += short_name(table.name);
    if (table.fields.empty()) return;
    out += " { ";
    bool first = true;
    // `declared` sets the printing order, which may differ from the order in table.fields. It must
    // list only fields outside oneofs, because append_plain hands the message itself to their ops;
    // the oneofs follow below.
    for (std::uint16_t index : table.declared) {
        const FieldInfo& f = table.fields[index];
        if (!first) out += ", ";
        first = false;
        out += f.name;
        out += ": ";
        append_plain(out, f, message);
    }
    for (std::size_t o = 0; o < table.oneofs.size(); ++o) {
        if (!first) out += ", ";
        first = false;
        const OneofInfo& oneof = table.oneofs[o];
        out += oneof.name;
        out += ": ";
        const void* value = oneof.get(message);
        if (oneof.which(value) == 0) {
            out += "None";
            continue;
        }
        out += "Some(";
        append_arm(out, table, o, value);
        out += ')';
    }
    out += " }";
}

// The bytes a present field takes: its key(s), lengths and values.
std::size_t field_size(const FieldInfo& f, const void* obj) {
    const std::size_t count = f.ops->count(obj);
    if (is_number(f.type)) {
        if (!f.repeated) return key_size(f) + scalar_size(f.type, f.ops->get_scalar(obj, 0));
        std::size_t payload = 0;
        for (std::size_t i = 0; i < count; ++i) payload += scalar_size(f.type, f.ops->get_scalar(obj, i));
        return key_size(f) + varint_size(payload) + payload;
    }
    std::size_t size = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = f.type == Type::Message ? encoded_size(*f.message, f.ops->get_message(obj, i))
                                                      : f.ops->get_bytes(obj, i).size();
        size += key_size(f) + varint_size(n) + n;
    }
    return size;
}

// The first entry wins if two names share a number.
const EnumValue* find_value(const EnumTable& table, std::int32_t number) {
    for (const EnumValue& v : table.values)
        if (v.number == number) return &v;
    return nullptr;
}

}  // namespace

std::string DecodeError::describe() const {
    std::string text = reason;
    for (std::size_t i = 0; i < path.size(); ++i) text += (i == 0 ? " at " : " in ") + path[i];
    return text;
}

std::size_t encoded_size(const MessageTable& table, const void* message) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < table.fields.size(); ++i) {
        const FieldInfo& f = table.fields[i];
        if (f.oneof < 0) {
            if (f.ops->present(message)) size += field_size(f, message);
            continue;
        }
        const OneofInfo& oneof = table.oneofs[static_cast<std::size_t>(f.oneof)];
        const void* value = oneof.get(message);
        if (const std::size_t arm = oneof.which(value)) size += field_size(table.fields[oneof.field_by_arm[arm - 1]], value);
        // With arms at 3 to 6, i goes from 3 to 6 and the loop continues at 7, so the oneof is
        // counted once. The max keeps i from moving backwards.
        i = std::max(i, oneof.first + oneof.field_by_arm.size() - 1);  // past the oneof's other arms
    }
    return size;
}

// `size` must be what encoded_size returned for this message, unchanged since. The assert compares
// only after the writing is done, and not at all under NDEBUG, so it does not protect the buffer.
void encode_to(const MessageTable& table, const void* message, std::uint8_t* out, std::size_t size) {
    BackWriter w(out + size);
    encode_backward(table, message, w);
    assert(w.pos() == out);
}

// Merges into what the message already holds, without clearing it first. After an error the fields
// read up to that point remain set.
std::optional<DecodeError> merge_from(const MessageTable& table, void* message, std::span<const std::uint8_t> bytes) {
    DecodeError error;
    if (merge_message(table, message, Reader(bytes.data(), bytes.data() + bytes.size()), 0, error)) return std::nullopt;
    return error;
}

std::string debug_string(const MessageTable& table, const void* message) {
    std::string out;
    append_message(out, table, message);
    return out;
}

std::string debug_string_of_oneof(const MessageTable& table, std::size_t oneof, const void* value) {
    std::string out;
    append_arm(out, table, oneof, value);
    return out;
}

std::string_view enum_debug_name(const EnumTable& table, std::int32_t number) {
    const EnumValue* v = find_value(table, number);
    return v ? v->debug_name : std::string_view();
}

std::string_view enum_name(const EnumTable& table, std::int32_t number) {
    const EnumValue* v = find_value(table, number);
    return v ? v->name : std::string_view();
}

}  // namespace morva::proto::wire
