#include "ovro/stream/extractors/fields.hpp"

namespace ovro::stream::extractors::fields {

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const nlohmann::json& at(const nlohmann::json& object, const char* key) {
    static const nlohmann::json none;
    const auto* value = member(object, key);
    return value != nullptr ? *value : none;
}

std::optional<std::string> text(const nlohmann::json& object, const char* key) {
    const auto* value = member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

bool is_true(const nlohmann::json& object, const char* key) {
    const auto* value = member(object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<std::uint64_t> whole(const nlohmann::json& object, const char* key) {
    const auto* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
    return std::nullopt;
}

std::optional<std::uint32_t> whole_u32(const nlohmann::json& object, const char* key) {
    const auto value = whole(object, key);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

}  // namespace ovro::stream::extractors::fields
