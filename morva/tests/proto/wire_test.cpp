// The table-driven runtime on shapes the protocol schema does not hold yet:
// every scalar type (checked against libprotobuf byte for byte), a record that
// holds itself (nesting limit, boxes), arms sharing a type, a oneof that spans
// a plain field, and secret fields.

#include "morva/proto/wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "morva/test/shapes.morva.hpp"
#include "morva/test/shapes.pb.h"

namespace {

namespace wire = morva::proto::wire;
namespace t = morva::proto::test;
using Bytes = std::vector<std::uint8_t>;

// libprotobuf serialises into a std::string, so its output is turned into the runtime's byte
// vector before comparing.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The error is only read when the expectation fails, since gtest evaluates the streamed part only
// then. A failed decode returns a default T, so the calling test goes on and reports its own
// mismatch too.
template <class T>
T decoded(const Bytes& bytes) {
    auto result = wire::decode<T>(bytes);
    EXPECT_TRUE(result) << result.error().describe();
    return result ? result.value() : T{};
}

// A decode that succeeds by mistake gives an empty string, which matches none of the expected
// error texts, so the caller's check fails as well.
template <class T>
std::string decode_error(const Bytes& bytes) {
    auto result = wire::decode<T>(bytes);
    EXPECT_FALSE(result);
    return result ? std::string() : result.error().describe();
}

// Values picked for the edges of each encoding: a negative int32 takes ten varint bytes, the sint
// fields use zigzag, the bytes hold a zero, the string holds a two-byte character, and the
// repeated fields hold empty or zero elements that must still be written. Colour 7 has no name in
// the enum.
t::Scalars extremes() {
    t::Scalars s;
    s.f_double = -1.5;
    s.f_float = 3.25f;
    s.f_int32 = -7;
    s.f_int64 = std::numeric_limits<std::int64_t>::min();
    s.f_uint32 = std::numeric_limits<std::uint32_t>::max();
    s.f_uint64 = std::numeric_limits<std::uint64_t>::max();
    s.f_sint32 = -2;
    s.f_sint64 = std::numeric_limits<std::int64_t>::min();
    s.f_fixed32 = 0xDEADBEEF;
    s.f_fixed64 = 0x0123456789ABCDEFull;
    s.f_sfixed32 = -3;
    s.f_sfixed64 = -4;
    s.f_bool = true;
    s.f_string = "naïve";
    s.f_bytes = {0, 255, 7};
    s.f_colour = t::Colour::COLOUR_DARK_BLUE;
    s.r_double = {0.0, -2.5};
    s.r_float = {1.0f};
    s.r_int32 = {-1, 0, 300};
    s.r_int64 = {-1, 1};
    s.r_uint32 = {0, 1u << 31};
    s.r_uint64 = {1ull << 63};
    s.r_sint32 = {-1, 1, std::numeric_limits<std::int32_t>::min()};
    s.r_sint64 = {-300};
    s.r_fixed32 = {1, 2};
    s.r_fixed64 = {3};
    s.r_sfixed32 = {-5};
    s.r_sfixed64 = {-6};
    s.r_bool = {true, false, true};
    s.r_string = {"", "a"};
    s.r_bytes = {{}, {1}};
    s.r_colour = {t::Colour::COLOUR_RED, static_cast<t::Colour>(7)};
    return s;
}

// Copies a record field by field into libprotobuf's class for the same shape. A field added to
// Scalars has to be added here too, or the byte comparison breaks as soon as a case sets it.
morva::test::Scalars oracle_of(const t::Scalars& s) {
    morva::test::Scalars o;
    o.set_f_double(s.f_double);
    o.set_f_float(s.f_float);
    o.set_f_int32(s.f_int32);
    o.set_f_int64(s.f_int64);
    o.set_f_uint32(s.f_uint32);
    o.set_f_uint64(s.f_uint64);
    o.set_f_sint32(s.f_sint32);
    o.set_f_sint64(s.f_sint64);
    o.set_f_fixed32(s.f_fixed32);
    o.set_f_fixed64(s.f_fixed64);
    o.set_f_sfixed32(s.f_sfixed32);
    o.set_f_sfixed64(s.f_sfixed64);
    o.set_f_bool(s.f_bool);
    o.set_f_string(s.f_string);
    // Built from iterators, so the zero byte in the middle does not end the string.
    o.set_f_bytes(std::string(s.f_bytes.begin(), s.f_bytes.end()));
    // The cast goes by number, which relies on both enums giving a colour the same number.
    o.set_f_colour(static_cast<morva::test::Colour>(s.f_colour));
    for (double v : s.r_double) o.add_r_double(v);
    for (float v : s.r_float) o.add_r_float(v);
    for (auto v : s.r_int32) o.add_r_int32(v);
    for (auto v : s.r_int64) o.add_r_int64(v);
    for (auto v : s.r_uint32) o.add_r_uint32(v);
    for (auto v : s.r_uint64) o.add_r_uint64(v);
    for (auto v : s.r_sint32) o.add_r_sint32(v);
    for (auto v : s.r_sint64) o.add_r_sint64(v);
    for (auto v : s.r_fixed32) o.add_r_fixed32(v);
    for (auto v : s.r_fixed64) o.add_r_fixed64(v);
    for (auto v : s.r_sfixed32) o.add_r_sfixed32(v);
    for (auto v : s.r_sfixed64) o.add_r_sfixed64(v);
    for (bool v : s.r_bool) o.add_r_bool(v);
    for (const auto& v : s.r_string) o.add_r_string(v);
    for (const auto& v : s.r_bytes) o.add_r_bytes(std::string(v.begin(), v.end()));
    for (auto v : s.r_colour) o.add_r_colour(static_cast<morva::test::Colour>(v));
    return o;
}

TEST(WireScalars, EveryTypeMatchesLibprotobufBothWays) {
    struct Case {
        const char* name;
        t::Scalars value;
    };
    // A lone false in a repeated field is still an element and is written, whereas a single bool
    // field set to false would be left out as the default.
    t::Scalars one_each;
    one_each.f_int32 = 1;
    one_each.f_string = "x";
    one_each.r_bool = {false};
    const Case cases[] = {{"default", {}}, {"extremes", extremes()}, {"one of each kind", one_each}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both directions are checked against the other library: our bytes must equal its bytes,
        // and its bytes must decode to the value we began with. The size worked out in advance
        // must also match what was written.
        const Bytes ours = wire::encode(c.value);
        EXPECT_EQ(ours.size(), wire::encoded_size(c.value));
        EXPECT_EQ(ours, bytes_of(oracle_of(c.value).SerializeAsString()));
        EXPECT_EQ(decoded<t::Scalars>(bytes_of(oracle_of(c.value).SerializeAsString())), c.value);
    }
}

// These values get their own test because equality cannot judge them: -0.0 compares equal to 0.0,
// and NaN is not equal to itself.
TEST(WireScalars, FloatingZeroesAndNaN) {
    t::Scalars negative_zero;
    negative_zero.f_double = -0.0;
    negative_zero.f_float = -0.0f;
    // Negative zero counts as the default and is not written, so its sign does not survive a round
    // trip.
    EXPECT_TRUE(wire::encode(negative_zero).empty());

    t::Scalars nan;
    nan.f_double = std::numeric_limits<double>::quiet_NaN();
    const Bytes bytes = wire::encode(nan);
    // One key byte and eight value bytes; 0x09 is field 1 with wire type 1, (1 << 3) | 1.
    ASSERT_EQ(bytes.size(), 9u);
    EXPECT_EQ(bytes[0], 0x09);
    EXPECT_TRUE(std::isnan(decoded<t::Scalars>(bytes).f_double));
}

// Input that is legal but not in the form our writer would choose. Each case checks the decoded
// value and then the bytes written back, which are the settled form: defaults and unknown fields
// gone, repeated numbers packed.
TEST(WireScalars, DecodeRules) {
    struct Case {
        const char* name;
        Bytes input;
        t::Scalars expected;
        Bytes reencoded;
    };
    t::Scalars last;
    last.f_int32 = 2;
    t::Scalars truthy;
    truthy.f_bool = true;
    // The input varint is 5 + (0x10 << 28) = 2^32 + 5, one bit too wide for the field; the upper
    // bits are dropped without an error.
    t::Scalars low_bits;
    low_bits.f_uint32 = 5;
    t::Scalars appended;
    appended.r_int32 = {1, 2, 3, 4};
    t::Scalars unknown_enum;
    unknown_enum.f_colour = static_cast<t::Colour>(7);
    // An enum of -1 is sign-extended to 64 bits and takes ten bytes on the wire, hence the packed
    // length 0x0A in the rewritten form.
    unknown_enum.r_colour = {static_cast<t::Colour>(-1)};
    t::Scalars kept;
    kept.f_int32 = 1;
    const Case cases[] = {
        {"last scalar wins", {0x18, 0x01, 0x18, 0x02}, last, {0x18, 0x02}},
        {"bool 2 is true, written as 1", {0x68, 0x02}, truthy, {0x68, 0x01}},
        {"uint32 keeps the low 32 bits", {0x28, 0x85, 0x80, 0x80, 0x80, 0x10}, low_bits, {0x28, 0x05}},
        // field 23 unpacked (1), packed (2, 3), unpacked (4)
        {"packed and unpacked append", {0xB8, 0x01, 0x01, 0xBA, 0x01, 0x02, 0x02, 0x03, 0xB8, 0x01, 0x04},
         appended, {0xBA, 0x01, 0x04, 0x01, 0x02, 0x03, 0x04}},
        {"unknown enum values survive", {0x80, 0x01, 0x07, 0xA0, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0x01},
         unknown_enum, {0x80, 0x01, 0x07, 0xA2, 0x02, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        // unknown varint 99, fixed32 100, length 101, group 102 holding a varint
        {"unknown fields skipped and not kept",
         {0x98, 0x06, 0x05, 0x18, 0x01, 0xA5, 0x06, 1, 2, 3, 4, 0xAA, 0x06, 0x01, 0x00, 0xB3, 0x06, 0x08, 0x01, 0xB4, 0x06},
         kept, {0x18, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const t::Scalars value = decoded<t::Scalars>(c.input);
        EXPECT_EQ(value, c.expected);
        EXPECT_EQ(wire::encode(value), c.reencoded);
    }
}

TEST(WireErrors, BadInputNamesWhereItFailed) {
    struct Case {
        const char* name;
        Bytes input;
        std::string error;
    };
    // The path names a field only once its key has been read and is known. 0x0E is field 1 with
    // wire type 6, refused at the key, so only the record is named; 0x18 0x80 is field 3 with an
    // unfinished value, so f_int32 is named. Trouble inside an unknown field, such as number 99
    // here, is also put down to the record.
    const Case cases[] = {
        {"wire type 6", {0x0E}, "wire type 6 at Scalars"},
        {"wire type 7", {0x0F}, "wire type 7 at Scalars"},
        {"field 0", {0x00, 0x01}, "field number 0 at Scalars"},
        {"key above 2^32-1", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, "key above 2^32-1 at Scalars"},
        {"truncated varint", {0x18, 0x80}, "truncated varint at Scalars.f_int32"},
        {"varint over 10 bytes", {0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         "varint over 10 bytes at Scalars.f_int32"},
        {"truncated length", {0x72, 0x03, 'a'}, "length runs past the end at Scalars.f_string"},
        {"truncated double", {0x09, 0x00}, "truncated fixed-width value at Scalars.f_double"},
        {"invalid UTF-8", {0x72, 0x02, 0xC3, 0x28}, "invalid UTF-8 at Scalars.f_string"},
        {"string as varint", {0x70, 0x01}, "wire type 0 where 2 belongs at Scalars.f_string"},
        {"varint as length", {0x1A, 0x00}, "wire type 2 where 0 belongs at Scalars.f_int32"},
        {"double as fixed32", {0x0D, 0, 0, 0, 0}, "wire type 5 where 1 belongs at Scalars.f_double"},
        {"truncated packed element", {0xBA, 0x01, 0x01, 0x80}, "truncated varint at Scalars.r_int32"},
        {"unknown field truncated", {0x98, 0x06}, "truncated varint at Scalars"},
        {"end of group without start", {0x9C, 0x06}, "end of group without its start at Scalars"},
        {"unterminated group", {0x9B, 0x06, 0x08, 0x01}, "unterminated group at Scalars"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_error<t::Scalars>(c.input), c.error);
    }
}

// A tree `depth` records deep below the outer one, by `child`.
t::Tree chain(int depth) {
    // Each emplace creates the next child and moves the pointer into it, so the label lands on the
    // innermost record. With depth 0 the root itself is the leaf.
    t::Tree root;
    t::Tree* at = &root;
    for (int i = 0; i < depth; ++i) at = &at->child.emplace();
    at->label = "leaf";
    return root;
}

TEST(WireNesting, HundredLevelsBelowTheOuterRecordAndNoMore) {
    // The outer record is not counted, so this chain holds max_depth + 1 records and is the
    // deepest that still decodes.
    const t::Tree deepest = chain(wire::max_depth);
    EXPECT_EQ(decoded<t::Tree>(wire::encode(deepest)), deepest);

    // Encoding has no complaint about the extra level; the limit is met on reading.
    const std::string error = decode_error<t::Tree>(wire::encode(chain(wire::max_depth + 1)));
    // rfind with start 0 is a prefix test. The rest of the path repeats the field once per level
    // and is only printed if the check fails.
    EXPECT_EQ(error.rfind("nesting deeper than 100 levels at Tree.child in Tree.child", 0), 0u) << error;

    // Through oneof arms the same limit holds.
    t::Tree arms;
    t::Tree* at = &arms;
    // Runs max_depth + 1 times, one level too many, switching between right (even i) and left (odd
    // i), so the depth must be counted across different arms.
    for (int i = 0; i <= wire::max_depth; ++i) at = &(i % 2 ? at->pick.set_left() : at->pick.set_right());
    EXPECT_NE(decode_error<t::Tree>(wire::encode(arms)).find("nesting deeper"), std::string::npos);
}

TEST(WireOneof, LaterArmReplacesAndSameArmMerges) {
    // left{label "a"} then right{label "b"}: right alone.
    const Bytes replaced = {0x22, 0x03, 0x1A, 0x01, 'a', 0x2A, 0x03, 0x1A, 0x01, 'b'};
    // 0x22 is field 4 (left) and 0x2A field 5 (right), each holding field 3, the label. Both arms
    // have the same type, so the arm must be told by its number and not by its type.
    const t::Tree r = decoded<t::Tree>(replaced);
    ASSERT_EQ(r.pick.which(), t::Tree::Pick::Case::right);
    EXPECT_EQ(r.pick.right()->label, "b");

    // left{label "a"} then left{child{}}: one left holding both.
    const Bytes merged = {0x22, 0x03, 0x1A, 0x01, 'a', 0x22, 0x02, 0x0A, 0x00};
    // The second left has only an empty child (0x0A 0x00) and no label; the label from the first
    // remains because the same arm is merged and not replaced.
    const t::Tree m = decoded<t::Tree>(merged);
    ASSERT_EQ(m.pick.which(), t::Tree::Pick::Case::left);
    EXPECT_EQ(m.pick.left()->label, "a");
    EXPECT_TRUE(m.pick.left()->child.has_value());

    // A set arm is written even when it holds its default.
    t::Tree empty_name;
    // 0x32 is field 6 with length 0. Leaving it out, as for a plain empty string, would lose which
    // arm was chosen.
    empty_name.pick.set_name("");
    EXPECT_EQ(wire::encode(empty_name), (Bytes{0x32, 0x00}));
    EXPECT_EQ(decoded<t::Tree>({0x32, 0x00}), empty_name);
}

// The oneof holds fields 2 and 6 with the plain field 5 between them. Our writer puts the whole
// oneof at the place of 2, so leaf (0x32) comes before middle (0x2A). That order differs from
// libprotobuf's, so this test compares parsed values instead of bytes.
TEST(WireOneof, SpanningOneofIsWrittenAtItsLowestNumber) {
    t::Spanning s;
    s.first = 1;
    s.middle = "m";
    s.change.set_leaf().weight = 7;
    const Bytes ours = {0x08, 0x01, 0x32, 0x02, 0x08, 0x07, 0x2A, 0x01, 'm'};
    EXPECT_EQ(wire::encode(s), ours);

    morva::test::Spanning oracle;
    ASSERT_TRUE(oracle.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
    EXPECT_EQ(oracle.leaf().weight(), 7u);
    // libprotobuf writes by number; both orders read the same.
    EXPECT_EQ(decoded<t::Spanning>(bytes_of(oracle.SerializeAsString())), s);

    t::Spanning off;
    // False is the default, yet field 2 is written because the arm is set.
    off.change.set_on(false);
    EXPECT_EQ(wire::encode(off), (Bytes{0x10, 0x00}));
}

// Children and record arms live behind boxes; a copy that shared them would let the edits below
// show through in the original.
TEST(WireValues, BoxedRecordsCopyDeeply) {
    t::Tree original = chain(3);
    original.pick.set_left().label = "l";
    t::Tree copy = original;
    EXPECT_EQ(copy, original);
    // In a chain of three this is the middle record, which has no label of its own, so the
    // original must still read as empty.
    copy.child->child->label = "changed";
    copy.pick.left()->label = "other";
    EXPECT_EQ(original.child->child->label, "");
    EXPECT_EQ(original.pick.left()->label, "l");
    EXPECT_NE(copy, original);
}

TEST(WireDebug, FormsAndSecrets) {
    t::Tree tree;
    tree.label = "a\"b\n";
    tree.children.resize(1);
    tree.pick.set_scalars().f_colour = t::Colour::COLOUR_DARK_BLUE;
    const std::string text = wire::debug_string(tree);
    // Another prefix test: fields appear in order of number, an unset child or oneof prints None,
    // a set arm prints inside Some with its name, and quotes and line breaks are escaped.
    EXPECT_EQ(text.rfind("Tree { child: None, children: [Tree { child: None, children: [], label: \"\", pick: None }], "
                         "label: \"a\\\"b\\n\", pick: Some(Scalars(Scalars { f_double: 0.0, f_float: 0.0, ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("f_colour: DarkBlue"), std::string::npos);
    EXPECT_NE(text.find("f_bytes: []"), std::string::npos);

    t::Scalars unknown;
    unknown.f_colour = static_cast<t::Colour>(7);
    unknown.r_colour = {t::Colour::COLOUR_RED};
    unknown.f_bool = true;
    const std::string numbers = wire::debug_string(unknown);
    // A colour without a name prints as its bare number, so unknown values stay visible in logs.
    EXPECT_NE(numbers.find("f_colour: 7,"), std::string::npos) << numbers;
    EXPECT_NE(numbers.find("r_colour: [Red]"), std::string::npos) << numbers;
    EXPECT_NE(numbers.find("f_bool: true"), std::string::npos) << numbers;

    t::Secretive secret;
    secret.token = "abc";
    secret.key = {1, 2};
    secret.visible = "v";
    secret.codes = {"12345"};
    // Secret fields show their length and nothing of their content, inside a list too; "visible"
    // is printed in full beside them.
    EXPECT_EQ(wire::debug_string(secret),
              "Secretive { token: <redacted 3 bytes>, key: <redacted 2 bytes>, visible: \"v\", "
              "codes: [<redacted 5 bytes>] }");
}

}  // namespace
