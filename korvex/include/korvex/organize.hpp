#pragma once
// The photo organiser: copies the person's photos into one folder of their
// choice, laid out by year, month and place. The photos themselves are never
// changed and nothing already in the folder is ever replaced: each copy is
// written under a ".velk-part" name, flushed, and published under its final
// name by a hard link (or, where the file system has none, a rename) that
// refuses an existing name, so a final name only ever holds a whole copy.
//
// Plain synchronous operations; the photos commands plan from the catalogue
// and run the plan on the blocking pool. No state is kept but the disk.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace korvex::organize {

// In every organised folder: the scanner leaves a folder holding it out
// of every walk.
inline constexpr std::string_view marker_name = ".velk-library";
inline constexpr std::string_view marker_text =
    "This folder was organized by Velk: copies of your photos, laid out by year, month and place.\n"
    "Velk does not read this folder again; your originals stay where they were.\n";
// Appended to a destination's file name while its copy is being written.
inline constexpr std::string_view part_suffix = ".velk-part";
// The top folder of photos without a date, whatever the interface language.
inline constexpr std::string_view undated_folder = "未注明日期";

struct Photo {
    std::string path;                 // a file path, or a "photos-library://" address
    std::string place;                // may be empty
    std::optional<std::string> hash;  // 64 lower-case hex BLAKE3 characters
    std::int64_t taken_ms = 0;        // Unix milliseconds; below 1 means no known date
};

struct Copy {
    std::string from;  // as Photo::path
    std::filesystem::path to;
    bool operator==(const Copy&) const = default;
};

struct Plan {
    std::filesystem::path folder;
    std::vector<Copy> copies;      // in planning order
    std::uint64_t duplicates = 0;  // photos left out for a hash an earlier photo had
    std::uint64_t undated = 0;     // planned copies of photos without a date
};

struct Done {
    std::uint64_t copied = 0;
    std::vector<std::string> failed;  // "{from}: {error}", or "{folder}: {error}" alone
};

// {"copied": n, "failed": [texts]}, the form the interface receives.
nlohmann::ordered_json to_json(const Done& done);

// What a destination name holds now.
enum class Presence : std::uint8_t {
    absent = 0,  // nothing of that name
    same = 1,    // a file of that name with the photo's content
    other = 2,   // a file of that name with other content, or one that cannot be read
};

// A photo's bytes by its Photo::path; the photos commands pass the Photos
// library reader, which also reads plain files.
using ByteSource = std::function<base::Result<std::string>(const std::string& from)>;
// After every copy, failed or not: (copies handled so far, copies in the plan).
using Progress = std::function<void(std::size_t done, std::size_t total)>;

// The calls that publish a finished ".velk-part" under its final name, both
// names in the one folder open as `folder`, each answering 0 or -1 with errno
// set, as the system calls do. Neither may ever replace an existing file.
// Tests swap them to act out file systems without hard links.
struct Publishing {
    using Call = std::function<int(int folder, const char* part, const char* final_name)>;
    Call link;              // linkat(2)
    Call rename_noreplace;  // renameat2 RENAME_NOREPLACE
    static Publishing system();
};

// folder/year/"%Y-%m[ place]"/name for a dated photo (UTC), else
// folder/"未注明日期"[/place]/name. The name is the source's last component
// (invalid UTF-8 replaced), or "photo" when it has none or it is "..". The
// place loses slashes, colons, backslashes and control characters, outer
// white space and leading full stops, so it is always one plain component.
// A date past year 9999 has no four-digit year and counts as 1 January 1970.
std::filesystem::path destination(const std::filesystem::path& folder, const Photo& photo);

// The path for n = 1; else "stem (n).ext" (or "stem (n)") in the same folder.
std::filesystem::path numbered(const std::filesystem::path& path, std::uint32_t n);

// The path as text in Unicode lower case: planned names that would collide on
// a case-insensitive file system share a key.
std::string name_key(const std::filesystem::path& path);

// Whether `path`, or failing that an entry of its folder whose name matches
// it case-insensitively, is there and holds the content with this hash.
// Without a hash nothing shows the file to be the photo, so a file that is
// there counts as other.
Presence there_on_disk(const std::filesystem::path& path, const std::optional<std::string>& hash);
// As above, with the photo's own bytes (read through `bytes`, then hashed)
// standing in when the catalogue has no hash for it.
Presence there_on_disk(const std::filesystem::path& path, const Photo& photo, const ByteSource& bytes);

// Nothing when the folder may take the copies: it does not exist yet, holds
// the marker, or holds nothing but ".DS_Store". Else the text to show:
// "{folder} is not a folder", "{folder} already holds other things; ...", or
// "{folder}: {error}" when it cannot be looked at.
std::optional<std::string> may_be_library(const std::filesystem::path& folder);

// Planned copies per top folder below `folder` (an empty key for a
// destination outside it), in byte order: years oldest first, then
// "未注明日期".
std::map<std::string, std::uint64_t> by_year(const Plan& plan, const std::filesystem::path& folder);

// Creates the folder with missing parents and writes the marker when it is
// missing; an existing marker is left as it is.
base::Result<void> mark(const std::filesystem::path& folder);

// Marks the plan's folder, then makes each copy in plan order. Copies go
// only below the plan's folder: the folders on the way are opened one by one
// without following links, so a link planted among them fails the copy and
// nothing is written where it points. A copy that fails (unreadable source,
// existing destination, a link on the way, full disk) is listed and leaves
// no ".velk-part" behind; the run goes on. A folder that cannot be
// marked ends the run at once with that one failure and no progress.
// A crash leaves every final name either absent or holding a whole, flushed
// copy; a stale ".velk-part" is removed by the next run to the same name.
Done run(const Plan& plan, const ByteSource& bytes, const Progress& progress,
         const Publishing& publishing = Publishing::system());

}  // namespace korvex::organize
