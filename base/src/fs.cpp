#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <fmt/core.h>

#include "base/encoding.hpp"
#include "base/uuid.hpp"

namespace base {
namespace fs = std::filesystem;

namespace {

std::unexpected<Error> failed(std::string_view operation, const fs::path& path) {
    return std::unexpected(errno_error(operation, path.native(), errno));
}

fs::path folder_of(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

// Hidden, named after the target so a leftover from a power cut is
// recognisable, and cut short so the name stays under NAME_MAX.
fs::path temporary_beside(const fs::path& target) {
    std::array<std::uint8_t, 8> noise;
    random_bytes(noise);
    const std::string name = target.filename().native().substr(0, 200);
    return folder_of(target) / fmt::format(".{}.{}.tmp", name, to_hex(noise));
}

Result<void> sync_folder(const fs::path& folder) {
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return failed("open folder", folder);
    if (::fsync(fd.get()) != 0) return failed("sync folder", folder);
    return {};
}

// A root for temporaries must be ours, or sticky like /tmp, so that nobody
// else can rename or delete our folder inside it.
bool usable_temp_root(const char* value) {
    struct stat info {};
    return value != nullptr && fs::path(value).is_absolute() && ::stat(value, &info) == 0 && S_ISDIR(info.st_mode) &&
           (info.st_uid == ::geteuid() || (info.st_mode & S_ISVTX) != 0) && ::access(value, W_OK | X_OK) == 0;
}

fs::path temp_root() {
    for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* value = std::getenv(variable);
        if (usable_temp_root(value)) return value;
    }
    return "/tmp";
}

bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

TempFileGuard::~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

bool write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return false;
        if (written == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) noexcept {
    // close() frees the descriptor even when it reports an error, so there is
    // nothing to retry; callers that need the error close explicitly.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<void> write_file_atomic(const fs::path& target, std::span<const std::uint8_t> data, mode_t mode) {
    const fs::path temporary = temporary_beside(target);
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) return failed("create", target);
    TempFileGuard guard(temporary);
    // open() applied the umask, which only narrows; the caller asked for exactly `mode`.
    if (::fchmod(fd.get(), mode) != 0) return failed("set mode of", target);
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    if (!write_all(fd.get(), bytes)) return failed("write", target);
    if (::fsync(fd.get()) != 0) return failed("sync", target);
    // close() can be the first to report a failed write-back (NFS).
    if (::close(fd.release()) != 0) return failed("close", target);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return failed("replace", target);
    guard.keep();
    // The new name survives a crash only once the folder is on disk.
    return sync_folder(folder_of(target));
}

Result<void> write_file_atomic(const fs::path& target, std::string_view data, mode_t mode) {
    return write_file_atomic(target, byte_span(data), mode);
}

Result<UniqueFd> open_regular_file(const fs::path& path) {
    // O_NONBLOCK keeps open() of a FIFO from waiting; reads of regular files ignore it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return failed("open", path);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return failed("stat", path);
    if (!S_ISREG(info.st_mode)) {
        return fail(ErrorKind::invalid_input, fmt::format("open {}: not a regular file", path.native()));
    }
    return fd;
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
    auto fd = open_regular_file(path);
    if (!fd) return base::failed(fd);
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return failed("stat", path);

    // One byte past the cap tells a file that is too long from one that fits
    // exactly; the size is only a hint (files under /proc report 0).
    const std::size_t limit = max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
    std::string content(std::min(limit, static_cast<std::size_t>(info.st_size) + 1), '\0');
    std::size_t used = 0;
    while (used < limit) {
        if (used == content.size()) content.resize(std::min(limit, std::max<std::size_t>(used * 2, 4096)));
        const ssize_t got = ::read(fd->get(), content.data() + used, content.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            return failed("read", path);
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    if (used > max_bytes) {
        return fail(ErrorKind::invalid_input, fmt::format("read {}: larger than {} bytes", path.native(), max_bytes));
    }
    content.resize(used);
    return content;
}

Result<void> ensure_private_dir(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) return failed("stat", path);
        fs::path prefix;
        for (const auto& part : path) {
            prefix /= part;
            // EEXIST: an existing parent, or a racing creator of the same folder.
            if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return failed("create folder", prefix);
        }
        if (::stat(path.c_str(), &info) != 0) return failed("stat", path);
    }
    if (!S_ISDIR(info.st_mode)) {
        return fail(ErrorKind::already_exists, fmt::format("create folder {}: not a folder", path.native()));
    }
    if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), info.st_mode & 07700) != 0) {
        return failed("restrict permissions of", path);
    }
    return {};
}

Result<PrivateTempDir> PrivateTempDir::create() {
    std::string name_template = (temp_root() / "velk-XXXXXX").native();
    // mkdtemp() makes a new, unique folder with mode 0700.
    if (::mkdtemp(name_template.data()) == nullptr) return failed("create temporary folder", name_template);
    return PrivateTempDir(fs::path(std::move(name_template)));
}

PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

PrivateTempDir::~PrivateTempDir() { remove(); }

void PrivateTempDir::remove() noexcept {
    if (path_.empty()) return;
    std::error_code ignored;  // nothing useful to do about it in a destructor
    fs::remove_all(path_, ignored);
    path_.clear();
}

Result<PrivateTempDir::File> PrivateTempDir::create_file(std::string_view name) const {
    if (!is_plain_file_name(name)) {
        return fail(ErrorKind::invalid_input, fmt::format("temporary file name \"{}\" is not a plain name", name));
    }
    fs::path path = path_ / name;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
        Error error = errno_error("create", path.native(), errno);
        if (error.code == EEXIST) error.kind = ErrorKind::already_exists;
        return std::unexpected(std::move(error));
    }
    return File{std::move(path), std::move(fd)};
}

}  // namespace base
