#pragma once
// Reading tokenizer.json's objects without exceptions: a Fields reader names
// the object it reads ("pre_tokenizer.pretokenizers[1]") and keeps the first
// error it meets, so a component's reader can take every member it needs and
// check once. A missing member and a null one both mean "use the default", as
// the format's writers omit or null optional members interchangeably.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvex::vector::tokenizer {

using Json = nlohmann::json;

// Ids past this are refused: no real vocabulary comes near it, and it leaves
// room for the ids add_special_tokens hands out without overflow.
inline constexpr std::uint64_t max_token_id = 0x7fffffff;

// How deep Sequence components may nest; deeper is refused rather than
// recursed into.
inline constexpr int max_nesting = 16;

// "a string", "an array", ... for error texts.
std::string json_kind(const Json& value);

class Fields {
public:
    Fields(const Json& object, std::string where);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& where() const { return where_; }

    // The member, or null when it is missing or null.
    const Json* find(std::string_view key) const;

    std::string text(std::string_view key, std::string fallback = {});
    std::string required_text(std::string_view key);
    bool flag(std::string_view key, bool fallback);
    std::optional<bool> optional_flag(std::string_view key);
    std::uint32_t id(std::string_view key, std::uint32_t fallback);
    std::optional<std::uint32_t> optional_id(std::string_view key);
    std::uint32_t required_id(std::string_view key);
    std::optional<std::uint64_t> optional_count(std::string_view key);
    // The member when it is an array (or an object, for objects); else an
    // error and null.
    const Json* required_array(std::string_view key);
    const Json* required_object(std::string_view key);
    // The "type" member, which every component has.
    std::string type() { return required_text("type"); }

    // Keeps the first failure only, prefixed with where.
    void fail(const std::string& message);

private:
    const Json* typed(std::string_view key, bool (Json::*is)() const noexcept, const char* wanted);

    const Json* object_ = nullptr;
    std::string where_;
    std::string error_;
};

// An id read from a JSON value: an unsigned integer up to max_token_id.
std::optional<std::uint32_t> as_id(const Json& value);

}  // namespace korvex::vector::tokenizer
