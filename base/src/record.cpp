#include "base/record.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace base::record {

std::string type_words(const nlohmann::json& value) {
    if (value.is_string()) return fmt::format("string {}", value.dump());
    if (value.is_boolean()) return fmt::format("boolean `{}`", value.dump());
    if (value.is_number_float()) return fmt::format("floating point `{}`", value.dump());
    if (value.is_number()) return fmt::format("integer `{}`", value.dump());
    if (value.is_array()) return "sequence";
    if (value.is_object()) return "map";
    return "null";
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", type_words(value), expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
    std::string listed;
    for (const auto known : words) listed += fmt::format("{}`{}`", listed.empty() ? "" : ", ", known);
    return fmt::format("unknown variant `{}`, expected one of {}", word, listed);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first byte after a well-formed leading value and its white space
// sits: the parser has already read that value whole.
std::size_t trailing_at(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && is_json_space(text[at])) ++at;
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"' && (in_string = false, depth == 0))
                break;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) break;
        } else if (depth == 0 && (is_json_space(c) || c == ',' || c == ':')) {
            --at;  // a scalar ended just before
            break;
        }
    }
    ++at;
    while (at < text.size() && is_json_space(text[at])) ++at;
    return at;
}

std::string trailing_characters(std::string_view text) {
    const std::size_t at = std::min(trailing_at(text), text.size());
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return fmt::format("trailing characters at line {} column {}", line, column);
}

}  // namespace

std::expected<Parsed, std::string> parse(std::string_view text) {
    Parsed parsed;
    auto value = parse_json_noting_repeats(text, parsed.repeats);
    if (!value) {
        const std::string& message = value.error().message;
        if (message.find("expected end of input") != std::string::npos)
            return std::unexpected(trailing_characters(text));
        constexpr std::string_view prefix = "invalid JSON: ";
        return std::unexpected(message.starts_with(prefix) ? message.substr(prefix.size()) : message);
    }
    parsed.value = std::move(*value);
    return parsed;
}

std::vector<std::string> repeated_at(std::span<const JsonRepeat> repeats, const Place& place) {
    std::vector<std::string> keys;
    for (const auto& repeat : repeats)
        if (repeat.object == place) keys.push_back(repeat.key);
    return keys;
}

std::expected<void, std::string> fields_into(const nlohmann::json& value, std::span<const std::string_view> names,
                                             std::size_t required, std::string_view what,
                                             std::span<const std::string> repeated,
                                             std::span<const nlohmann::json*> out) {
    if (value.is_object()) {
        for (const auto& key : repeated)
            for (const auto name : names)
                if (key == name) return std::unexpected(duplicate_field(key));
        for (std::size_t at = 0; at < names.size(); ++at) {
            const auto found = value.find(names[at]);
            out[at] = found == value.end() ? nullptr : &*found;
        }
        for (std::size_t at = 0; at < required; ++at)
            if (out[at] == nullptr) return std::unexpected(missing_field(names[at]));
        return {};
    }
    if (value.is_array()) {
        if (value.size() < required)
            return std::unexpected(invalid_length(value.size(), fmt::format("{} with {} elements", what, names.size())));
        if (value.size() > names.size()) return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
        for (std::size_t at = 0; at < names.size(); ++at) out[at] = at < value.size() ? &value[at] : nullptr;
        return {};
    }
    return std::unexpected(invalid_type(value, what));
}

Read read_text(const nlohmann::json& value, std::string& out) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    out = value.get<std::string>();
    return {};
}

Read read_texts(const nlohmann::json& value, std::vector<std::string>& out) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const auto& element : value) {
        if (auto read = read_text(element, texts.emplace_back()); !read) return read;
    }
    out = std::move(texts);
    return {};
}

Read read_bool(const nlohmann::json& value, bool& out) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    out = value.get<bool>();
    return {};
}

Read read_i64(const nlohmann::json& value, std::int64_t& out) {
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", value.dump()));
    } else if (!value.is_number_integer()) {
        return std::unexpected(invalid_type(value, "i64"));
    }
    out = value.get<std::int64_t>();
    return {};
}

Read read_u32(const nlohmann::json& value, std::uint32_t& out) {
    if (!value.is_number_integer()) return std::unexpected(invalid_type(value, "u32"));
    if (value.is_number_unsigned() ? value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()
                                   : value.get<std::int64_t>() < 0)
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", value.dump()));
    out = static_cast<std::uint32_t>(value.get<std::uint64_t>());
    return {};
}

}  // namespace base::record
