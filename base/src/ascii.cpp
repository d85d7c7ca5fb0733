#include "base/ascii.hpp"

#include "base/utf8.hpp"

namespace base {

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = ascii_lower(c);
    return lower;
}

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string extension_of(std::string_view name_or_path) {
    const std::string_view name = name_or_path.substr(name_or_path.find_last_of('/') + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    const std::string_view extension = name.substr(dot + 1);
    return is_valid_utf8(extension) ? ascii_lower(extension) : std::string();
}

}  // namespace base
