#pragma once
// The unit of work the walk, the watcher and the revalidation loop hand to
// the cataloger over one unbounded channel.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace korvex::scanner::types {

enum class FileOperation : std::uint8_t {
    index = 0,     // catalogue the path: insert, or update when changed
    validate = 1,  // compare a catalogued path with the disk
    reindex = 2,   // as index; a change the watcher saw
};

// "Index", "Validate", "Reindex": the names log lines show.
std::string_view to_string(FileOperation operation);

struct FileWorkItem {
    std::filesystem::path path;  // not necessarily valid UTF-8
    std::uint32_t retry_count = 0;
    FileOperation operation = FileOperation::index;

    // The same work once more, one retry further on.
    FileWorkItem retried() const { return {path, retry_count + 1, operation}; }

    bool operator==(const FileWorkItem&) const = default;
};

}  // namespace korvex::scanner::types
