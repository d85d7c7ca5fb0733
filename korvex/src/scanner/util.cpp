/*
 * Decides which paths the scanner reads, gathers their size and times, hashes document packages
 * and finds the repository a file belongs to. The rule texts are compiled into rule sets, which
 * callers hand back to should_skip_file. Some documents may be folders on disk; these packages are
 * treated as one file, so their facts and hash are drawn from the regular files inside.
 * FolderFacts and RepoUrls carry state from one call to the next, to save repeated lookups for
 * neighbouring paths.
 */
#include "korvex/scanner/util.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ascii.hpp"
#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace korvex::scanner::util {
namespace {

constexpr std::string_view log_target = "korvex::scanner::util";

constexpr std::string_view root_ignore_rules = R"(# Paths the scanner never reads, gitignore format.
# Order matters: the last matching rule decides.

# Hidden files and folders
**/.*

# Version control
**/.git/
**/.hg/
**/.svn/

# Package managers and dependencies
**/node_modules/
**/.pnpm/
**/pnpm-store/
**/.yarn/
**/.yarn/*
**/vendor/
**/Pods/
**/.cargo/registry/**
**/.node-gyp/**

# Build output
**/target/
**/dist/
**/build/
**/out/
**/.next/
**/.nuxt/
**/.parcel-cache/
**/.turbo/
**/DerivedData/
**/*.o
**/*.obj
**/*.pyc
**/*.class
**/__pycache__/
**/.venv/
**/venv/
**/.tox/
**/.pytest_cache/

# Editors
**/.idea/
**/.vscode/
**/.fleet/
**/.history/

# System files and trash
**/.DS_Store
**/Thumbs.db
**/ehthumbs.db
**/.Trashes/**
**/.Recycle.Bin/**
**/OneNote_RecycleBin/

# Application and media bundles
**/*.app/
**/*.bundle/
**/*.aplibrary/
**/*.photolibrary/
**/*.plugin/
**/*.framework/
**/*.musiclibrary/

# Language package caches
**/go/pkg/**

# Private application data
**/Library/**
**/.ssh/**
**/.gnupg/**
**/.aws/**

# Sensitive application data
**/Library/Keychains/**
**/Library/Application Support/Google/Chrome/**
**/Library/Safari/**
**/Library/Group Containers/**
**/Library/Containers/**
**/Library/Caches/**
**/Library/Logs/**
**/Library/Saved Application State/**

# Token and cookie stores
**/Cookies*
**/Local Storage/**

# Litter and temporary files
**/.DS_Store
**/Thumbs.db
**/__pycache__/
**/*.swp
**/*.swo
**/*.tmp

# iCloud Drive
!**/Library/Mobile Documents/**

# Velk's own mail folder
!**/Library/Application Support/Velk/mail/**

# WeChat received files
!**/Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files/*/msg/file/**
!**/Library/Containers/com.tencent.xinWeChat/Data/Library/Application Support/com.tencent.xinWeChat/*/*/Message/MessageTemp/*/File/**

# Caches and web storage anywhere
**/*[Cc]ache/
**/*[Cc]aches/
**/Code Cache/
**/Service Worker/
**/IndexedDB/
**/Session Storage/
**/blob_storage/
**/WebKit/
)";

// Written as ignore patterns but read the other way round: a match means the file is kept. It is
// compiled without regard to case, so "IMG.JPG" matches "*.jpg". A line such as "#*.app" is a
// comment and has no effect.
constexpr std::string_view allowed_file_type_rules = R"(# Allowed file types for indexing

# Images
*.jpg
*.jpeg
*.png
*.gif
*.bmp
*.tiff
*.heic
*.raw
*.cr2
*.nef
*.arw
*.dng
*.svg
*.psd

# Video
*.mp4
*.mov
*.avi
*.mkv
*.m4v
*.wmv
*.flv
*.webm
*.3gp

# Documents
*.eml
*.emlx
*.pdf
*.epub
*.mobi
*.azw
*.doc
*.docx
*.xls
*.xlsx
*.xlsb
*.ppt
*.pptx
*.odt
*.ods
*.odp
*.txt
*.rtf
*.md
*.csv
*.tsv
#*.csv

# Design
*.ai
*.indd
*.sketch
*.fig
*.xd
*.cdr

# 3D models and drawings
*.stl
*.obj
*.fbx
*.blend
*.dae
*.3ds
*.max
*.dwg
*.dxf
*.dwt
*.sldprt
*.sldasm

# Audio
*.mp3
*.wav
*.flac
*.aac
*.m4a
*.ogg
*.wma
*.aiff
*.midi
*.als
*.flp

# Archives and disk images
*.zip
*.rar
*.7z
*.tar
*.gz
*.bz2
*.xz
*.iso
*.dmg
*.xip

# Notes
*.one
*.enex
*.notion

# Streams and bundles are not indexed
#*.m3u8
#*.app
#*.bundle
#*.aplibrary
#*.photolibrary
#*.plugin
#*.framework
)";

// The stated size must equal the number of names. A larger one would compile and fill the rest
// with empty entries, which an empty extension would then match.
constexpr std::array<std::string_view, 26> bundle_extensions = {
    "app",          "bundle",    "framework",     "plugin",      "kext",          "appex",        "prefPane",
    "qlgenerator",  "saver",     "xcodeproj",     "xcworkspace", "photoslibrary", "musiclibrary", "tvlibrary",
    "photolibrary", "aplibrary", "imovielibrary", "theater",     "logicx",        "band",         "fcpbundle",
    "pkg",          "key",       "pages",         "numbers",     "epub"};

// Extensions whose documents may be either a folder or a single zip file. They are compared
// exactly, so they must stay in lower case. The same names appear in bundle_extensions, which lets
// a caller tell these from other bundles.
constexpr std::array<std::string_view, 4> document_package_extensions = {"key", "pages", "numbers", "epub"};

// The Mac layout's eight, then the Linux trees that hold the system, kernel
// views and device nodes rather than a person's documents.
constexpr std::array<std::string_view, 18> system_places = {"/System", "/Library", "/Applications", "/Volumes/Preboot",
                                                            "/opt",    "/usr",     "/bin",          "/sbin",
                                                            "/proc",   "/sys",     "/dev",          "/run",
                                                            "/boot",   "/etc",     "/var",          "/lib",
                                                            "/lib64",  "/snap"};
// Removable media is mounted here, below a system tree.
constexpr std::string_view run_media = "/run/media";

// The sizes are compared first because std::equal is given no end for b and would read past a
// shorter one. Only ASCII letters are folded.
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return base::ascii_lower(x) == base::ascii_lower(y);
           });
}

// Whole leading components: "/run" holds "/run/x" but not "/runx".
bool under(std::string_view path, std::string_view place) {
    // The length test comes before the index: when path and place are equal there is no character
    // after the place to look at.
    return path.starts_with(place) && (path.size() == place.size() || path[place.size()] == '/');
}

// Tests for the four bytes that open a zip entry. A file that cannot be opened or holds fewer than
// four bytes fails the read and counts as no zip.
bool starts_as_zip(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::array<char, 4> head{};
    if (!in.read(head.data(), head.size())) return false;
    return head == std::array<char, 4>{'P', 'K', '\x03', '\x04'};
}

constexpr std::array<std::string_view, 3> public_code_hosts = {"github.com", "gitlab.com", "bitbucket.org"};

// libgit2 keeps process-wide state; it is set up once and kept for the
// life of the process.
void init_libgit2() {
    // A local static is initialised once even when several threads arrive together, so callers can
    // run this before each use of the library.
    static const int once = git_libgit2_init();
    (void)once;
}

struct RepositoryCloser {
    void operator()(git_repository* repository) const { git_repository_free(repository); }
};
struct RemoteCloser {
    void operator()(git_remote* remote) const { git_remote_free(remote); }
};

// Reads the address of the remote named "origin" from a repository that sits at the folder itself.
// Any failure, a missing origin or an address that is not UTF-8 gives no value, so callers cannot
// tell these apart.
std::optional<std::string> origin_of(const std::filesystem::path& folder) {
    init_libgit2();
    git_repository* raw_repository = nullptr;
    // NO_SEARCH keeps libgit2 from climbing to parent folders; RepoUrls does the climbing and
    // remembers each step.
    if (git_repository_open_ext(&raw_repository, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
        return std::nullopt;
    const std::unique_ptr<git_repository, RepositoryCloser> repository(raw_repository);
    git_remote* raw_remote = nullptr;
    if (git_remote_lookup(&raw_remote, repository.get(), "origin") != 0) return std::nullopt;
    // Declared after the repository and therefore freed before it, since a remote belongs to its
    // repository.
    const std::unique_ptr<git_remote, RemoteCloser> remote(raw_remote);
    const char* url = git_remote_url(remote.get());
    if (url == nullptr || !base::is_valid_utf8(url)) return std::nullopt;
    // The text is owned by the remote, which is freed on return, so it has to be copied out.
    return std::string(url);
}

// A time the file system did not supply becomes no value rather than the zero left in the struct,
// which would read as 1970.
std::optional<std::chrono::system_clock::time_point> time_of(const struct statx_timestamp& stamp, bool known) {
    if (!known) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
}

// The facts together with whether the entry is a symbolic link, which can only be true when the
// lookup did not follow links.
struct Stat {
    DiskFacts facts;
    bool is_link = false;
};

// The facts of `name` looked up from `folder` (AT_FDCWD or a descriptor),
// of the entry itself when `follow` is false; errors name `path`.
base::Result<Stat> stat_of(int folder, const char* name, const std::filesystem::path& path, bool follow) {
    struct statx facts {};
    if (::statx(folder, name, follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME,
                &facts) != 0)
        return std::unexpected(base::errno_error("stat", base::to_valid_utf8(path.native()), errno));
    // statx may succeed without filling each requested field; stx_mask tells which ones hold real
    // values. Creation time in particular is missing on some file systems.
    return Stat{DiskFacts{time_of(facts.stx_btime, (facts.stx_mask & STATX_BTIME) != 0),
                          time_of(facts.stx_mtime, (facts.stx_mask & STATX_MTIME) != 0), facts.stx_size,
                          S_ISREG(facts.stx_mode)},
                S_ISLNK(facts.stx_mode)};
}

base::Result<Stat> stat_of(const std::filesystem::path& path, bool follow) {
    return stat_of(AT_FDCWD, path.c_str(), path, follow);
}

// Follows links, so the facts are those of the target. A folder gets its own entry's facts here;
// counted_whole is what adds up a package.
base::Result<DiskFacts> own_facts(const std::filesystem::path& path) {
    auto stat = stat_of(path, true);
    if (!stat) return base::failed(stat);
    return stat->facts;
}

// Regular files below a folder, links not followed, unreadable entries passed over.
std::vector<std::filesystem::path> regular_files_under(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator
             it(folder, std::filesystem::directory_options::skip_permission_denied, error),
         end;
         !error && it != end; it.increment(error)) {
        // Kept apart from the walk's own error, so one unreadable entry is passed over while the
        // walk goes on. An error in the walk itself ends it, and the files found so far are
        // returned.
        std::error_code entry_error;
        // is_regular_file follows links and would accept a link to a file, hence the second test.
        if (it->is_regular_file(entry_error) && !it->is_symlink(entry_error)) files.push_back(it->path());
    }
    return files;
}

// Streams the file into the hasher in blocks of up to 64 KiB, so large files need little memory.
// When a read fails part of the content is already in the hasher, so the caller must drop that
// hasher, as hash_package does.
base::Result<void> feed_file(base::Blake3& hasher, const std::filesystem::path& path) {
    auto fd = base::open_regular_file(path);
    if (!fd) return base::failed(fd);
    std::array<std::uint8_t, 64 * 1024> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd->get(), buffer.data(), buffer.size());
        if (got == 0) return {};
        if (got < 0) {
            // A signal interrupted the read before any byte came; nothing was lost and the same
            // read is tried again.
            if (errno == EINTR) continue;
            return std::unexpected(base::errno_error("read", base::to_valid_utf8(path.native()), errno));
        }
        hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
    }
}

}  // namespace

std::string_view root_ignore_text() { return root_ignore_rules; }
std::string_view allowed_file_types_text() { return allowed_file_type_rules; }

// Turns rule text into a rule set, one pattern per line in the order given, because the last match
// decides. Blank lines and lines starting with "#" after trimming are dropped. A pattern that does
// not parse is logged under the name in `what` and left out, while the others still apply.
ignore_rules::RuleSet compile_rules(std::string_view text, const std::filesystem::path& root, bool case_insensitive,
                                    std::string_view what) {
    std::vector<ignore_rules::Pattern> patterns;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a newline: then end is npos, the whole rest was taken as the line
        // and the text is emptied. Adding 1 to npos would wrap to 0 and the loop would never
        // finish.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
        if (line.empty() || line.starts_with('#')) continue;
        auto pattern = ignore_rules::Pattern::parse(line, case_insensitive);
        if (!pattern) {
            base::log::warn(log_target, "Failed to add {} pattern '{}': {}", what, base::to_valid_utf8(line),
                            pattern.error().message);
            continue;
        }
        patterns.push_back(std::move(*pattern));
    }
    return ignore_rules::RuleSet(root, std::move(patterns));
}

ignore_rules::RuleSet build_root_matcher() { return compile_rules(root_ignore_rules, "/", false, "root"); }

namespace {

// The folder the file type rules are anchored at: HOME when set and not empty, otherwise the
// current directory, and "." if that cannot be read either.
std::filesystem::path allowed_types_root() {
    std::filesystem::path root = ".";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        root = home;
    } else {
        base::log::warn(log_target, "No home directory found, using current directory as fallback");
        std::error_code error;
        if (auto current = std::filesystem::current_path(error); !error) root = std::move(current);
    }
    return root;
}

}  // namespace

ignore_rules::RuleSet build_allowed_file_type_matcher() {
    return compile_rules(allowed_file_type_rules, allowed_types_root(), true, "file type");
}

// Joins the rule texts, the folder the type rules are anchored at and the system places into one
// string, so a change in one of them shows as a different text. The zero bytes keep neighbours
// apart: a path cannot contain one, so "/a" and "b" never read the same as "/ab".
std::string path_rules_text() {
    std::string text = std::string(root_ignore_rules) + '\0' + std::string(allowed_file_type_rules) + '\0' +
                       allowed_types_root().native() + '\0' + std::string(run_media);
    for (const std::string_view place : system_places) text.append(1, '\0').append(place);
    return text;
}

// Ignores ASCII case, so "PREFPANE" matches the listed "prefPane". The extension is expected
// without its dot.
bool is_bundle_extension(std::string_view ext) {
    return std::ranges::any_of(bundle_extensions,
                               [&](std::string_view known) { return equal_ascii_nocase(ext, known); });
}

bool is_document_package_extension(std::string_view lower_extension) {
    return std::ranges::find(document_package_extensions, lower_extension) != document_package_extensions.end();
}

bool is_system_path(const std::filesystem::path& path) {
    const std::string_view text = path.native();
    // Must come before the list, which holds "/run": "/run/media/disk/a.pdf" is not a system path,
    // but "/run/lock" is. The comparison is on the text alone, so links and ".." are not resolved.
    if (under(text, run_media)) return false;
    return std::ranges::any_of(system_places, [&](std::string_view place) { return under(text, place); });
}

// The extension alone is not enough, since a ".key" file may be something other than a
// presentation. It has to be a folder or a regular file that starts as a zip. Links are followed,
// and a path that cannot be examined is not a package.
bool is_document_package(const std::filesystem::path& path) {
    if (!is_document_package_extension(base::extension_of(path.native()))) return false;
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error) return false;
    if (std::filesystem::is_directory(status)) return true;
    return std::filesystem::is_regular_file(status) && starts_as_zip(path);
}

// Climbs from the path itself towards the root and returns the first folder with a package
// extension. For "/d/talk.key/Data/a.png" that is "/d/talk.key", provided it is a folder on disk.
// A zipped package has no paths below it and is not reported, even for itself.
std::optional<std::filesystem::path> enclosing_document(const std::filesystem::path& path) {
    for (std::filesystem::path at = path;; at = at.parent_path()) {
        std::error_code error;
        if (is_document_package_extension(base::extension_of(at.native())) && std::filesystem::is_directory(at, error))
            return at;
        // The root is its own parent and a relative path ends up empty; without both tests the
        // loop would not end.
        if (at == at.parent_path() || at.empty()) return std::nullopt;
    }
}

// The records below pass the path as it is: they are formatted only when
// written, and the debug form escapes bytes that are not UTF-8.
bool should_skip_file(const std::filesystem::path& path, const ignore_rules::RuleSet& allowed,
                      const ignore_rules::RuleSet& root) {
    // The order of the tests decides the outcome: system places and root rules win over everything
    // after them, and package extensions are settled before the allowed types are asked.
    if (is_system_path(path)) {
        base::log::debug(log_target, "Skipping system file: {:?}", path.native());
        return true;
    }
    if (root.ignores(path, false)) {
        base::log::debug(log_target, "skip file by root ignore: {:?}", path.native());
        return true;
    }
    if (is_document_package_extension(base::extension_of(path.native()))) {
        std::error_code error;
        const bool readable = std::filesystem::exists(path, error) && !error;
        // Skipped only when it exists and proves not to be a package. A path that is gone or
        // cannot be examined is kept, since its content could not be judged.
        return readable && !is_document_package(path);
    }
    // ignores() reports a match, and in this rule set a match means an allowed type, so the file
    // is kept.
    if (allowed.ignores(path, false)) {
        base::log::debug(log_target, "keep file match allowed type: {:?}", path.native());
        return false;
    }
    base::log::debug(log_target, "skip file not in allowed types: {:?}", path.native());
    return true;
}

bool holds_organiser_marker(const std::filesystem::path& folder) {
    std::error_code error;
    // The link itself is examined, so a symbolic link or a folder of this name does not count as
    // the marker.
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / ".velk-library", error));
}

namespace {

// A document package's facts are those of its files together.
DiskFacts counted_whole(const std::filesystem::path& path, const DiskFacts& facts) {
    // Plain files, zipped packages included, and ordinary folders keep the facts they came with;
    // only a package stored as a folder is added up.
    if (facts.is_file || !is_document_package(path)) return facts;
    // Size starts at 0 so the folder entry's own size is not counted, and the package is reported
    // as a file. Two inner files of 300 and 700 bytes give 1000.
    DiskFacts package{facts.created, facts.modified, 0, true};
    for (const auto& file : regular_files_under(path)) {
        if (const auto inner = own_facts(file)) {
            package.size += inner->size;
            // The newest time wins, starting from the folder's own. An edit to an inner file need
            // not touch the folder's time, so the folder alone could hide it.
            if (inner->modified && (!package.modified || *inner->modified > *package.modified))
                package.modified = inner->modified;
        }
    }
    return package;
}

}  // namespace

// Follows links: a link gives the facts of what it leads to. Use on_disk_unless_link where links
// must be told apart.
base::Result<DiskFacts> on_disk(const std::filesystem::path& path) {
    auto facts = own_facts(path);
    if (!facts) return facts;
    return counted_whole(path, *facts);
}

namespace {

// Three outcomes: an error when the lookup failed, no value when the entry is a link, and the
// facts otherwise. The lookup must not have followed links, or a link would pass as its target.
std::optional<base::Result<DiskFacts>> unless_link(const std::filesystem::path& path, base::Result<Stat> stat) {
    if (!stat) return base::Result<DiskFacts>(base::failed(stat));
    if (stat->is_link) return std::nullopt;
    return counted_whole(path, stat->facts);
}

}  // namespace

std::optional<base::Result<DiskFacts>> on_disk_unless_link(const std::filesystem::path& path) {
    return unless_link(path, stat_of(path, false));
}

// The text before the last slash: "/a/b" gives "/a", "/a" gives "/" and "a" gives nothing. The
// result points into the argument and lives no longer than it.
std::string_view folder_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return path.substr(0, slash == 0 ? 1 : slash);
}

// Gives the same answer as on_disk_unless_link, but looks the name up from an open descriptor of
// its folder, so the folder's path is not walked again for each file. The descriptor is kept until
// a path from another folder comes, so it pays to pass paths grouped by folder.
std::optional<base::Result<DiskFacts>> FolderFacts::on_disk_unless_link_in(const std::filesystem::path& path) {
    const std::string_view whole = path.native();
    const std::string_view folder = folder_of(whole);
    const std::size_t name_at = whole.rfind('/') + 1;
    // A name of its own is needed: "a/" names the folder, and "a" has none.
    if (folder.empty() || name_at == whole.size()) return on_disk_unless_link(path);
    if (!opened_ || folder != folder_) {
        folder_.assign(folder);
        // O_PATH: only looked up from, never read, so a folder without read
        // permission still serves, as it does a whole path.
        descriptor_.reset(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        // Set even when the open failed, so a folder that cannot be opened is not tried again for
        // each file in it; those files are looked up by their whole path.
        opened_ = true;
    }
    if (!descriptor_) return on_disk_unless_link(path);
    // The name is the tail of the path's own buffer and so ends in the terminator that statx
    // needs. For "/a/b.txt" name_at is 3.
    return unless_link(path, stat_of(descriptor_.get(), path.c_str() + name_at, path, false));
}

// Hashes a package folder as a series of relative path, zero byte and content for each regular
// file. Relative paths keep the hash the same when the package is moved or renamed. One file that
// cannot be read fails the whole hash, so a partial one is never returned.
base::Result<std::string> hash_package(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files = regular_files_under(folder);
    // A directory walk has no fixed order; without sorting, the same package could hash
    // differently from one run to the next.
    std::ranges::sort(files);
    base::Blake3 hasher;
    for (const auto& file : files) {
        hasher.update(base::to_valid_utf8(file.lexically_relative(folder).native()));
        // The length is given because a bare "\0" would be taken as an empty string. The zero byte
        // marks where the name ends and the content starts.
        hasher.update(std::string_view("\0", 1));
        if (auto fed = feed_file(hasher, file); !fed) return base::failed(fed);
    }
    return base::to_hex(hasher.finalize());
}

// Looks for a ".git" entry first, which is far cheaper than opening a repository and rules out
// most folders. It may be a folder, a file or a link, since only its presence is tested.
std::optional<std::string> own_repo_url(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder / ".git", error))) return std::nullopt;
    return origin_of(folder);
}

// Uses a cache that lasts for this one call. To ask about many paths, keep one RepoUrls and call
// of() on it.
std::optional<std::string> repo_url_for(const std::filesystem::path& path) { return RepoUrls().of(path); }

std::optional<std::string> RepoUrls::of(const std::filesystem::path& path) {
    // A folder given as the path (a document package) may be a repository itself.
    if (auto url = own_repo_url(path)) return url;
    // The root is its own parent and was just tested, so the search stops there.
    return path == path.parent_path() ? std::nullopt : of_folder(path.parent_path());
}

// Climbs until a folder yields an address, storing the answer for each folder passed. After
// "/a/b/c.txt", both "/a/b" and "/a" are known, and a sibling file needs no climb. Folders without
// a repository are stored too, and later changes on disk are not noticed. A repository without an
// origin does not stop the climb, so the one around it may answer.
std::optional<std::string> RepoUrls::of_folder(const std::filesystem::path& folder) {
    if (folder.empty()) return std::nullopt;
    if (const auto known = by_folder_.find(folder.native()); known != by_folder_.end()) return known->second;
    auto url = own_repo_url(folder);
    if (!url && folder != folder.parent_path()) url = of_folder(folder.parent_path());
    by_folder_.emplace(folder.native(), url);
    return url;
}

bool is_public_repo(std::string_view address) {
    // Host names ignore case, so "GitHub.com" has to match the lower-case list.
    const std::string lower = base::ascii_lower(address);
    return std::ranges::any_of(public_code_hosts,
                               [&](std::string_view host) { return lower.find(host) != std::string::npos; });
}

}  // namespace korvex::scanner::util
