#include "base/record.hpp"

#include <gtest/gtest.h>

namespace {

namespace record = base::record;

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
    EXPECT_TRUE(record::parse(" {\"a\": 1} \r\n\t"));
}

TEST(RecordParse, RepeatedKeysAreListedWithTheirObject) {
    const auto parsed = record::parse(R"({"a": 1, "a": 2, "l": [{"k": 1, "k": 2}], "o": {"x": 1}})");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->value["a"], 2);
    EXPECT_EQ(record::repeated_at(parsed->repeats, {}), std::vector<std::string>{"a"});
    EXPECT_EQ(record::repeated_at(parsed->repeats, {"l", "[]"}), std::vector<std::string>{"k"});
    EXPECT_TRUE(record::repeated_at(parsed->repeats, {"o"}).empty());
}

TEST(RecordFields, ObjectsAndArraysGiveFieldsInOrder) {
    constexpr std::array<std::string_view, 3> names = {"a", "b", "c"};
    const nlohmann::json object = {{"c", 3}, {"a", 1}, {"z", 0}};
    const auto from_object = record::fields(object, names, 1, "struct T");
    ASSERT_TRUE(from_object);
    EXPECT_EQ(*(*from_object)[0], 1);
    EXPECT_EQ((*from_object)[1], nullptr);
    EXPECT_EQ(*(*from_object)[2], 3);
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
    EXPECT_TRUE(record::fields(nlohmann::json{{"a", 1}}, names, 1, "struct T", std::vector<std::string>{"z"}));
}

}  // namespace
