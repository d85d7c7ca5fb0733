#pragma once
// How the place of a file is shown wherever the application names where a
// file lies (a fact handed to a model, a hit sent to another device): a
// short text instead of the raw path. A file received through WeChat lies in
// "WeChat", one under the home folder in "~/" and the rest, anything else at
// its full path. Invalid UTF-8 is shown as U+FFFD.

#include <filesystem>
#include <string>
#include <string_view>

namespace velk_terminal::commands::access {

// Never fails; `home` may be empty (unknown).
std::string shown(std::string_view path, const std::filesystem::path& home);

}  // namespace velk_terminal::commands::access
