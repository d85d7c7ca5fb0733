#include "base/json.hpp"

#include <limits>
#include <unordered_set>
#include <vector>

#include <fmt/core.h>

namespace base {
namespace {

using Event = nlohmann::json::parse_event_t;

// Thrown from the parser callback to stop at the first refusal; never leaves
// this file.
struct Refusal {
    std::string why;
};

std::unexpected<Error> bad_json(std::string_view why, int code = 0) {
    return fail(ErrorKind::invalid_input, fmt::format("invalid JSON: {}", why), code);
}

// The library's message without its "[json.exception...] " tag and without
// the token it echoes: the text may hold secrets, and errors get logged.
std::string parser_message(const nlohmann::json::exception& e) {
    std::string message = e.what();
    if (const auto tag_end = message.find("] ");
        message.starts_with("[json.exception.") && tag_end != std::string::npos) {
        message.erase(0, tag_end + 2);
    }
    const auto echo = message.find("; last read: '");
    if (echo == std::string::npos) return message;
    const auto expected = message.rfind("'; expected ");
    message.erase(echo, expected == std::string::npos || expected < echo ? std::string::npos : expected + 1 - echo);
    return message;
}

// The depth is checked on the text first: the library's parser and the
// partial tree it unwinds on a refusal must never see hostile nesting.
template <class Json>
Result<Json> parse_capped(std::string_view text, bool refuse_duplicate_keys) {
    if (!json_depth_within(text)) return bad_json(fmt::format("nested deeper than {} levels", max_json_depth));
    std::vector<std::unordered_set<std::string>> open_objects;  // keys seen so far, innermost last
    const auto check = [&](int /*depth*/, Event event, Json& parsed) {
        if (!refuse_duplicate_keys) return true;
        if (event == Event::object_start) open_objects.emplace_back();
        if (event == Event::object_end) open_objects.pop_back();
        if (event == Event::key) {
            const auto& key = parsed.template get_ref<const std::string&>();
            if (!open_objects.back().insert(key).second) throw Refusal{fmt::format("duplicate key \"{}\"", key)};
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), check);
    } catch (const Refusal& refusal) {
        return bad_json(refusal.why);
    } catch (const nlohmann::json::exception& e) {
        return bad_json(parser_message(e), e.id);
    }
}

Result<const nlohmann::json*> find_field(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return fail(ErrorKind::invalid_input, "expected a JSON object");
    const auto it = object.find(key);
    if (it == object.end()) return fail(ErrorKind::invalid_input, fmt::format("missing field \"{}\"", key));
    return &*it;
}

std::unexpected<Error> wrong_field(std::string_view key, std::string_view what) {
    return fail(ErrorKind::invalid_input, fmt::format("field \"{}\" is not {}", key, what));
}

}  // namespace

bool json_depth_within(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

Result<nlohmann::json> parse_json(std::string_view text) { return parse_capped<nlohmann::json>(text, false); }

Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text) {
    return parse_capped<nlohmann::ordered_json>(text, false);
}

Result<nlohmann::json> parse_json_strict(std::string_view text) { return parse_capped<nlohmann::json>(text, true); }

Result<std::string> get_string(const nlohmann::json& object, std::string_view key) {
    const auto value = find_field(object, key);
    if (!value) return base::failed(value);
    if (!(*value)->is_string()) return wrong_field(key, "a string");
    return (*value)->get<std::string>();
}

Result<std::int64_t> get_int(const nlohmann::json& object, std::string_view key) {
    const auto value = find_field(object, key);
    if (!value) return base::failed(value);
    if (!(*value)->is_number_integer()) return wrong_field(key, "an integer");
    if ((*value)->is_number_unsigned() &&
        (*value)->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return wrong_field(key, "within the 64-bit integer range");
    }
    return (*value)->get<std::int64_t>();
}

Result<bool> get_bool(const nlohmann::json& object, std::string_view key) {
    const auto value = find_field(object, key);
    if (!value) return base::failed(value);
    if (!(*value)->is_boolean()) return wrong_field(key, "a boolean");
    return (*value)->get<bool>();
}

}  // namespace base
