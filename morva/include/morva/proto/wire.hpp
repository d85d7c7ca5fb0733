#pragma once
// The proto3 wire runtime. Every generated message carries one constant field
// table (`T::wire_table`); the functions here walk it to size, encode, decode and
// print any message, so the generated code holds data, not logic.
//
// Rules the tables are walked by (the service's codec rules, where stock
// libprotobuf differs):
// - Encoding writes fields in table order: by number, except that a oneof
//   whose numbers span plain fields is written at its lowest number. Scalars
//   at their default are left out (a float or double is left out when it
//   compares equal to 0, so -0.0 is left out and NaN written); a present
//   message and a set oneof arm are always written, even when empty.
//   Repeated numbers are written packed.
// - Decoding merges into the value it is given: the last scalar wins, message
//   fields merge, a oneof arm replaces another arm and merges into itself,
//   repeated fields append and accept packed and unpacked numbers alike.
//   Unknown fields and arms are skipped by wire type and not kept. A known
//   field with another wire type, a key above 2^32-1, wire type 6 or 7,
//   field 0, a truncated value, a varint over ten bytes, a string that is not
//   UTF-8 and nesting deeper than max_depth are errors, reported with the
//   path of message fields from the innermost outwards.
//
// The header avoids std::expected so that clang builds it for fuzzing.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/decoded.hpp"

namespace morva::proto::wire {

// Records nest at most this many levels below the record a decode starts at.
inline constexpr int max_depth = 100;

enum class Type : std::uint8_t {
    Double, Float, Int64, UInt64, Int32, Fixed64, Fixed32, Bool, String, Bytes,
    Message, UInt32, Enum, SFixed32, SFixed64, SInt32, SInt64,
};

// Why a decode failed and where: `path` names "Message.field" from the
// innermost record outwards (the outer record alone when the fault is in its
// own keys).
struct DecodeError {
    std::string reason;
    std::vector<std::string> path;

    // "<reason> at Text.text in Body.kind in Entry.body".
    std::string describe() const;
};

// A decoded value or the error that stopped it; E is DecodeError for message
// decodes and the protocol's Status for frames.
template <class T, class E = DecodeError>
using Decoded = base::Decoded<T, E>;

// An owned, copyable, possibly absent message, for a field whose type is not
// complete where the field is declared (a record that holds itself).
template <class T>
class Box {
public:
    Box() = default;
    Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
    Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    bool has_value() const { return ptr_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    T* get() { return ptr_.get(); }
    const T* get() const { return ptr_.get(); }
    T& operator*() { return *ptr_; }
    const T& operator*() const { return *ptr_; }
    T* operator->() { return ptr_.get(); }
    const T* operator->() const { return ptr_.get(); }
    T& emplace() { ptr_ = std::make_unique<T>(); return *ptr_; }
    void reset() { ptr_.reset(); }

    friend bool operator==(const Box& a, const Box& b) {
        if (!a.ptr_ || !b.ptr_) return !a.ptr_ && !b.ptr_;
        return *a.ptr_ == *b.ptr_;
    }

private:
    std::unique_ptr<T> ptr_;
};

// How the runtime reaches one field. `obj` is the message for a plain field
// and the oneof value for an arm. Scalars travel as 64 bits: integers
// sign- or zero-extended, floating values as their bit pattern.
struct FieldOps {
    bool (*present)(const void* obj);        // would be written
    std::size_t (*count)(const void* obj);   // elements of a repeated field, else 1
    std::uint64_t (*get_scalar)(const void* obj, std::size_t i);
    std::span<const std::uint8_t> (*get_bytes)(const void* obj, std::size_t i);
    const void* (*get_message)(const void* obj, std::size_t i);
    void (*set_scalar)(void* obj, std::uint64_t value);                // assign, append or pick the arm
    void (*set_bytes)(void* obj, std::span<const std::uint8_t> value);  // the same for strings and bytes
    void* (*mutable_message)(void* obj);  // present (or appended, or the arm picked) message
};

struct EnumValue {
    std::int32_t number;
    const char* name;        // CODE_NOT_FOUND
    const char* debug_name;  // NotFound
};

struct EnumTable {
    const char* name;
    std::span<const EnumValue> values;
};

struct MessageTable;

struct FieldInfo {
    std::uint32_t number;
    Type type;
    bool repeated;
    bool secret;           // printed by its length only
    std::int16_t oneof;    // index into MessageTable::oneofs, or -1
    const char* name;      // schema name
    const char* case_name; // debugging name of an arm (Ok for `ok`)
    const FieldOps* ops;
    const MessageTable* message;  // Type::Message
    const EnumTable* enumeration; // Type::Enum
};

// A oneof's arms sit together in the field table (they are written at one
// place), from `first` on, so the walkers look at the set arm alone.
struct OneofInfo {
    const char* name;
    std::size_t (*which)(const void* oneof);  // 0 when no arm is set, else the arm's index + 1
    const void* (*get)(const void* message);
    void* (*mutable_get)(void* message);
    std::uint16_t first;                         // index of its first field in the table
    std::span<const std::uint16_t> field_by_arm; // arm index (which() - 1) -> field index
};

struct MessageTable {
    const char* name;  // schema name within the package: Status, Outer.Inner
    std::span<const FieldInfo> fields;               // in writing order
    std::span<const OneofInfo> oneofs;
    std::span<const std::uint16_t> index_by_number;  // field number -> index into fields, or no_field
    std::span<const std::uint16_t> declared;         // plain (not oneof) fields in schema order
};

inline constexpr std::uint16_t no_field = 0xFFFF;

// ---- the table walkers ----------------------------------------------------

std::size_t encoded_size(const MessageTable& table, const void* message);
// Writes exactly `size` bytes (= encoded_size) at `out`.
void encode_to(const MessageTable& table, const void* message, std::uint8_t* out, std::size_t size);
// Merges `bytes` into `message`; on an error `message` is left partly merged.
[[nodiscard]] std::optional<DecodeError> merge_from(const MessageTable& table, void* message,
                                      std::span<const std::uint8_t> bytes);
std::string debug_string(const MessageTable& table, const void* message);
// The arm's debugging form, "Ok(Ok)", or "None" when no arm is set.
std::string debug_string_of_oneof(const MessageTable& table, std::size_t oneof, const void* value);

// The debugging and schema names of an enum value; empty when the enum lacks it.
std::string_view enum_debug_name(const EnumTable& table, std::int32_t number);
std::string_view enum_name(const EnumTable& table, std::int32_t number);

// ---- typed front ends -----------------------------------------------------

template <class T>
std::size_t encoded_size(const T& message) { return encoded_size(T::wire_table, &message); }

// One allocation of exactly the encoded size.
template <class T>
std::vector<std::uint8_t> encode(const T& message) {
    const std::size_t size = encoded_size(T::wire_table, &message);
    std::vector<std::uint8_t> out(size);
    encode_to(T::wire_table, &message, out.data(), size);
    return out;
}

template <class T>
[[nodiscard]] Decoded<T> decode(std::span<const std::uint8_t> bytes) {
    T message{};
    if (auto error = merge_from(T::wire_table, &message, bytes)) return std::move(*error);
    return message;
}

template <class T>
std::string debug_string(const T& message) { return debug_string(T::wire_table, &message); }

// ---- accessors the generated tables instantiate ---------------------------

namespace detail {

template <class M> struct member_traits;
template <class C, class V> struct member_traits<V C::*> { using owner = C; using value = V; };

template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type { using type = T; };
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type { using element = T; };
template <class T> struct is_box : std::false_type {};
template <class T> struct is_box<Box<T>> : std::true_type { using element = T; };

template <class V>
std::uint64_t to_bits(const V& v) {
    if constexpr (std::is_same_v<V, double>) return std::bit_cast<std::uint64_t>(v);
    else if constexpr (std::is_same_v<V, float>) return std::bit_cast<std::uint32_t>(v);
    else if constexpr (std::is_same_v<V, bool>) return v ? 1 : 0;
    else if constexpr (std::is_enum_v<V>)
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
    else if constexpr (std::is_signed_v<V>) return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    else return static_cast<std::uint64_t>(v);
}

template <class V>
V from_bits(std::uint64_t bits) {
    if constexpr (std::is_same_v<V, double>) return std::bit_cast<double>(bits);
    else if constexpr (std::is_same_v<V, float>) return std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    else if constexpr (std::is_same_v<V, bool>) return bits != 0;
    else if constexpr (std::is_enum_v<V>) return static_cast<V>(static_cast<std::int32_t>(bits));
    else return static_cast<V>(bits);
}

template <class V>
bool is_default(const V& v) {
    if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::vector<std::uint8_t>>) return v.empty();
    else if constexpr (std::is_enum_v<V>) return static_cast<std::int32_t>(v) == 0;
    else return v == V{};  // 0.0 == -0.0 and NaN != 0: -0.0 is left out, NaN written
}

template <class V>
std::span<const std::uint8_t> bytes_of(const V& v) {
    return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
}

template <class V>
void assign_bytes(V& v, std::span<const std::uint8_t> bytes) {
    v.assign(reinterpret_cast<const typename V::value_type*>(bytes.data()),
             reinterpret_cast<const typename V::value_type*>(bytes.data()) + bytes.size());
}

// A slot holding one message: a plain message, an optional one, or a box.
template <class S> const void* message_in(const S& s) {
    if constexpr (is_optional<S>::value || is_box<S>::value) return s.has_value() ? &*s : nullptr;
    else return &s;
}
template <class S> void* make_message_in(S& s) {
    if constexpr (is_optional<S>::value || is_box<S>::value) {
        if (!s.has_value()) s.emplace();
        return &*s;
    } else {
        return &s;
    }
}

// Operations on a stored value `V& ref` (plain, repeated, optional or boxed).
template <class V>
struct Slot {
    static bool present(const V& v) {
        if constexpr (is_vector<V>::value && !std::is_same_v<V, std::vector<std::uint8_t>>) return !v.empty();
        else if constexpr (is_optional<V>::value || is_box<V>::value) return v.has_value();
        else return !is_default(v);
    }
    static std::size_t count(const V& v) {
        if constexpr (is_vector<V>::value && !std::is_same_v<V, std::vector<std::uint8_t>>) return v.size();
        else return 1;
    }
    // By value for std::vector<bool>, whose elements are proxies.
    static decltype(auto) element(const V& v, std::size_t i) {
        if constexpr (is_vector<V>::value && !std::is_same_v<V, std::vector<std::uint8_t>>) return v[i];
        else { (void)i; return v; }
    }
    static constexpr bool repeated = is_vector<V>::value && !std::is_same_v<V, std::vector<std::uint8_t>>;
    using Element = typename std::conditional_t<repeated, is_vector<V>, std::type_identity<V>>::type;
};

template <class V>
constexpr bool is_scalar_v = std::is_arithmetic_v<V> || std::is_enum_v<V>;
template <class V>
constexpr bool is_bytes_v = std::is_same_v<V, std::string> || std::is_same_v<V, std::vector<std::uint8_t>>;

// Ops for a stored value reached by `Get(obj)`; `Pick(obj)` readies it for a write.
// An arm is written whenever it is set, even when it holds a default.
template <class V, auto Get, auto Pick, bool Arm>
struct OpsOf {
    using S = Slot<V>;
    using E = typename S::Element;
    static bool present(const void* obj) {
        const V* v = Get(obj);
        if constexpr (Arm) return v != nullptr;
        else return S::present(*v);
    }
    static std::size_t count(const void* obj) { return S::count(*Get(obj)); }
    static std::uint64_t get_scalar(const void* obj, std::size_t i) {
        if constexpr (is_scalar_v<E>) return to_bits(S::element(*Get(obj), i));
        else { (void)obj; (void)i; return 0; }
    }
    static std::span<const std::uint8_t> get_bytes(const void* obj, std::size_t i) {
        if constexpr (is_bytes_v<E>) return bytes_of(S::element(*Get(obj), i));
        else { (void)obj; (void)i; return {}; }
    }
    static const void* get_message(const void* obj, std::size_t i) {
        if constexpr (!is_scalar_v<E> && !is_bytes_v<E>) return message_in(S::element(*Get(obj), i));
        else { (void)obj; (void)i; return nullptr; }
    }
    static void set_scalar(void* obj, std::uint64_t bits) {
        if constexpr (is_scalar_v<E>) {
            V& v = Pick(obj);
            if constexpr (S::repeated) v.push_back(from_bits<E>(bits));
            else v = from_bits<E>(bits);
        } else { (void)obj; (void)bits; }
    }
    static void set_bytes(void* obj, std::span<const std::uint8_t> bytes) {
        if constexpr (is_bytes_v<E>) {
            V& v = Pick(obj);
            if constexpr (S::repeated) assign_bytes(v.emplace_back(), bytes);
            else assign_bytes(v, bytes);
        } else { (void)obj; (void)bytes; }
    }
    static void* mutable_message(void* obj) {
        if constexpr (!is_scalar_v<E> && !is_bytes_v<E>) {
            V& v = Pick(obj);
            if constexpr (S::repeated) return &v.emplace_back();
            else return make_message_in(v);
        } else { (void)obj; return nullptr; }
    }
    static constexpr FieldOps ops{present, count, get_scalar, get_bytes, get_message,
                                  set_scalar, set_bytes, mutable_message};
};

template <auto Member>
struct PlainAccess {
    using Owner = typename member_traits<decltype(Member)>::owner;
    using V = typename member_traits<decltype(Member)>::value;
    static const V* get(const void* obj) { return &(static_cast<const Owner*>(obj)->*Member); }
    static V& pick(void* obj) { return static_cast<Owner*>(obj)->*Member; }
};

// Arm I (1-based variant index) of a generated oneof type O.
template <class O, std::size_t I>
struct ArmAccess {
    using V = std::variant_alternative_t<I, decltype(O::value)>;
    static const V* get(const void* obj) { return std::get_if<I>(&static_cast<const O*>(obj)->value); }
    // Another arm (or none) is replaced by this one's default; the same arm is kept to merge into.
    static V& pick(void* obj) {
        auto& value = static_cast<O*>(obj)->value;
        if (value.index() != I) value.template emplace<I>();
        return *std::get_if<I>(&value);
    }
};

template <auto Member>
struct OneofAccess {
    using Owner = typename member_traits<decltype(Member)>::owner;
    static std::size_t which(const void* obj) {
        return static_cast<const typename member_traits<decltype(Member)>::value*>(obj)->value.index();
    }
    static const void* get(const void* msg) { return &(static_cast<const Owner*>(msg)->*Member); }
    static void* mutable_get(void* msg) { return &(static_cast<Owner*>(msg)->*Member); }
};

}  // namespace detail

// The ops of plain field `Member` (&Msg::field) and of arm I of oneof type O.
template <auto Member>
inline constexpr const FieldOps* plain_ops =
    &detail::OpsOf<typename detail::PlainAccess<Member>::V, detail::PlainAccess<Member>::get,
                   detail::PlainAccess<Member>::pick, false>::ops;

template <class O, std::size_t I>
inline constexpr const FieldOps* arm_ops =
    &detail::OpsOf<typename detail::ArmAccess<O, I>::V, detail::ArmAccess<O, I>::get,
                   detail::ArmAccess<O, I>::pick, true>::ops;

template <auto Member>
inline constexpr OneofInfo oneof_info(const char* name, std::uint16_t first,
                                      std::span<const std::uint16_t> field_by_arm) {
    return {name, detail::OneofAccess<Member>::which, detail::OneofAccess<Member>::get,
            detail::OneofAccess<Member>::mutable_get, first, field_by_arm};
}

}  // namespace morva::proto::wire
