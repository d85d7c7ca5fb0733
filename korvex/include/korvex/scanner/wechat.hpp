#pragma once
// The folders where WeChat keeps the files people sent: scanned as roots, and
// recognised so a path inside one can be told apart. Two layouts: the
// application's own container (accounts' msg/file folders, and the older
// versions' per-chat File folders), and the native Linux client, which keeps
// the same account layout (xwechat_files/<account>/msg/file) in the person's
// Documents folder, ~/Documents or its localised name from user-dirs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::scanner::wechat {

// The received-files folder holding the path; none for the folder itself
// and for paths outside WeChat's folders.
std::optional<std::string> received_root(std::string_view path);

// Every received-files folder under the home folder, sorted.
std::vector<std::filesystem::path> received_file_folders(const std::filesystem::path& home);

// The sub-folders (links followed), sorted; empty when it cannot be listed.
std::vector<std::filesystem::path> children(const std::filesystem::path& folder);

}  // namespace korvex::scanner::wechat
