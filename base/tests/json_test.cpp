/*
 * Feeds small JSON texts to the parse functions and field getters of base and checks both the
 * values they return and the errors they report. The lenient, strict and ordered parsers mostly
 * run over the same tables of cases, so a rule such as the depth cap is held to all three. Two
 * helpers build texts of an exact depth, and a third turns a refused call into its plain error.
 * The tests share no state and can run in any order. Within a test, ASSERT comes before a result
 * is dereferenced or its error read, because it leaves the test at once, while EXPECT carries on.
 */
#include "base/json.hpp"

#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace {

using base::ErrorKind;

// The error of a call expected to fail; a success shows up as an internal error.
template <class T>
base::Error error_of(const base::Result<T>& result) {
    return result ? base::Error{} : result.error();
}

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The innermost value is a number because a key needs one, and it adds no level: depth 2 gives
// {"a":{"a":1}}.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
    text += "1";
    text += std::string(depth, '}');
    return text;
}

TEST(Json, ParsesDocumentsAndKeepsOrderWhenAsked) {
    const auto parsed = base::parse_json(R"({"b": [1, 2.5, "x", null], "a": {"c": true}})");
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ((*parsed)["b"][2], "x");
    EXPECT_EQ((*parsed)["a"]["c"], true);

    // The keys are deliberately out of alphabetical order: a plain nlohmann::json sorts them and
    // would print "a" first.
    const auto ordered = base::parse_ordered_json(R"({"b":1,"a":2,"c":3})");
    ASSERT_TRUE(ordered);
    EXPECT_EQ(ordered->dump(), R"({"b":1,"a":2,"c":3})");
}

TEST(Json, RefusesMalformedText) {
    const std::string_view cases[] = {
        "",
        "{",
        "[1,]",
        R"({'a': 1})",
        R"({"a": 1} x)",
        "[1] [2]",
        "01",
        "NaN",
        "1e999",
        "/* note */ 1",
        "\"\xff\"",
        "\"\x01\"",
        R"("\ud800")",
    };
    for (const auto text : cases) {
        for (const auto& result : {base::parse_json(text), base::parse_json_strict(text)}) {
            ASSERT_FALSE(result) << text;
            EXPECT_EQ(result.error().kind, ErrorKind::invalid_input) << text;
            EXPECT_TRUE(result.error().message.starts_with("invalid JSON: ")) << result.error().message;
        }
        EXPECT_FALSE(base::parse_ordered_json(text)) << text;
    }
}

// The position is reported, the text around it is not: it may be a secret.
TEST(Json, ErrorsGiveThePositionWithoutEchoingInput) {
    // The string is left open on the second line, so the secret is part of the token that fails.
    // The library's own exception text quotes the last token read, so passing it on unchanged
    // would fail the "hunter2" check. Code 101 is the library's id for a syntax error.
    const auto result = base::parse_json("{\n  \"token\": \"hunter2");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("line 2"), std::string::npos) << result.error().message;
    EXPECT_EQ(result.error().message.find("hunter2"), std::string::npos) << result.error().message;
    EXPECT_EQ(result.error().code, 101);
}

TEST(Json, CapsNestingDepth) {
    struct Case { std::string text; bool accepted; };
    // The cap is inclusive: exactly max_json_depth levels pass and one more fails. In the last
    // case the prefix opens four levels, array, object, array, object, so the total is the cap
    // plus 4 although the inner part alone would pass.
    const Case cases[] = {
        {nested_arrays(base::max_json_depth), true},
        {nested_objects(base::max_json_depth), true},
        {nested_arrays(base::max_json_depth + 1), false},
        {nested_objects(base::max_json_depth + 1), false},
        {std::string(1'000'000, '['), false},
        {R"([{"a":[{"b":)" + nested_arrays(base::max_json_depth) + "}]}]", false},
    };
    for (const auto& c : cases) {
        const auto plain = base::parse_json(c.text);
        // Only the start of the text is printed, since one case is a million characters long.
        EXPECT_EQ(plain.has_value(), c.accepted) << c.text.substr(0, 40);
        EXPECT_EQ(base::parse_ordered_json(c.text).has_value(), c.accepted);
        EXPECT_EQ(base::parse_json_strict(c.text).has_value(), c.accepted);
        if (!plain) {
            EXPECT_EQ(plain.error().kind, ErrorKind::invalid_input);
        }
    }
}

// The cap is counted on the text, before a tree exists: brackets in strings
// (escaped quotes included) do not count, a hostile 100,000 levels is refused.
TEST(Json, DepthScanCountsOnlyStructure) {
    const std::size_t cap = base::max_json_depth;
    const std::string deep_string = "\"" + std::string(100'000, '[') + "\"";
    struct Case {
        std::string text;
        bool accepted;
    };
    // The mixed cases sit right at the limit, so one miscounted bracket flips the result. The
    // object around cap - 1 arrays makes exactly cap levels, and counting the two brackets in its
    // key would give cap + 2. In the next case, ending the string at the escaped quote would count
    // four more.
    const Case cases[] = {
        {nested_arrays(cap), true},
        {nested_objects(cap), true},
        {nested_arrays(cap + 1), false},
        {nested_objects(cap + 1), false},
        {nested_arrays(100'000), false},
        {nested_objects(100'000), false},
        {deep_string, true},
        {"[" + deep_string + "]", true},
        {R"({"k[{":)" + nested_arrays(cap - 1) + "}", true},
        {R"(["\"[[[[", )" + nested_arrays(cap - 1) + "]", true},
        {R"(["\\", )" + nested_arrays(cap) + "]", false},  // the quote after an escaped backslash ends the string
        {"[]" + nested_arrays(cap), false},                // the scan passes; the parser refuses the trailing text
        {std::string(cap + 1, ']'), false},
    };
    for (const auto& c : cases) {
        const auto parsed = base::parse_json(c.text);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.text.substr(0, 60);
        EXPECT_EQ(base::parse_ordered_json(c.text).has_value(), c.accepted) << c.text.substr(0, 60);
        EXPECT_EQ(base::parse_json_strict(c.text).has_value(), c.accepted) << c.text.substr(0, 60);
        if (!parsed) {
            EXPECT_EQ(parsed.error().kind, ErrorKind::invalid_input);
        }
    }
    // This text is well-formed, so depth is the sole ground for refusal, and the message must say
    // so.
    const auto refused = base::parse_json(nested_arrays(100'000));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("nested deeper than"), std::string::npos) << refused.error().message;
    EXPECT_TRUE(base::json_depth_within(nested_arrays(3), 3));
    EXPECT_FALSE(base::json_depth_within(nested_arrays(4), 3));
}

TEST(Json, StrictParserRefusesRepeatedKeysAtAnyDepth) {
    struct Case { std::string_view text; std::string_view repeated; };
    // The second case repeats "id" with equal values: a repeat is refused even when nothing would
    // be lost. The empty key counts as a key like any other.
    const Case cases[] = {
        {R"({"a": 1, "a": 2})", "a"},
        {R"({"x": {"id": 1, "y": 2, "id": 1}})", "id"},
        {R"([{"a": 1}, {"b": [{"c": 1, "c": 1}]}])", "c"},
        {R"({"a": 1, "\u0061": 2})", "a"},  // the same key once unescaped
        {R"({"": 1, "": 2})", ""},
    };
    for (const auto& c : cases) {
        const auto strict = base::parse_json_strict(c.text);
        ASSERT_FALSE(strict) << c.text;
        EXPECT_EQ(strict.error().kind, ErrorKind::invalid_input);
        EXPECT_NE(strict.error().message.find(fmt::format("\"{}\"", c.repeated)), std::string::npos)
            << strict.error().message;
        EXPECT_TRUE(base::parse_json(c.text)) << "the lenient parser keeps the last value: " << c.text;
    }
}

TEST(Json, StrictParserAllowsTheSameKeyInDifferentObjects) {
    for (const std::string_view text : {R"([{"a": 1}, {"a": 2}])", R"({"a": {"a": {"a": 1}}, "b": {"a": 2}})"}) {
        const auto strict = base::parse_json_strict(text);
        ASSERT_TRUE(strict) << text << ": " << strict.error().message;
        // Accepted text must give the same tree as the library's own parser, so the duplicate
        // check may not alter the result.
        EXPECT_EQ(*strict, nlohmann::json::parse(text));
    }
}

TEST(Json, StrictParserLetsChosenMapsKeepTheirLastValue) {
    // Records refuse a repeated field; the maps "gates" and "nested" (inside
    // a list's records) are data keyed by name, where the last value stands.
    const auto maps = [](base::JsonPath path) {
        const std::vector<std::string> at(path.begin(), path.end());
        return at == std::vector<std::string>{"gates"} || at == std::vector<std::string>{"list", "[]", "nested"};
    };
    struct Case { std::string_view text; std::string_view refusal; };
    // An empty refusal means the text is accepted. In the third case "k" lies one step below the
    // exempt path list, [], nested, so its repeated "x" is refused. The top object has an empty
    // path and is described in words.
    const Case cases[] = {
        {R"({"gates": {"m": 1, "m": 2}})", ""},
        {R"({"list": [{"nested": {"k": {"x": 1}, "k": {"x": 2}}}]})", ""},
        {R"({"list": [{"nested": {"k": {"x": 1, "x": 2}}}]})", R"(duplicate key "x" in list[].nested.k)"},
        {R"({"gates": {"m": {"margin": 1, "margin": 2}}})", R"(duplicate key "margin" in gates.m)"},
        {R"({"a": 1, "gates": {}, "a": 2})", R"(duplicate key "a" in the top object)"},
        {R"({"other": {"m": 1, "m": 2}})", R"(duplicate key "m" in other)"},
    };
    for (const auto& c : cases) {
        const auto parsed = base::parse_json_strict(c.text, maps);
        if (c.refusal.empty()) {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
            // The library also keeps the last value, so "m" must be 2. In the second case the
            // later "k" replaces the earlier one whole.
            EXPECT_EQ(*parsed, nlohmann::json::parse(c.text)) << "the last value stands";
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_NE(parsed.error().message.find(c.refusal), std::string::npos) << parsed.error().message;
        }
    }
}

TEST(Json, FieldGettersCheckPresenceAndType) {
    const auto object = nlohmann::json::parse(
        R"({"name": "Ada", "count": -7, "big": 18446744073709551615, "real": 1.0, "on": true, "none": null})");
    EXPECT_EQ(base::get_string(object, "name"), "Ada");
    EXPECT_EQ(base::get_int(object, "count"), -7);
    EXPECT_EQ(base::get_bool(object, "on"), true);

    // Nothing is converted: 1.0 is no integer although it is whole, -7 is no boolean, and a null
    // that is present is no string. "big" is 2^64 - 1, beyond the signed maximum of 2^63 - 1. The
    // last case is an array that holds "name" as an element, not as a key.
    const base::Error refusals[] = {
        error_of(base::get_string(object, "missing")),
        error_of(base::get_string(object, "count")),
        error_of(base::get_string(object, "none")),
        error_of(base::get_int(object, "real")),
        error_of(base::get_int(object, "big")),
        error_of(base::get_int(object, "name")),
        error_of(base::get_bool(object, "count")),
        error_of(base::get_string(nlohmann::json::array({"name"}), "name")),
    };
    for (const auto& refusal : refusals) EXPECT_EQ(refusal.kind, ErrorKind::invalid_input) << refusal.message;
    EXPECT_EQ(base::get_int(object, "big").error().message, R"(field "big" is not within the 64-bit integer range)");
    EXPECT_EQ(base::get_string(object, "missing").error().message, R"(missing field "missing")");
}

}  // namespace
