#pragma once
// Folders the system refused to let the walk read (permission denied), kept
// process-wide in memory so the interface can list them.

#include <filesystem>
#include <system_error>
#include <vector>

namespace korvex::scanner::refused {

// Sorted component by component, without duplicates.
std::vector<std::filesystem::path> list();
// Remembers the folder only when the error is a refusal.
void note(const std::filesystem::path& folder, std::error_code error);
// The walk got into the folder after all.
void allowed(const std::filesystem::path& folder);

}  // namespace korvex::scanner::refused
