/*
 * Picks a free name for a zip, has it written under a temporary name beside the target, and puts
 * it in place without replacing anything already there. The finished part is hard-linked to the
 * target; where linking fails for another reason than a taken name, it is copied into a newly
 * created file. A hidden work folder in the same directory lives as long as its WorkFolder object.
 * Finding a name free is only a first look: the link or the exclusive open decides.
 */
#include "morva/export_/placement.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "morva/export_/texts.hpp"

namespace morva::export_::placement {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;

// Looks at the name itself without following links, so a dangling link counts as taken. A status
// that cannot be read counts as free, which leaves the real error to the later open or link.
bool taken(const fs::path& path) {
    std::error_code error;
    const auto type = fs::symlink_status(path, error).type();
    return !error && type != fs::file_type::not_found && type != fs::file_type::none;
}

std::string display(const fs::path& path) { return path.string(); }

base::Error io_error(const fs::path& path, int error) {
    return {ErrorKind::io, fmt::format("{}: {}", display(path), std::strerror(error)), error};
}

base::Result<void> copy_bytes(int from, int to, const fs::path& target, const Seams& seams) {
    std::vector<char> chunk(65536);
    while (true) {
        const ssize_t got = ::read(from, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(io_error(target, errno));
        if (got == 0) return {};
        for (ssize_t at = 0; at < got;) {
            const ssize_t put = seams.write(to, chunk.data() + at, static_cast<std::size_t>(got - at));
            if (put < 0 && errno == EINTR) continue;
            // A write of zero bytes sets no errno and could repeat forever, so it is reported as
            // EIO.
            if (put <= 0) return std::unexpected(io_error(target, put < 0 ? errno : EIO));
            at += put;
        }
    }
}

constexpr std::string_view work_prefix = ".velk-export-";

// mkdtemp fills in six characters, so the sweep passes over longer or shorter names that merely
// share the prefix.
bool work_folder_name(std::string_view name) {
    return name.size() == work_prefix.size() + 6 && name.starts_with(work_prefix);
}

}  // namespace

// Callers may pass other functions instead; those must set errno on failure, because copy_bytes
// and place_new read it.
const Seams& system_calls() {
    static const Seams calls{
        .link = [](const char* from, const char* to) { return ::link(from, to); },
        .write = [](int fd, const void* bytes, std::size_t size) { return ::write(fd, bytes, size); }};
    return calls;
}

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

// The offset holds for the given moment, daylight saving included: 19800 seconds east of UTC give
// 330.
std::int32_t offset_minutes(std::time_t at) {
    std::tm local{};
    if (::localtime_r(&at, &local) == nullptr) return 0;
    return static_cast<std::int32_t>(local.tm_gmtoff / 60);
}

std::string default_name(std::int32_t offset, std::int64_t at_ms) {
    return "velk-export-" + texts::day_and_time(at_ms, offset).day + ".zip";
}

fs::path place(const fs::path& folder, std::int32_t offset, std::int64_t at_ms) {
    const std::string name = default_name(offset, at_ms);
    fs::path candidate = folder / name;
    if (!taken(candidate)) return candidate;
    const auto dot = name.rfind('.');
    // With "a.zip" taken, the next tries are "a (2).zip" and "a (3).zip".
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string tail = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    for (int n = 2;; ++n) {
        candidate = folder / fmt::format("{} ({}){}", stem, n, tail);
        if (!taken(candidate)) return candidate;
    }
}

fs::path zip_named(std::string_view to) {
    // Only what follows the last slash is judged: "x.zip/out" becomes "x.zip/out.zip", "a.ZIP"
    // stays, and ".zip" becomes ".zip.zip" because a leading dot starts no ending.
    const auto slash = to.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? to : to.substr(slash + 1);
    const auto dot = last.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && base::ascii_lower(last.substr(dot + 1)) == "zip")
        return fs::path(to);
    return fs::path(std::string(to) + ".zip");
}

std::string already_there(const fs::path& path) { return display(path) + " is already there; save it somewhere else"; }

base::Result<Part> make_part(const fs::path& target) {
    for (int n = 1;; ++n) {
        fs::path path = target;
        path += n == 1 ? std::string(".part") : fmt::format(".part-{}", n);
        // O_EXCL makes the name check and the creation one step, so two exports with the same
        // target get different parts. Only a taken name leads to another try.
        base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd) return Part{std::move(path), std::move(fd)};
        if (errno != EEXIST) return std::unexpected(io_error(path, errno));
    }
}

base::Result<WorkFolder> WorkFolder::create(const fs::path& target) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    base::remove_left_behind(folder, work_folder_name);
    for (;;) {
        // mkdtemp writes the final name over the pattern, so each round needs a fresh one.
        std::string pattern = (folder / (std::string(work_prefix) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(io_error(folder, errno));
        auto live = base::LiveMark::take(pattern);
        // Gone: another export's sweep took it before it was marked, so a new one.
        // Still there: a file system without locks, where it goes unmarked.
        if (live || taken(pattern)) return WorkFolder(fs::path(pattern), std::move(live));
    }
}

WorkFolder::~WorkFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

base::Result<void> copy_new(const fs::path& source, const fs::path& target, const Seams& seams) {
    base::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) {
        if (errno == EEXIST) return base::fail(ErrorKind::already_exists, already_there(target), EEXIST);
        return std::unexpected(io_error(target, errno));
    }
    // Armed only after the exclusive open has succeeded, so that a file made by someone else never
    // comes under the guard.
    base::TempFileGuard broken(target);
    auto in = base::open_regular_file(source);
    if (!in)
        return base::fail(ErrorKind::io, fmt::format("{}: {}", display(target), in.error().message), in.error().code);
    if (auto copied = copy_bytes(in->get(), out.get(), target, seams); !copied) return copied;
    if (::fsync(out.get()) != 0) return std::unexpected(io_error(target, errno));
    // Closing can still report a failed write, so the copy is kept only after it.
    if (::close(out.release()) != 0) return std::unexpected(io_error(target, errno));
    broken.keep();
    return {};
}

base::Result<void> place_new(const fs::path& part, const fs::path& target, const Seams& seams) {
    std::error_code ignored;
    // A hard link fails with EEXIST where a rename would replace the target. Afterwards both names
    // lead to the same file, and dropping the part leaves just the target.
    if (seams.link(part.c_str(), target.c_str()) == 0) {
        fs::remove(part, ignored);
        return {};
    }
    if (errno == EEXIST) {
        fs::remove(part, ignored);
        return base::fail(ErrorKind::already_exists, already_there(target), EEXIST);
    }
    auto copied = copy_new(part, target, seams);
    if (copied) {
        fs::remove(part, ignored);
        return {};
    }
    // With nothing at the target, the part is the only finished zip left, so it stays and the
    // message says where.
    if (!taken(target)) {
        copied.error().message += "; what was made is kept as " + display(part);
        return copied;
    }
    fs::remove(part, ignored);
    return copied;
}

}  // namespace morva::export_::placement
