#include "korvex/db/page_copies.hpp"

#include <cstdint>

#include <fmt/core.h>

#include "velk_text/chars.hpp"

namespace korvex::db::page_copies {
namespace {

constexpr std::uint32_t fnv_prime = 16777619u;
constexpr std::uint32_t fnv_basis = 2166136261u;

void fnv_step(std::uint32_t& hash, std::uint16_t unit) {
    hash ^= unit;
    hash *= fnv_prime;  // modulo 2^32 by the type
}

}  // namespace

std::string page_path(std::string_view url) {
    std::uint32_t a = fnv_basis;
    std::uint32_t b = fnv_prime;
    const auto each_unit = [&](std::uint16_t unit) {
        fnv_step(a, unit);
        fnv_step(b, unit);
    };
    for (const char32_t c : velk_text::to_chars(url)) {
        if (c > 0xFFFF) {
            const char32_t v = c - 0x10000;
            each_unit(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
            each_unit(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            each_unit(static_cast<std::uint16_t>(c));
        }
    }
    return fmt::format("browsing/{:08x}{:08x}.md", a, b);
}

std::string copy_content(std::string_view title, std::string_view url, std::string_view masked_text) {
    std::string content;
    content.reserve(title.size() + url.size() + masked_text.size() + 9);
    content.append("# ").append(title).append("\n\n<").append(url).append(">\n\n").append(masked_text).append("\n");
    return content;
}

std::string copy_body(std::string_view content) {
    const auto first = content.find("\n\n");
    if (first == std::string_view::npos) return {};
    const auto second = content.find("\n\n", first + 2);
    if (second == std::string_view::npos) return {};
    const std::string_view body = content.substr(second + 2);
    std::size_t end = 0;
    std::size_t at = 0;
    while (at < body.size()) {
        if (!velk_text::is_space(velk_text::next_char(body, at))) end = at;
    }
    return std::string(body.substr(0, end));
}

}  // namespace korvex::db::page_copies
