#pragma once
// The scanner's built-in rules and the path tests the walk, the cataloguer
// and the watcher share: which files and folders are read, which folders are
// whole documents, and whether a folder lies in a public code repository.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "korvex/scanner/ignore_rules.hpp"

namespace korvex::scanner::util {

// The built-in rule texts, one gitignore pattern a line.
std::string_view root_ignore_text();
std::string_view allowed_file_types_text();

// Everything that decides from a path alone whether the default filter
// drops a file: both rule texts, the allowed types' root and the system
// places. Equal texts mean equal verdicts on any path, whatever lies on disk.
std::string path_rules_text();

// Compiles a rule text: blank lines and "#" comments are passed over, a line
// that does not parse is logged ("Failed to add {what} pattern ...") and left
// out. `what` is "root" or "file type".
ignore_rules::RuleSet compile_rules(std::string_view text, const std::filesystem::path& root, bool case_insensitive,
                                    std::string_view what);
// The root rules: rooted at "/", case-sensitive.
ignore_rules::RuleSet build_root_matcher();
// The allowed types: rooted at the home folder (else the current folder),
// case-insensitive.
ignore_rules::RuleSet build_allowed_file_type_matcher();

// The 26 folder extensions whose folders are opaque bundles, ASCII case ignored.
bool is_bundle_extension(std::string_view extension);
// "key", "pages", "numbers", "epub".
bool is_document_package_extension(std::string_view lower_extension);

// System places, whole leading components compared: the eight of the Mac
// layout plus Linux's own system trees (/proc, /sys, /dev, /run but not
// /run/media, and the rest), so a root of "/" never reads kernel files.
bool is_system_path(const std::filesystem::path& path);

// A document-package extension on a folder, or on a zip file.
bool is_document_package(const std::filesystem::path& path);
// The path or its nearest ancestor that is a folder with a document-package
// extension.
std::optional<std::filesystem::path> enclosing_document(const std::filesystem::path& path);

// Whether the walk drops a file: system place, root rules, document-package
// check, then the allowed types.
bool should_skip_file(const std::filesystem::path& path, const ignore_rules::RuleSet& allowed,
                      const ignore_rules::RuleSet& root);

// A regular file ".velk-library" inside marks the photo organiser's output.
bool holds_organiser_marker(const std::filesystem::path& folder);

struct DiskFacts {
    std::optional<std::chrono::system_clock::time_point> created;  // absent where the file system keeps none
    std::optional<std::chrono::system_clock::time_point> modified;
    std::uint64_t size = 0;
    bool is_file = false;
    bool operator==(const DiskFacts&) const = default;
};

// A path's facts, links followed. A document-package folder counts as one
// file: its regular files' sizes summed, the latest modification inside.
base::Result<DiskFacts> on_disk(const std::filesystem::path& path);
// As on_disk from one stat of the path itself, which for a path that is no
// link gives its facts; none for a link, whose target is to be judged first.
std::optional<base::Result<DiskFacts>> on_disk_unless_link(const std::filesystem::path& path);

// The folder part of a path's bytes, up to its last "/": where on_disk_unless_link_in
// looks the path's last name up. Empty for a path with no "/".
std::string_view folder_of(std::string_view path);

// on_disk_unless_link over paths that mostly share the folder of the path
// before: the folder is held open and each stat resolves the last name in
// it, where a whole path is walked from the root again for every file. A
// path in another folder opens that one instead. A folder that cannot be
// opened leaves its paths to be stat'ed whole, so each gives the answer and
// the error it would alone. Kept for one batch's look: a folder moved or
// replaced meanwhile is still the one held.
class FolderFacts {
public:
    std::optional<base::Result<DiskFacts>> on_disk_unless_link_in(const std::filesystem::path& path);

private:
    std::string folder_;
    base::UniqueFd descriptor_;
    bool opened_ = false;
};

// BLAKE3 of a folder's regular files in sorted order, each as its relative
// path, a zero byte and its content: bundles with the same names and
// contents hash alike wherever they lie. Lower-case hex.
base::Result<std::string> hash_package(const std::filesystem::path& folder);

// The "origin" address of the nearest repository holding the path, looking
// at the path and then each ancestor that holds a ".git" entry; a repository
// that cannot be opened, has no "origin" or an address that is not valid
// UTF-8 is passed over.
std::optional<std::string> repo_url_for(const std::filesystem::path& path);
// repo_url_for over many paths, each folder looked at once: a batch's files
// share their folders, and every folder up to the root would otherwise be
// asked for its ".git" once per file. Kept for one batch, so a repository
// made since is seen by the next.
class RepoUrls {
public:
    std::optional<std::string> of(const std::filesystem::path& path);

private:
    std::optional<std::string> of_folder(const std::filesystem::path& folder);
    // The nearest repository's address, by the folder's own bytes.
    std::unordered_map<std::string, std::optional<std::string>> by_folder_;
};
// The "origin" address of a repository whose ".git" entry lies in exactly
// this folder; the walk uses it to test each folder once on the way down.
std::optional<std::string> own_repo_url(const std::filesystem::path& folder);
// The address names a public code host (GitHub, GitLab, Bitbucket) in any
// form, web or SSH, whatever the repository's visibility.
bool is_public_repo(std::string_view address);

}  // namespace korvex::scanner::util
