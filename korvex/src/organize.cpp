#include "korvex/organize.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "velk_text/chars.hpp"

namespace korvex::organize {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t ms_per_day = 86'400'000;
constexpr std::string_view photos_library_scheme = "photos-library://";

// The system's own text for an errno, as the person sees it in "{}: {}".
base::Error os_error(int err) {
    return base::Error{err == ENOENT ? base::ErrorKind::not_found : base::ErrorKind::io, std::strerror(err), err};
}

std::string text_of(const fs::path& path) { return base::to_valid_utf8(path.native()); }

// The last named component: trailing slashes and "." say nothing about the
// name, and ".." must never become one, or a copy would land above its folder.
std::string source_name(std::string_view source) {
    std::string last;
    for (const fs::path& part : fs::path(source)) {
        const std::string& text = part.native();
        if (text.empty() || text == ".") continue;
        last = text;
    }
    if (last.empty() || last == ".." || last == "/") return "photo";
    return base::to_valid_utf8(last);
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string clean_place(std::string_view place) {
    std::u32string kept;
    for (const char32_t c : velk_text::to_chars(base::to_valid_utf8(place))) {
        if (c != U'/' && c != U':' && c != U'\\' && !is_control(c)) kept.push_back(c);
    }
    std::u32string_view trimmed = velk_text::trim_space(kept);
    while (!trimmed.empty() && trimmed.front() == U'.') trimmed.remove_prefix(1);
    return velk_text::to_utf8(velk_text::trim_space(trimmed));
}

// "%Y" and "%Y-%m" in UTC; chrono's civil calendar keeps the local zone out.
std::pair<std::string, std::string> year_and_month(std::int64_t taken_ms) {
    using namespace std::chrono;
    constexpr auto last_day = sys_days(year(9999) / December / 31);
    const std::int64_t day_count = taken_ms / ms_per_day;
    sys_days day{};
    if (day_count <= last_day.time_since_epoch().count()) day = sys_days(std::chrono::days(day_count));
    const year_month_day date(day);
    const int y = static_cast<int>(date.year());
    return {fmt::format("{:04}", y), fmt::format("{:04}-{:02}", y, static_cast<unsigned>(date.month()))};
}

// A path's components without the empty and "." ones, so that "/a/b/" and
// "/a/./b" compare as "/a/b" does.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> parts;
    for (const fs::path& part : path) {
        if (part.empty() || part == ".") continue;
        parts.push_back(part.native());
    }
    return parts;
}

// The path itself, or the first entry of its folder whose name matches it
// case-insensitively.
std::optional<fs::path> candidate(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return path;
    if (!path.has_parent_path() || !path.has_filename()) return std::nullopt;
    const std::string wanted = name_key(path.filename());
    std::error_code ec;
    fs::directory_iterator entries(path.parent_path(), ec);
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::path& found = entries->path();
        if (name_key(found.filename()) == wanted) return found;
    }
    return std::nullopt;
}

Presence compare_content(const fs::path& path, const std::optional<std::string>& hash) {
    if (!hash) return Presence::other;
    const auto digest = base::blake3_file(path);
    if (!digest) return Presence::other;
    return base::to_hex(*digest) == *hash ? Presence::same : Presence::other;
}

// The part file of a copy, by name in its folder; removed unless kept.
class PartFile {
public:
    PartFile(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() {
        if (!kept_) ::unlinkat(folder_, name_.c_str(), 0);
    }
    const char* name() const { return name_.c_str(); }
    void keep() { kept_ = true; }

private:
    int folder_;
    std::string name_;
    bool kept_ = false;
};

// File systems without hard links (vfat, exFAT, some network shares) say so
// with one of these; any other error, EEXIST above all, is the copy's own.
bool links_refused(int err) { return err == EPERM || err == EOPNOTSUPP || err == EXDEV || err == ENOSYS; }

// Gives the final name to the finished part file without ever replacing a
// file there; on success the part path may or may not still exist.
base::Result<void> publish(int folder, PartFile& part, const char* to, const Publishing& publishing) {
    if (publishing.link(folder, part.name(), to) == 0) return {};
    const int link_err = errno;
    if (!links_refused(link_err)) return std::unexpected(os_error(link_err));
    if (publishing.rename_noreplace(folder, part.name(), to) == 0) {
        part.keep();
        return {};
    }
    const int rename_err = errno;
    if (rename_err == EEXIST) return std::unexpected(os_error(rename_err));
    return base::fail(base::ErrorKind::unavailable,
                      fmt::format("this file system allows neither a hard link ({}) nor a rename that cannot "
                                  "replace a file ({})",
                                  std::strerror(link_err), std::strerror(rename_err)),
                      rename_err);
}

// The source's modification time, when it is a file of this machine.
std::optional<timespec> source_mtime(const std::string& from) {
    if (from.starts_with(photos_library_scheme)) return std::nullopt;
    struct stat info {};
    if (::stat(from.c_str(), &info) != 0) return std::nullopt;
    return info.st_mtim;
}

// The folder that is to hold `to`, opened step by step from the library's
// own folder: each folder on the way is made when missing and opened without
// following a link, so a folder swapped for a link to elsewhere (or a file)
// stops the copy instead of taking it outside the library.
base::Result<base::UniqueFd> open_destination_folder(const fs::path& library, const fs::path& to) {
    const std::vector<std::string> root = components(library);
    const std::vector<std::string> parts = components(to);
    const bool below = parts.size() > root.size() && std::equal(root.begin(), root.end(), parts.begin());
    if (!below || std::find(parts.begin() + root.size(), parts.end(), "..") != parts.end())
        return base::fail(base::ErrorKind::invalid_input, fmt::format("{} is not inside the library", text_of(to)));
    base::UniqueFd folder(::open(library.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::unexpected(os_error(errno));
    fs::path walked = library;
    for (auto step = parts.begin() + root.size(); step + 1 != parts.end(); ++step) {
        walked /= *step;
        if (::mkdirat(folder.get(), step->c_str(), 0755) != 0 && errno != EEXIST)
            return std::unexpected(os_error(errno));
        base::UniqueFd next(::openat(folder.get(), step->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A link answers ENOTDIR (or ELOOP) here, as a file does.
        if (!next && (errno == ENOTDIR || errno == ELOOP))
            return base::fail(base::ErrorKind::invalid_input,
                              fmt::format("{} is a link or a file, not a folder", text_of(walked)));
        if (!next) return std::unexpected(os_error(errno));
        folder = std::move(next);
    }
    return folder;
}

base::Result<void> copy_one(const fs::path& library, const Copy& copy, const ByteSource& bytes,
                            const Publishing& publishing) {
    auto content = bytes(copy.from);
    if (!content) return base::failed(content);

    auto folder = open_destination_folder(library, copy.to);
    if (!folder) return base::failed(folder);
    const std::string name = copy.to.filename().native();

    // A leftover of a crash is ours to clear; O_EXCL then refuses whatever
    // else might still sit there (a folder, a racing writer's file).
    PartFile part(folder->get(), name + std::string(part_suffix));
    ::unlinkat(folder->get(), part.name(), 0);
    base::UniqueFd fd(::openat(folder->get(), part.name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        part.keep();  // whatever is there is not ours
        return std::unexpected(os_error(errno));
    }

    if (!base::write_all(fd.get(), *content)) return std::unexpected(os_error(errno));
    if (const auto mtime = source_mtime(copy.from)) {
        const timespec times[2] = {{0, UTIME_OMIT}, *mtime};
        ::futimens(fd.get(), times);  // a copy with today's time is still a good copy
    }
    if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));

    if (auto published = publish(folder->get(), part, name.c_str(), publishing); !published) return published;
    // The new name is durable only once its folder is; the part file's removal need not be.
    if (::fsync(folder->get()) != 0) return std::unexpected(os_error(errno));
    return {};
}

int system_link(int folder, const char* from, const char* to) { return ::linkat(folder, from, folder, to, 0); }

int system_rename_noreplace(int folder, const char* from, const char* to) {
    return ::renameat2(folder, from, folder, to, RENAME_NOREPLACE);
}

}  // namespace

nlohmann::ordered_json to_json(const Done& done) {
    return nlohmann::ordered_json{{"copied", done.copied}, {"failed", done.failed}};
}

Publishing Publishing::system() { return Publishing{.link = system_link, .rename_noreplace = system_rename_noreplace}; }

fs::path destination(const fs::path& folder, const Photo& photo) {
    const std::string name = source_name(photo.path);
    const std::string place = clean_place(photo.place);
    if (photo.taken_ms < 1) {
        fs::path below = folder / std::string(undated_folder);
        if (!place.empty()) below /= place;
        return below / name;
    }
    const auto [year, month] = year_and_month(photo.taken_ms);
    return folder / year / (place.empty() ? month : month + " " + place) / name;
}

fs::path numbered(const fs::path& path, std::uint32_t n) {
    if (n == 1) return path;
    std::string name = fmt::format("{} ({})", text_of(path.stem()), n);
    if (path.has_extension()) name += "." + text_of(path.extension()).substr(1);
    return path.parent_path() / name;
}

std::string name_key(const fs::path& path) { return velk_text::lower_text(text_of(path)); }

Presence there_on_disk(const fs::path& path, const std::optional<std::string>& hash) {
    const auto found = candidate(path);
    if (!found) return Presence::absent;
    return compare_content(*found, hash);
}

Presence there_on_disk(const fs::path& path, const Photo& photo, const ByteSource& bytes) {
    const auto found = candidate(path);
    if (!found) return Presence::absent;
    if (photo.hash) return compare_content(*found, photo.hash);
    const auto content = bytes(photo.path);
    if (!content) return Presence::other;
    return compare_content(*found, base::blake3_hex(*content));
}

std::optional<std::string> may_be_library(const fs::path& folder) {
    const std::string shown = text_of(folder);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        // Only a folder that is not there yet is fine: mark() makes it. One
        // under a file, or behind a locked door, could never take the copies.
        if (errno == ENOENT) return std::nullopt;
        return fmt::format("{}: {}", shown, std::strerror(errno));
    }
    struct stat marker {};
    if (::stat((folder / std::string(marker_name)).c_str(), &marker) == 0 && S_ISREG(marker.st_mode)) {
        return std::nullopt;
    }
    if (!S_ISDIR(info.st_mode)) return fmt::format("{} is not a folder", shown);

    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec) return fmt::format("{}: {}", shown, ec.message());
    bool other = false;
    for (; !other && entries != fs::directory_iterator(); entries.increment(ec)) {
        other = entries->path().filename() != ".DS_Store";
    }
    // An entry that cannot be read might be anything.
    if (other || ec) {
        return fmt::format("{} already holds other things; choose an empty folder, or one Velk organized before",
                           shown);
    }
    return std::nullopt;
}

std::map<std::string, std::uint64_t> by_year(const Plan& plan, const fs::path& folder) {
    const std::vector<std::string> root = components(folder);
    std::map<std::string, std::uint64_t> counts;
    for (const Copy& copy : plan.copies) {
        const std::vector<std::string> parts = components(copy.to);
        const bool below = parts.size() > root.size() && std::equal(root.begin(), root.end(), parts.begin());
        ++counts[below ? base::to_valid_utf8(parts[root.size()]) : std::string()];
    }
    return counts;
}

base::Result<void> mark(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    const fs::path marker = folder / std::string(marker_name);
    struct stat info {};
    if (::lstat(marker.c_str(), &info) == 0) return {};
    if (errno != ENOENT) return std::unexpected(os_error(errno));
    auto written = base::write_file_atomic(marker, marker_text, 0644);
    if (!written) return base::failed(written);
    return {};
}

Done run(const Plan& plan, const ByteSource& bytes, const Progress& progress, const Publishing& publishing) {
    Done done;
    if (auto marked = mark(plan.folder); !marked) {
        done.failed.push_back(fmt::format("{}: {}", text_of(plan.folder), marked.error().message));
        return done;
    }
    const std::size_t total = plan.copies.size();
    for (std::size_t i = 0; i < total; ++i) {
        const Copy& copy = plan.copies[i];
        if (auto made = copy_one(plan.folder, copy, bytes, publishing); made) {
            ++done.copied;
        } else {
            done.failed.push_back(fmt::format("{}: {}", base::to_valid_utf8(copy.from), made.error().message));
        }
        if (progress) progress(i + 1, total);
    }
    return done;
}

}  // namespace korvex::organize
