#pragma once
// JSON through nlohmann-json without exceptions. Every parser caps nesting
// depth: the library recurses when values are copied, compared or dumped, so
// hostile input must not build a tree deep enough to exhaust the stack. All
// JSON from outside the process (frames, request bodies, files) comes in here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace base {

// Open arrays and objects, counted by a scan of the text before any tree is
// built; real documents stay far below it.
inline constexpr std::size_t max_json_depth = 64;

// Whether text nests at most max_depth arrays and objects. Brackets inside
// strings do not count; malformed text is left to the parser to refuse.
bool json_depth_within(std::string_view text, std::size_t max_depth = max_json_depth);

// Errors are invalid_input naming the line and column; code is the parser's
// error id. A repeated key keeps its last value. Text nested deeper than
// max_json_depth is refused before the parser sees it.
Result<nlohmann::json> parse_json(std::string_view text);
Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text);

// As parse_json, but refuses a key repeated within one object at any depth,
// where two readers of the same text could otherwise disagree.
Result<nlohmann::json> parse_json_strict(std::string_view text);
Result<nlohmann::ordered_json> parse_ordered_json_strict(std::string_view text);

// The keys leading from the root to an object, "[]" standing for an array
// element: {"a": [{"b": {}}]} has objects at {}, {"a", "[]"} and {"a", "[]", "b"}.
using JsonPath = std::span<const std::string>;
// As parse_json_strict, except in the objects `keeps_last(path)` picks (maps
// whose keys are data rather than field names), where a repeated key keeps
// its last value. The refusal names the repeated key and its object's path.
Result<nlohmann::json> parse_json_strict(std::string_view text, const std::function<bool(JsonPath)>& keeps_last);

// A key met twice in one object: that object's path (as JsonPath) and the key.
struct JsonRepeat {
    std::vector<std::string> object;
    std::string key;
    bool operator==(const JsonRepeat&) const = default;
};
// As parse_json_strict, listing each repeated key (in text order) instead of
// refusing it; the value keeps the key's last value.
Result<nlohmann::json> parse_json_noting_repeats(std::string_view text, std::vector<JsonRepeat>& repeats);

// Fields of an object, refusing a missing key or a value of another type.
// Integers must be whole JSON numbers that fit; 1.0 is not an integer.
Result<std::string> get_string(const nlohmann::json& object, std::string_view key);
Result<std::int64_t> get_int(const nlohmann::json& object, std::string_view key);
Result<bool> get_bool(const nlohmann::json& object, std::string_view key);

}  // namespace base
