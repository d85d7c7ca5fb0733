#pragma once
// Reading the members of zip packages (Office documents, EPUB books) without
// trusting their declared sizes: every member is inflated into memory only up
// to a cap, so a small package cannot expand into gigabytes.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs.hpp"

struct archive;

namespace korvex::extractor::zip {

// What one reading of a package may hold in memory: any one member
// inflated, and the text built from all of them. Real documents stay far
// below both; a crafted one (a zip bomb, one chapter listed a thousand
// times) is refused instead of exhausting memory.
struct Limits {
    std::size_t entry_bytes = std::size_t{64} << 20;
    std::size_t text_bytes = std::size_t{256} << 20;
};

// The members of one zip archive in its directory order.
class Reader {
public:
    // `bytes` must outlive the reader.
    static base::Result<Reader> open_memory(std::string_view bytes);
    static base::Result<Reader> open_file(const std::filesystem::path& path);

    // The name of the next member; none after the last.
    base::Result<std::optional<std::string>> next();
    // Whether the member `next` named is encrypted.
    bool encrypted() const { return encrypted_; }
    // The whole content of the member `next` named; refuses one larger than max_bytes.
    base::Result<std::string> read(std::size_t max_bytes);

private:
    struct Close {
        void operator()(::archive* a) const noexcept;
    };
    using Handle = std::unique_ptr<::archive, Close>;
    static base::Result<Handle> new_handle();
    Reader(base::UniqueFd file, Handle handle) : file_(std::move(file)), handle_(std::move(handle)) {}

    base::UniqueFd file_;  // closed after the archive that reads it
    Handle handle_;
    std::string current_;
    bool encrypted_ = false;
};

// The content of the member named exactly `name`; not_found when there is none.
base::Result<std::string> find(Reader reader, std::string_view name, std::size_t max_bytes);

// The error of a reading whose text outgrew its limit.
base::Error text_too_long(std::size_t limit);

// The member name `reference` points at from inside `folder` (a member name
// prefix without trailing slash): a leading slash starts at the root, "."
// and empty segments are dropped, ".." climbs but never above the root.
std::string join(std::string_view folder, std::string_view reference);

// The folder part of a member name: everything before its last slash.
std::string_view folder_of(std::string_view name);

}  // namespace korvex::extractor::zip
