/*
 * Reads typed members out of one JSON object and turns each mismatch into an error text instead of
 * an exception. The getters go through find, which treats missing and null alike, and report
 * through fail, which keeps only the first message. A getter that fails still returns something,
 * be it a fallback, an empty optional or null, so a caller can read all it needs but has to check
 * ok before using the values.
 */
#include "vector/tokenizer_json.hpp"

namespace korvex::vector::tokenizer {

std::string json_kind(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::object: return "an object";
        case Json::value_t::array: return "an array";
        case Json::value_t::string: return "a string";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::binary: return "binary";
        case Json::value_t::discarded: return "nothing";
        default: return "a number";
    }
}

std::optional<std::uint32_t> as_id(const Json& value) {
    // Negative numbers and fractions are refused, and so is 1.0, which nlohmann's parser stores as
    // a float. The bound is checked on 64 bits before the cast: 4294967296 would otherwise become
    // id 0.
    if (!value.is_number_unsigned()) return std::nullopt;
    const auto id = value.get<std::uint64_t>();
    if (id > max_token_id) return std::nullopt;
    return static_cast<std::uint32_t>(id);
}

Fields::Fields(const Json& object, std::string where) : where_(std::move(where)) {
    if (object.is_object()) {
        // Only the address is kept, and find hands out pointers into the same value, so the Json
        // has to outlive both. For a non-object the pointer stays null and find returns null for
        // each key.
        object_ = &object;
    } else {
        fail("is " + json_kind(object) + ", not an object");
    }
}

void Fields::fail(const std::string& message) {
    if (error_.empty()) error_ = where_ + ": " + message;
}

const Json* Fields::find(std::string_view key) const {
    if (object_ == nullptr) return nullptr;
    const auto it = object_->find(key);
    if (it == object_->end() || it->is_null()) return nullptr;
    return &*it;
}

// The `is` argument points to one of Json's own type tests, such as &Json::is_string. Null comes
// back for a missing member as well as for a wrong type, but only the wrong type sets an error.
const Json* Fields::typed(std::string_view key, bool (Json::*is)() const noexcept, const char* wanted) {
    const Json* value = find(key);
    if (value != nullptr && !((*value).*is)()) {
        fail(std::string(key) + " is " + json_kind(*value) + ", not " + wanted);
        return nullptr;
    }
    return value;
}

std::string Fields::text(std::string_view key, std::string fallback) {
    const Json* value = typed(key, &Json::is_string, "a string");
    return value != nullptr ? value->get<std::string>() : fallback;
}

std::string Fields::required_text(std::string_view key) {
    // Once an error is held the lookup is skipped, since fail would drop the message anyway.
    if (ok() && find(key) == nullptr) fail(std::string(key) + " is missing");
    return text(key);
}

bool Fields::flag(std::string_view key, bool fallback) { return optional_flag(key).value_or(fallback); }

std::optional<bool> Fields::optional_flag(std::string_view key) {
    const Json* value = typed(key, &Json::is_boolean, "true or false");
    if (value == nullptr) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::uint32_t> Fields::optional_id(std::string_view key) {
    const Json* value = find(key);
    if (value == nullptr) return std::nullopt;
    const auto id = as_id(*value);
    // A bad id comes back empty just as a missing one does; only ok tells them apart.
    if (!id) fail(std::string(key) + " is not an id from 0 to " + std::to_string(max_token_id));
    return id;
}

std::uint32_t Fields::id(std::string_view key, std::uint32_t fallback) { return optional_id(key).value_or(fallback); }

std::uint32_t Fields::required_id(std::string_view key) {
    if (ok() && find(key) == nullptr) fail(std::string(key) + " is missing");
    return id(key, 0);
}

std::optional<std::uint64_t> Fields::optional_count(std::string_view key) {
    const Json* value = find(key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_number_unsigned()) {
        fail(std::string(key) + " is " + json_kind(*value) + ", not a count");
        return std::nullopt;
    }
    return value->get<std::uint64_t>();
}

const Json* Fields::required_array(std::string_view key) {
    if (ok() && find(key) == nullptr) fail(std::string(key) + " is missing");
    return typed(key, &Json::is_array, "an array");
}

const Json* Fields::required_object(std::string_view key) {
    if (ok() && find(key) == nullptr) fail(std::string(key) + " is missing");
    return typed(key, &Json::is_object, "an object");
}

}  // namespace korvex::vector::tokenizer
