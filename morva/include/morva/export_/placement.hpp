#pragma once
// Where a chat export's zip goes and how it gets there without ever
// replacing a file: the proposed name in a folder, the ".zip" ending of a
// chosen path, the local UTC offset, the hidden work folder beside the
// target, the part file the zip is written into, and the final move by a
// hard link (or, where links are not possible, a copy into a file that must
// not exist yet).
//
// Nothing here opens an existing file for writing: the part file and the
// work folder are created new, and a part file left by an earlier run is
// never emptied.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/live_mark.hpp"

namespace morva::export_::placement {

// The two system calls the move makes, replaceable so tests can fail them.
struct Seams {
    std::function<int(const char* from, const char* to)> link;
    std::function<ssize_t(int fd, const void* bytes, std::size_t size)> write;
};
const Seams& system_calls();

// Wall-clock Unix milliseconds; 0 before 1970.
std::int64_t now_ms();

// The local zone's offset from UTC at `at`, in whole minutes east.
std::int32_t offset_minutes(std::time_t at = std::time(nullptr));

// "velk-export-{day}.zip" for the day `at_ms` falls on at `offset`.
std::string default_name(std::int32_t offset, std::int64_t at_ms);

// The default name in `folder`, or its first free "… (2).zip", "… (3).zip";
// a name the file system cannot answer for is taken as free.
std::filesystem::path place(const std::filesystem::path& folder, std::int32_t offset, std::int64_t at_ms);

// The path as chosen when its last component ends in ".zip" in any case,
// else with ".zip" added ("chats.tar" -> "chats.tar.zip", ".Zip" -> ".Zip.zip").
std::filesystem::path zip_named(std::string_view to);

// "{path} is already there; save it somewhere else".
std::string already_there(const std::filesystem::path& path);

// The file the zip is written into beside the target: "{target}.part" when
// free, else the first free "{target}.part-2", "-3", …; created new (0666
// before the mask) and open for writing.
struct Part {
    std::filesystem::path path;
    base::UniqueFd fd;
};
base::Result<Part> make_part(const std::filesystem::path& target);

// A new ".velk-export-XXXXXX" folder beside the target, removed with
// everything in it when the value goes, and marked live while it lives.
// Those that an export killed before its end left beside the target go
// first. Error: "{folder}: {error}".
class WorkFolder {
public:
    static base::Result<WorkFolder> create(const std::filesystem::path& target);
    WorkFolder(WorkFolder&& other) noexcept : path_(std::exchange(other.path_, {})), live_(std::move(other.live_)) {}
    WorkFolder& operator=(WorkFolder&&) = delete;
    WorkFolder(const WorkFolder&) = delete;
    ~WorkFolder();

    const std::filesystem::path& path() const { return path_; }

private:
    WorkFolder(std::filesystem::path path, std::optional<base::LiveMark> live)
        : path_(std::move(path)), live_(std::move(live)) {}
    std::filesystem::path path_;
    std::optional<base::LiveMark> live_;
};

// Copies `source` into `target`, which it creates new, and syncs it; a
// broken copy is removed. Errors: already_there, "{target}: {error}".
base::Result<void> copy_new(const std::filesystem::path& source, const std::filesystem::path& target,
                            const Seams& seams = system_calls());

// Puts the part file at the target without replacing anything: a hard link,
// else (another volume, no links) copy_new. The part is removed except when
// the copy broke off and nothing is at the target: then the error ends
// "; what was made is kept as {part}" and the part stays.
base::Result<void> place_new(const std::filesystem::path& part, const std::filesystem::path& target,
                             const Seams& seams = system_calls());

}  // namespace morva::export_::placement
