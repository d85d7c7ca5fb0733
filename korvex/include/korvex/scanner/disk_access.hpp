#pragma once
// Whether the application may read the person's protected folders. Linux has
// no such grant: the answer is whether the folders the check lists can be
// read, and folders that do not exist count as access.

#include <filesystem>

namespace korvex::scanner::access {

// Lists home/Library/Safari, Mail and Messages in turn: true when any can be
// listed, else true unless one of them was refused.
bool full_disk_access(const std::filesystem::path& home);

}  // namespace korvex::scanner::access
