#pragma once
// Reading JSON records the way the files and peers we share them with expect:
// a record is an object whose keys may come in any order (unknown keys are
// skipped), or an array of its values in field order. Errors are texts in
// the wording those readers use ("missing field `name`", "invalid type:
// integer `3`, expected a string"), since people and peers see them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace base::record {

using Read = std::expected<void, std::string>;

// "string \"x\"", "integer `3`", "boolean `true`", "sequence", "map", "null".
std::string type_words(const nlohmann::json& value);
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected one of `a`, `b`"
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words);
std::string invalid_length(std::size_t length, std::string_view expected);

// Where an object sits in a document: the key at each level from the root,
// "[]" for any element of an array (as base::JsonPath); the root object is
// the empty place.
using Place = std::vector<std::string>;

struct Parsed {
    nlohmann::json value;
    std::vector<JsonRepeat> repeats;  // in text order
};

// One complete JSON text; only JSON white space may follow the value, else
// "trailing characters at line L column C". Syntax errors name their line
// and column; nesting is capped as in base::parse_json. A repeated key keeps
// its last value and is listed.
std::expected<Parsed, std::string> parse(std::string_view text);

// The keys repeated in the object at `place`, in text order.
std::vector<std::string> repeated_at(std::span<const JsonRepeat> repeats, const Place& place);

// The values of a record's fields, in field order, nullptr where absent.
// `names` are the keys in field order and the first `required` of them must
// be given; an array gives values by position and must hold at least
// `required` and at most names.size() of them ("invalid length N, expected
// <what> with K elements" for too few, "... expected fewer elements in
// array" for too many); any other JSON type is "invalid type: ..., expected
// <what>". A key of `names` among `repeated` is a duplicate-field error.
template <std::size_t N>
std::expected<std::array<const nlohmann::json*, N>, std::string> fields(
    const nlohmann::json& value, const std::array<std::string_view, N>& names, std::size_t required,
    std::string_view what, std::span<const std::string> repeated = {});

// The typed readers of one field's value; `out` is left as it was on failure.
Read read_text(const nlohmann::json& value, std::string& out);
Read read_texts(const nlohmann::json& value, std::vector<std::string>& out);
Read read_bool(const nlohmann::json& value, bool& out);
Read read_i64(const nlohmann::json& value, std::int64_t& out);
Read read_u32(const nlohmann::json& value, std::uint32_t& out);

// ---- implementation of the template ----

std::expected<void, std::string> fields_into(const nlohmann::json& value, std::span<const std::string_view> names,
                                             std::size_t required, std::string_view what,
                                             std::span<const std::string> repeated,
                                             std::span<const nlohmann::json*> out);

template <std::size_t N>
std::expected<std::array<const nlohmann::json*, N>, std::string> fields(const nlohmann::json& value,
                                                                         const std::array<std::string_view, N>& names,
                                                                         std::size_t required, std::string_view what,
                                                                         std::span<const std::string> repeated) {
    std::array<const nlohmann::json*, N> out{};
    if (auto read = fields_into(value, names, required, what, repeated, out); !read)
        return std::unexpected(std::move(read.error()));
    return out;
}

}  // namespace base::record
