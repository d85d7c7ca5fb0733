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

// One open array or object while parsing: where it sits, and for an object
// the keys seen so far unless repeats are let through.
struct Open {
    std::vector<std::string> path;
    bool is_object = false;
    bool checks_keys = false;
    std::unordered_set<std::string> keys{};
    std::string last_key{};
};

std::string path_text(const std::vector<std::string>& path) {
    if (path.empty()) return "the top object";
    std::string text;
    for (const auto& step : path) text += step == "[]" ? step : (text.empty() ? "" : ".") + step;
    return text;
}

// The depth is checked on the text first: the library's parser and the
// partial tree it unwinds on a refusal must never see hostile nesting.
// Without `keeps_last` every key is checked; with it, only the objects it
// does not pick. Nothing is checked when `check_keys` is false. With
// `repeats`, a repeated key is listed there instead of refused.
template <class Json>
Result<Json> parse_capped(std::string_view text, bool check_keys,
                          const std::function<bool(JsonPath)>* keeps_last = nullptr,
                          std::vector<JsonRepeat>* repeats = nullptr) {
    if (!json_depth_within(text)) return bad_json(fmt::format("nested deeper than {} levels", max_json_depth));
    std::vector<Open> open;  // innermost last
    const auto opened = [&](bool is_object) {
        std::vector<std::string> path;
        if (!open.empty()) {
            path = open.back().path;
            path.push_back(open.back().is_object ? open.back().last_key : "[]");
        }
        const bool checks = is_object && !(keeps_last && (*keeps_last)(path));
        open.push_back({std::move(path), is_object, checks});
    };
    const auto check = [&](int /*depth*/, Event event, Json& parsed) {
        if (!check_keys) return true;
        if (event == Event::object_start || event == Event::array_start) opened(event == Event::object_start);
        if (event == Event::object_end || event == Event::array_end) open.pop_back();
        if (event == Event::key) {
            auto& object = open.back();
            object.last_key = parsed.template get_ref<const std::string&>();
            if (object.checks_keys && !object.keys.insert(object.last_key).second) {
                if (repeats != nullptr) {
                    repeats->push_back({object.path, object.last_key});
                    return true;
                }
                throw Refusal{keeps_last ? fmt::format("duplicate key \"{}\" in {}", object.last_key,
                                                       path_text(object.path))
                                         : fmt::format("duplicate key \"{}\"", object.last_key)};
            }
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

Result<nlohmann::ordered_json> parse_ordered_json_strict(std::string_view text) {
    return parse_capped<nlohmann::ordered_json>(text, true);
}

Result<nlohmann::json> parse_json_strict(std::string_view text, const std::function<bool(JsonPath)>& keeps_last) {
    return parse_capped<nlohmann::json>(text, true, &keeps_last);
}

Result<nlohmann::json> parse_json_noting_repeats(std::string_view text, std::vector<JsonRepeat>& repeats) {
    repeats.clear();
    return parse_capped<nlohmann::json>(text, true, nullptr, &repeats);
}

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
