#pragma once
// Reading fields of the sites' JSON the way the extractors need: a field of
// another type than the one asked for counts as absent, never as an error.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ovro::stream::extractors::fields {

// The member, or nullptr when `object` is no object or lacks it.
const nlohmann::json* member(const nlohmann::json& object, const char* key);
// The member, or JSON null.
const nlohmann::json& at(const nlohmann::json& object, const char* key);

std::optional<std::string> text(const nlohmann::json& object, const char* key);
// The boolean true.
bool is_true(const nlohmann::json& object, const char* key);
// A non-negative whole JSON number (1.0 is not one).
std::optional<std::uint64_t> whole(const nlohmann::json& object, const char* key);
// The same, kept to its low 32 bits.
std::optional<std::uint32_t> whole_u32(const nlohmann::json& object, const char* key);

// Decimal digits with an optional leading '+', fitting T; none otherwise.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace ovro::stream::extractors::fields
