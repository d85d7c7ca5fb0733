/*
 * Pins the bytes the CBOR writer produces and checks what the reader accepts, converts and
 * refuses. The reader returns one item together with the number of bytes it used, and the as_
 * helpers then turn that item into a C++ value or nullopt. The writer picks the shortest head for
 * a number, while the reader also takes indefinite lengths, tags and floats. Depth and item limits
 * bound how much nesting and how many items an input may cause.
 */
#include "drusk/cbor.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/encoding.hpp"
#include "velk_testing/support.hpp"

namespace drusk::cbor {
namespace {

Bytes hex(std::string_view text) { return velk_testing::ok(base::from_hex(text)); }

// Also checks that the item used up the whole input, so a reader that stops early fails here. The
// input buffer ends with this function, so callers rely on the returned item not pointing into it.
Item read_whole(std::string_view hex_text) {
    const Bytes input = hex(hex_text);
    auto decoded = velk_testing::ok(read(input));
    EXPECT_EQ(decoded.consumed, input.size()) << hex_text;
    return std::move(decoded.item);
}

TEST(CborWriter, WritesEveryHeadInItsShortestForm) {
    struct Case {
        std::int64_t value;
        std::string_view expected;
    };
    // The values sit on both sides of each change in head size: 23 fits in the first byte, 24
    // needs one more, 256 two, 65'536 four and 4'294'967'296 eight. A negative n is stored as -1 -
    // n, so -25 becomes 24 and is written as 38 18, and the smallest int64 becomes 2^63 - 1
    // without overflow.
    const Case cases[] = {
        {0, "00"},
        {23, "17"},
        {24, "1818"},
        {255, "18ff"},
        {256, "190100"},
        {65'535, "19ffff"},
        {65'536, "1a00010000"},
        {4'294'967'295, "1affffffff"},
        {4'294'967'296, "1b0000000100000000"},
        {-1, "20"},
        {-24, "37"},
        {-25, "3818"},
        {-257, "390100"},
        {std::numeric_limits<std::int64_t>::min(), "3b7fffffffffffffff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base::to_hex(Writer().int64(c.value).bytes()), c.expected) << c.value;
    }
    EXPECT_EQ(base::to_hex(Writer().uint(std::numeric_limits<std::uint64_t>::max()).bytes()), "1bffffffffffffffff");
}

TEST(CborWriter, WritesByteSequencesAsArraysOfIntegers) {
    const Bytes three = {0x00, 0x18, 0xFF};
    // In an array each byte is an integer with its own head, so values from 24 up take two bytes:
    // 0x18 becomes 18 18. The byte string further down keeps the same three bytes raw after a
    // single head.
    EXPECT_EQ(base::to_hex(Writer().byte_array(three).bytes()), "8300181818ff");
    const Bytes nonce(24, 0x01);
    const Bytes wire = Writer().byte_array(nonce).bytes();
    // A count of 24 no longer fits in the first byte, so the head is 98 18. The 24 elements of
    // value 1 take one byte each, which makes 26.
    EXPECT_EQ(wire.size(), 26U);
    EXPECT_EQ(base::to_hex(std::span(wire).first(2)), "9818");
    EXPECT_EQ(base::to_hex(Writer().byte_string(three).bytes()), "430018ff");
}

TEST(CborWriter, WritesAnEmptyBatchExactly) {
    Writer writer;
    // The header counts pairs, and the calls after it must supply exactly that many keys and
    // values. Text heads carry the length: "format_version" has 14 characters, hence 6e.
    writer.map_header(3).text("format_version").uint(1).text("cursor").int64(1000).text("records").array_header(0);
    EXPECT_EQ(base::to_hex(writer.bytes()),
              "a36e666f726d61745f76657273696f6e01"  // "format_version": 1
              "66637572736f72" "1903e8"              // "cursor": 1000
              "677265636f726473" "80");              // "records": []
}

TEST(CborReader, ReadsBackWhatTheWriterWrites) {
    Writer writer;
    writer.map_header(3).text("n").int64(-300).text("b").byte_array(Bytes{1, 200}).text("z").null();
    const Item item = velk_testing::ok(read(writer.bytes())).item;
    const auto& map = std::get<Map>(item.value);
    ASSERT_EQ(map.entries.size(), 3U);
    // Entries are looked up by position, so the reader has to keep them in the order they were
    // written.
    EXPECT_EQ(key_name(map.entries[0].key), "n");
    EXPECT_EQ(as_int64(map.entries[0].value), -300);
    EXPECT_EQ(as_byte_sequence(map.entries[1].value), (Bytes{1, 200}));
    EXPECT_TRUE(is_simple(map.entries[2].value, simple_null));
}

TEST(CborReader, AcceptsTheGeneralForms) {
    // Indefinite text in chunks, indefinite array, tags in front, floats.
    EXPECT_EQ(*as_text(read_whole("7f657374726561646d696e67ff")), "streaming");
    const Item indefinite = read_whole("9f0102ff");
    EXPECT_TRUE(indefinite.indefinite);
    EXPECT_EQ(std::get<Array>(indefinite.value).items.size(), 2U);
    // Integer conversion looks through tags: here one tag stands in front of the number, on the
    // next line two are nested.
    EXPECT_EQ(as_int64(read_whole("c11a514b67b0")), 1'363'896'240);
    EXPECT_EQ(as_int64(read_whole("d9d9f7c11a514b67b0")), 1'363'896'240);
    EXPECT_TRUE(std::holds_alternative<Float>(read_whole("fb3ff199999999999a").value));
    EXPECT_TRUE(is_simple(read_whole("f7"), simple_undefined));
    // A byte string in chunks, 01 02 and then 03, is accepted as a byte sequence just like an
    // array of small integers.
    EXPECT_EQ(as_byte_sequence(read_whole("5f4201024103ff")), (Bytes{1, 2, 3}));

    // Bytes after the item are the caller's.
    const Bytes with_tail = hex("0102");
    EXPECT_EQ(velk_testing::ok(read(with_tail)).consumed, 1U);
}

TEST(CborReader, ReadsIntegersOnlyWhenTheyFit) {
    struct Case {
        std::string_view input;
        std::optional<std::int64_t> as_signed;
        std::optional<std::uint32_t> as_unsigned32;
    };
    // A value that does not fit gives nullopt and is not cut short. A tag 3 number means -1 - n,
    // so the content 00 gives -1. The head 1b80... is 2^63, one more than int64 holds, and
    // 4'294'967'296 fits in int64 but is one too many for uint32.
    const Case cases[] = {
        {"c2420100", 256, 256U},                                 // big number, tag 2
        {"c34100", -1, std::nullopt},                            // big number, tag 3
        {"c249010000000000000000", std::nullopt, std::nullopt},  // 2^64: too wide
        {"1bffffffffffffffff", std::nullopt, std::nullopt},
        {"3b7fffffffffffffff", std::numeric_limits<std::int64_t>::min(), std::nullopt},
        {"1b8000000000000000", std::nullopt, std::nullopt},
        {"1b0000000100000000", 4'294'967'296, std::nullopt},
        {"420100", std::nullopt, std::nullopt},  // untagged bytes are no integer
        {"6131", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const Item item = read_whole(c.input);
        EXPECT_EQ(as_int64(item), c.as_signed) << c.input;
        EXPECT_EQ(as_uint32(item), c.as_unsigned32) << c.input;
    }
    // One element out of range rejects the whole sequence, although the second one, 1, would fit.
    EXPECT_EQ(as_byte_sequence(read_whole("8219010001")), std::nullopt);  // 256 is no byte
}

TEST(CborReader, RefusesHostileInput) {
    struct Case {
        const char* why;
        std::string_view input;
    };
    // Declared lengths may far exceed the input: 5affffffff announces 4'294'967'295 bytes and one
    // follows. The key "a" counts as a duplicate even when it appears once as text and once as
    // bytes.
    const Case cases[] = {
        {"empty input", ""},
        {"truncated head", "1901"},
        {"string past the input", "5affffffff00"},
        {"text past the input", "6461"},
        {"array count past the input", "9bffffffffffffffff"},
        {"map count past the input", "a20101"},
        {"duplicate key", "a2616101616102"},
        {"duplicate key as text and bytes", "a2616101416102"},
        {"duplicate integer key", "a201010102"},
        {"invalid UTF-8", "62c328"},
        {"reserved additional information", "1c"},
        {"break outside a container", "ff"},
        {"indefinite integer", "1f"},
        {"text chunk in a byte string", "5f6161ff"},
        {"nested indefinite chunk", "7f7f6161ffff"},
        {"missing break", "9f01"},
        {"two-byte simple below 32", "f810"},
        {"tag with nothing after it", "c2"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(read(hex(c.input)).has_value()) << c.why;
    }
}

TEST(CborReader, EnforcesDepthAndItemLimits) {
    const Limits limits{.max_depth = 4, .max_items = 5};
    // Four arrays around an integer pass with max_depth 4, so the integer itself adds no level; a
    // fifth array or tag is one too many.
    EXPECT_TRUE(read(hex("8181818101"), limits).has_value());
    EXPECT_FALSE(read(hex("818181818101"), limits).has_value());
    EXPECT_FALSE(read(hex("c1c1c1c1c101"), limits).has_value());  // tags nest too
    // The array counts as an item too: with four numbers it makes five, the limit, and a fifth
    // number makes six.
    EXPECT_TRUE(read(hex("8401020304"), limits).has_value());
    EXPECT_FALSE(read(hex("850102030405"), limits).has_value());

    // The default limit stops a deep nest long before the stack would.
    const Bytes deep(100'000, 0x81);
    // Each byte 0x81 opens an array of one element, so the input nests 100'000 levels deep.
    EXPECT_FALSE(read(deep).has_value());
}

}  // namespace
}  // namespace drusk::cbor
