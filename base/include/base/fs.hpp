#pragma once
// Files the safe way: whole-file writes that a crash cannot half-apply, reads
// with a size cap, private folders, and temporaries that clean up after
// themselves.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace base {

// Removes a temporary file when it goes, unless keep() says the file was
// put in place (renamed) or is wanted after all.
class TempFileGuard {
public:
    explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    ~TempFileGuard();
    void keep() { path_.clear(); }

private:
    std::filesystem::path path_;
};

// Owns a file descriptor and closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept;
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Replaces `target` with `data` so that readers and a crash see either the old
// content or the new, never a mix: writes a temporary beside it (created with
// `mode`, umask aside), syncs it, renames it over the target and syncs the
// folder. On failure the temporary is gone and the old target untouched.
Result<void> write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> data,
                               mode_t mode = 0600);
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view data, mode_t mode = 0600);

// Writes every byte of `bytes` to `fd`, retrying EINTR. False when a write
// fails, with errno saying why (EAGAIN on a full non-blocking pipe; EIO when
// write(2) accepted nothing); how much went out before then is unknown.
// Async-signal-safe: it calls only write(2) and touches only errno, so a
// crash handler may use it.
[[nodiscard]] bool write_all(int fd, std::string_view bytes) noexcept;

// The whole file, refusing (invalid_input) one longer than max_bytes.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Opens a regular file for reading; refuses folders, devices and pipes without
// blocking on them (opening a FIFO would wait for a writer).
Result<UniqueFd> open_regular_file(const std::filesystem::path& path);

// Creates the folder and missing parents with mode 0700, or removes group and
// other permissions from an existing one.
Result<void> ensure_private_dir(const std::filesystem::path& path);

// A fresh 0700 folder owned by this user, under $XDG_RUNTIME_DIR when that is
// set and usable (memory-backed, per-user) and otherwise $TMPDIR or /tmp.
// Removed with everything in it when the object goes.
class PrivateTempDir {
public:
    struct File {
        std::filesystem::path path;
        UniqueFd fd;
    };

    static Result<PrivateTempDir> create();

    PrivateTempDir(PrivateTempDir&& other) noexcept;
    PrivateTempDir& operator=(PrivateTempDir&& other) noexcept;
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;
    ~PrivateTempDir();

    const std::filesystem::path& path() const { return path_; }

    // A new 0600 file named `name` inside, open for reading and writing;
    // already_exists when the name is taken. `name` must be a plain file name.
    Result<File> create_file(std::string_view name) const;

private:
    explicit PrivateTempDir(std::filesystem::path path) : path_(std::move(path)) {}
    void remove() noexcept;

    std::filesystem::path path_;
};

}  // namespace base
