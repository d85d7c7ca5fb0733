/*
 * Checks JSON handling at three levels: parsing text into a value plus a list of repeated keys,
 * picking named fields out of a value, and reading or writing whole structs. The strict namespace
 * holds two sample structs with a hand-written reader and writer that the later tests share.
 * Reading goes from text to Document, to a record addressed by field index, to typed readers that
 * fill the struct; writing chains calls on one Writer. Most errors are compared as whole strings,
 * so their wording and columns are part of what is fixed here.
 */
#include "base/record.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace record = base::record;

// Lines and columns count from 1 and point at the first character after the value that is not
// white space. In "12 13" the value ends at column 2, column 3 is a space, and the error names
// column 4. The "a}" case shows that a brace inside a string closes nothing.
TEST(RecordParse, TrailingTextIsNamedWhereItStarts) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"{} x", "trailing characters at line 1 column 4"},
        {"[1, [2]]\n\n  ]", "trailing characters at line 3 column 3"},
        {"\"a}\" 1", "trailing characters at line 1 column 6"},
        {"12 13", "trailing characters at line 1 column 4"},
        {"true,", "trailing characters at line 1 column 5"},
    };
    for (const auto& c : cases) {
        const auto parsed = record::parse(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
    // White space may surround the value; space, carriage return, newline and tab are not trailing
    // text.
    EXPECT_TRUE(record::parse(" {\"a\": 1} \r\n\t"));
}

// A repeated key does not fail the parse: the last value wins, and the key is listed under the
// path of its object. The empty path is the root, and "[]" in a path stands for an array element,
// so {"l", "[]"} reaches the object inside the list.
TEST(RecordParse, RepeatedKeysAreListedWithTheirObject) {
    const auto parsed = record::parse(R"({"a": 1, "a": 2, "l": [{"k": 1, "k": 2}], "o": {"x": 1}})");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->value["a"], 2);
    EXPECT_EQ(record::repeated_at(parsed->repeats, {}), std::vector<std::string>{"a"});
    EXPECT_EQ(record::repeated_at(parsed->repeats, {"l", "[]"}), std::vector<std::string>{"k"});
    EXPECT_TRUE(record::repeated_at(parsed->repeats, {"o"}).empty());
}

// The answer has one pointer per entry in names, in the order of names and not of the object. A
// missing optional field is a null pointer, which must be checked before use, and the unknown key
// z is passed over. The 1 is the number of leading names that are required, here just a.
TEST(RecordFields, ObjectsAndArraysGiveFieldsInOrder) {
    constexpr std::array<std::string_view, 3> names = {"a", "b", "c"};
    const nlohmann::json object = {{"c", 3}, {"a", 1}, {"z", 0}};
    const auto from_object = record::fields(object, names, 1, "struct T");
    ASSERT_TRUE(from_object);
    EXPECT_EQ(*(*from_object)[0], 1);
    EXPECT_EQ((*from_object)[1], nullptr);
    EXPECT_EQ(*(*from_object)[2], 3);
    // The list {"a"} stands for keys the parser saw twice, which the value itself can no longer
    // show. Braces around a name and a number build an object, while {1, 2, 3, 4} builds an array
    // of four, one more than there are names.
    const struct {
        nlohmann::json value;
        std::vector<std::string> repeated;
        const char* error;
    } refused[] = {
        {nlohmann::json{{"b", 1}}, {}, "missing field `a`"},
        {nlohmann::json{{"a", 1}}, {"a"}, "duplicate field `a`"},
        {nlohmann::json::array(), {}, "invalid length 0, expected struct T with 3 elements"},
        {nlohmann::json{1, 2, 3, 4}, {}, "invalid length 4, expected fewer elements in array"},
        {nlohmann::json(1.5), {}, "invalid type: floating point `1.5`, expected struct T"},
    };
    for (const auto& c : refused) {
        const auto fields = record::fields(c.value, names, 1, "struct T", c.repeated);
        ASSERT_FALSE(fields) << c.value.dump();
        EXPECT_EQ(fields.error(), c.error);
    }
    // A repeated key refuses the record just when it is one of the names; z is not, so its
    // repetition does not matter.
    EXPECT_TRUE(record::fields(nlohmann::json{{"a", 1}}, names, 1, "struct T", std::vector<std::string>{"z"}));
}

}  // namespace

namespace strict {

struct Item {
    std::string name;
    std::optional<double> weight;
    bool operator==(const Item&) const = default;
};

// Mixes required and optional fields, signed and unsigned integers, a nested record and a list, so
// that one round trip passes through each kind of reader used in read_sample. The defaulted
// comparison lets a test check the whole struct at once.
struct Sample {
    std::string id;
    std::optional<std::string> note;
    std::int64_t at = 0;
    std::uint64_t version = 0;
    std::optional<std::int64_t> until;
    std::optional<Item> main;
    std::vector<Item> items;
    bool operator==(const Sample&) const = default;
};

// The position in these tables is the index given to the field readers, and also the element
// position when a record is written as an array. Reordering a table means changing the indexes in
// the readers and the key order in write_sample with it.
constexpr std::array<std::string_view, 2> item_names = {"name", "weight"};
constexpr std::array<std::string_view, 7> sample_names = {"id", "note", "at", "version", "until", "main", "items"};

// Has the shape that nested() and list() take as a callback, so the same function reads the main
// item and the list elements. Errors are passed up unchanged, which is why a fault inside an item
// names struct Item and not struct Sample.
std::expected<Item, std::string> read_item(const record::Document& document, const nlohmann::json& value) {
    auto fields = document.record(value, item_names, "struct Item");
    if (!fields) return std::unexpected(fields.error());
    Item item;
    if (auto read = fields->text(0, item.name); !read) return std::unexpected(read.error());
    if (auto read = fields->f64(1, item.weight); !read) return std::unexpected(read.error());
    return item;
}

std::expected<Sample, std::string> read_sample(std::string_view text) {
    auto document = record::Document::read(text);
    if (!document) return std::unexpected(document.error());
    auto fields = document->record(document->root(), sample_names, "struct Sample");
    if (!fields) return std::unexpected(fields.error());
    Sample sample;
    // The braced list runs all seven readers, left to right, before the loop looks at a result.
    // The error returned is therefore the first in field order, and a reader must cope with an
    // earlier one having failed.
    for (auto read : {fields->text(0, sample.id), fields->text(1, sample.note), fields->i64(2, sample.at),
                      fields->u64(3, sample.version), fields->i64(4, sample.until),
                      fields->nested(5, sample.main, read_item), fields->list(6, sample.items, read_item)})
        if (!read) return std::unexpected(read.error());
    return sample;
}

// Writes the keys by hand in the order of sample_names. Empty optionals are written as null and
// not left out, so the output has a fixed set of keys.
std::string write_sample(const Sample& sample) {
    record::Writer out;
    const auto item = [](record::Writer& w, const Item& i) {
        w.begin_object().key("name").text(i.name).key("weight");
        i.weight ? w.f64(*i.weight) : w.null();
        w.end_object();
    };
    out.begin_object().key("id").text(sample.id).key("note");
    out.optional(sample.note, [](record::Writer& w, const std::string& t) { w.text(t); });
    out.key("at").i64(sample.at).key("version").u64(sample.version).key("until");
    out.optional(sample.until, [](record::Writer& w, std::int64_t v) { w.i64(v); });
    out.key("main").optional(sample.main, item).key("items").begin_array();
    for (const auto& i : sample.items) item(out, i);
    out.end_array().end_object();
    return out.take();
}

// One value is written once and then read from three spellings, which must give equal structs.
// Version is the largest unsigned 64-bit number, which a signed integer or a double could not
// carry exactly. The weight 2.0 is written as 2, so an f64 field has to accept an integer token.
TEST(RecordDocument, ReadsObjectsAndArraysOfExactLengthAndWritesTableOrder) {
    const Sample expected{"a\"b\\c\n\x01",
                          std::nullopt,
                          -5,
                          18446744073709551615u,
                          7,
                          Item{"m", 2.0},
                          {Item{"x", 0.1}, Item{"y", std::nullopt}}};
    const char* written =
        R"({"id":"a\"b\\c\n\u0001","note":null,"at":-5,"version":18446744073709551615,"until":7,)"
        R"("main":{"name":"m","weight":2},"items":[{"name":"x","weight":0.1},{"name":"y","weight":null}]})";
    EXPECT_EQ(write_sample(expected), written);
    // In the second text the skipped key zz holds an object that repeats id, which must not count
    // as a repetition in the sample. Its items also mix the array form with the object form, and y
    // leaves out its weight.
    const char* readable[] = {
        written,
        // reversed keys, an unknown key of any shape skipped, optional keys left out
        R"({"items":[["x",0.1],{"name":"y"}],"main":["m",2],"until":7,"version":18446744073709551615,)"
        R"("at":-5,"zz":{"id":1,"id":2},"id":"a\"b\\c\n\u0001"})",
        // the whole record as an array, white space around it
        " [\"a\\\"b\\\\c\\n\\u0001\", null, -5, 18446744073709551615, 7, [\"m\", 2.0],\n"
        " [[\"x\", 0.1], [\"y\", null]]]\n",
    };
    for (const char* text : readable) {
        const auto sample = read_sample(text);
        ASSERT_TRUE(sample) << sample.error();
        EXPECT_EQ(*sample, expected) << text;
    }
}

// The column is where reading stopped, not where the value began. In the 1.5 case the value fills
// columns 16 to 18 and the error says 18; a missing field is reported at the closing brace, a
// repeated one at the end of its second key. 1e3 is refused for an integer although it is whole,
// and 9223372036854775808 is one past the i64 maximum, so it is an invalid value and not an
// invalid type.
TEST(RecordDocument, RefusalsNameTheFaultAndWhereReadingStopped) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"at":1,"version":1,"items":[]})", "struct Sample: missing field `id` at line 1 column 31"},
        {"{\"id\":\"a\",\"at\":1,\n\"version\":1}", "struct Sample: missing field `items` at line 2 column 12"},
        {R"({"id":"a","at":1,"id":"b","version":1,"items":[]})",
         "struct Sample: duplicate field `id` at line 1 column 21"},
        {R"({"id":"a","at":1,"version":1,"items":[{"name":"x","name":"y"}]})",
         "struct Item: duplicate field `name` at line 1 column 56"},
        {R"({"id":"a","at":1.5,"version":1,"items":[]})",
         "struct Sample `at`: invalid type: floating point `1.5`, expected i64 at line 1 column 18"},
        {R"({"id":"a","at":1e3,"version":1,"items":[]})",
         "struct Sample `at`: invalid type: floating point `1000.0`, expected i64 at line 1 column 18"},
        {R"({"id":"a","at":"1","version":1,"items":[]})",
         "struct Sample `at`: invalid type: string \"1\", expected i64 at line 1 column 18"},
        {R"({"id":"a","at":9223372036854775808,"version":1,"items":[]})",
         "struct Sample `at`: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 34"},
        {R"({"id":"a","at":-9223372036854775809,"version":1,"items":[]})",
         "struct Sample `at`: invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 35"},
        {R"({"id":"a","at":1,"version":-1,"items":[]})",
         "struct Sample `version`: invalid value: integer `-1`, expected u64 at line 1 column 29"},
        {R"({"id":"a","at":1,"version":18446744073709551616,"items":[]})",
         "struct Sample `version`: invalid value: integer `18446744073709551616`, expected u64 at line 1 column 47"},
        {R"({"id":"a","at":1,"version":1,"until":true,"items":[]})",
         "struct Sample `until`: invalid type: boolean `true`, expected i64 at line 1 column 41"},
        {R"({"id":"a","at":1,"version":1,"items":{}})",
         "struct Sample `items`: invalid type: map, expected a sequence at line 1 column 39"},
        {R"({"id":"a","at":1,"version":1,"items":[["x"]]})",
         "invalid length 1, expected struct Item with 2 elements at line 1 column 43"},
        {R"({"id":"a","at":1,"version":1,"items":[["x",1,2]]})",
         "struct Item: trailing characters at line 1 column 46"},
        {R"({"id":"a","at":1,"version":1,"items":[3]})",
         "invalid type: integer `3`, expected struct Item at line 1 column 39"},
        {R"({"id":"a","at":1,"version":1,"main":{"name":"m","weight":"2"},"items":[]})",
         "struct Item `weight`: invalid type: string \"2\", expected f64 at line 1 column 60"},
        {R"(["a",null,1,1,null,null])", "invalid length 6, expected struct Sample with 7 elements at line 1 column 24"},
        {R"({"id":"a","at":1,"version":1,"items":[]} [])", "trailing characters at line 1 column 42"},
        {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
    };
    for (const auto& c : cases) {
        const auto sample = read_sample(c.text);
        ASSERT_FALSE(sample) << c.text;
        EXPECT_EQ(sample.error(), c.error) << c.text;
    }
    // The bad byte is the eighth, after the seven characters that open the id string. Just the
    // position is compared, since the rest of the message is not fixed here.
    const auto bad_utf8 = read_sample("{\"id\":\"\xff\",\"at\":1,\"version\":1,\"items\":[]}");
    ASSERT_FALSE(bad_utf8);
    EXPECT_NE(bad_utf8.error().find("line 1, column 8"), std::string::npos) << bad_utf8.error();
    // The 65th bracket opens one level too many, so reading stops there, before a closing bracket
    // is reached.
    const auto deep = read_sample(std::string(65, '[') + std::string(65, ']'));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "nested deeper than 64 levels at line 1 column 65");
    // An empty text ends too early; nothing trails it.
    const auto empty = read_sample(" ");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().starts_with("parse error at line 1, column 2")) << empty.error();
}

TEST(RecordWriter, DoublesAreShortestAndNonFiniteOnesNull) {
    const struct {
        double value;
        const char* written;
    } cases[] = {
        {0.1, "0.1"},
        {-2.5e-300, "-2.5e-300"},
        {1e21, "1e+21"},
        {3.0, "3"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        record::Writer out;
        out.begin_array().f64(c.value).end_array();
        EXPECT_EQ(out.written(), fmt::format("[{}]", c.written));
        // NaN and infinity became null, which reads back as an empty weight, so there is no number
        // to compare.
        if (!std::isfinite(c.value)) continue;
        // The array form of an Item puts the written number at index 1, the weight. Reading back
        // the same double shows that the short form lost nothing.
        const std::string text = fmt::format(R"(["n",{}])", c.written);
        const auto document = record::Document::read(text);
        ASSERT_TRUE(document);
        const auto item = read_item(*document, document->root());
        ASSERT_TRUE(item) << item.error();
        EXPECT_EQ(item->weight, c.value);
    }
    record::Writer out;
    // Control characters below a space are escaped, as 0x1f is, while 0x7f and the Chinese
    // characters pass through as they are. The smallest i64 has no positive counterpart, so it
    // shows that the sign is not handled by plain negation.
    out.begin_array().text("中文 \x7f \x1f").i64(std::numeric_limits<std::int64_t>::min()).end_array();
    EXPECT_EQ(out.written(), "[\"中文 \x7f \\u001f\",-9223372036854775808]");
}

}  // namespace strict
