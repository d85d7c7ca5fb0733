#include "velk_terminal/updater/package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"

namespace velk_terminal::updater::package {
namespace {

namespace fs = std::filesystem;
constexpr const char* log_target = "velk_terminal::updater";

struct ArchiveFree {
    void operator()(::archive* reader) const noexcept { archive_read_free(reader); }
};

base::Error refused(std::string what) { return base::Error{base::ErrorKind::invalid_input, std::move(what)}; }

std::string staging_prefix(const fs::path& install) { return "." + install.filename().string() + ".update-"; }

// A member's path inside the install, or nothing for one that could leave it.
std::optional<fs::path> inside(std::string_view name) {
    while (name.starts_with("./")) name.remove_prefix(2);
    if (name.empty() || name == "." || name.starts_with('/')) return std::nullopt;
    const fs::path path(name);
    for (const auto& part : path)
        if (part == "..") return std::nullopt;
    return path.lexically_normal();
}

base::Result<void> sync_path(const fs::path& path, int flags) {
    const base::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(base::errno_error("open", path.string(), errno));
    if (::fsync(fd.get()) != 0) return std::unexpected(base::errno_error("sync", path.string(), errno));
    return {};
}

base::Result<void> write_member(::archive* reader, const fs::path& target, mode_t mode, std::uint64_t& written,
                                const Limits& limits) {
    const base::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) return std::unexpected(base::errno_error("create", target.string(), errno));
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) return std::unexpected(refused(fmt::format("the package is damaged: {}", archive_error_string(reader))));
        written += size;
        if (written > limits.max_bytes)
            return std::unexpected(refused(fmt::format("the package unpacks to more than {}", base::http::size_text(limits.max_bytes))));
        const auto* bytes = static_cast<const char*>(block);
        if (::lseek(fd.get(), offset, SEEK_SET) < 0) return std::unexpected(base::errno_error("seek", target.string(), errno));
        for (std::size_t done = 0; done < size;) {
            const ssize_t put = ::write(fd.get(), bytes + done, size - done);
            if (put < 0) return std::unexpected(base::errno_error("write", target.string(), errno));
            done += static_cast<std::size_t>(put);
        }
    }
    if (::fsync(fd.get()) != 0) return std::unexpected(base::errno_error("sync", target.string(), errno));
    return {};
}

base::Result<void> unpack_into(const fs::path& archive, const fs::path& staged, const Limits& limits) {
    const std::unique_ptr<::archive, ArchiveFree> reader(archive_read_new());
    archive_read_support_format_tar(reader.get());
    archive_read_support_filter_all(reader.get());
    if (archive_read_open_filename(reader.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK)
        return std::unexpected(refused(fmt::format("the package is not a tar: {}", archive_error_string(reader.get()))));
    std::uint64_t members = 0;
    std::uint64_t written = 0;
    std::vector<fs::path> folders{staged};
    for (;;) {
        ::archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK)
            return std::unexpected(refused(fmt::format("the package is damaged: {}", archive_error_string(reader.get()))));
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw ? raw : "";
        if (++members > limits.max_members) return std::unexpected(refused("the package holds too many files"));
        const auto path = inside(name);
        if (!path) {
            if (name == "." || name == "./") continue;
            return std::unexpected(refused(fmt::format("the package names a path outside its folder: {}", base::debug_quoted(name))));
        }
        if (archive_entry_hardlink(entry) != nullptr)
            return std::unexpected(refused(fmt::format("the package holds a link: {}", base::debug_quoted(name))));
        const auto type = archive_entry_filetype(entry);
        const fs::path target = staged / *path;
        std::error_code error;
        if (type == AE_IFDIR) {
            fs::create_directories(target, error);
            if (error) return std::unexpected(base::errno_error("create", target.string(), error.value()));
            folders.push_back(target);
            continue;
        }
        if (type != AE_IFREG)
            return std::unexpected(refused(fmt::format("the package holds what is not a file or folder: {}", base::debug_quoted(name))));
        fs::create_directories(target.parent_path(), error);
        if (error) return std::unexpected(base::errno_error("create", target.parent_path().string(), error.value()));
        // Executable bits are kept; nothing else of the member's mode.
        const mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
        if (auto put = write_member(reader.get(), target, mode, written, limits); !put) return put;
    }
    if (members == 0) return std::unexpected(refused("the package is empty"));
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
        if (auto synced = sync_path(*folder, O_RDONLY | O_DIRECTORY); !synced) return synced;
    return {};
}

}  // namespace

fs::path previous_of(const fs::path& install) {
    return install.parent_path() / ("." + install.filename().string() + ".previous");
}

fs::path beside(const fs::path& install, std::string_view what) {
    std::array<std::uint8_t, 8> random{};
    base::random_bytes(random);
    return install.parent_path() / (staging_prefix(install) + base::to_hex(random) + std::string(what));
}

base::Result<fs::path> unpack_beside(const fs::path& archive, const fs::path& install, const Limits& limits) {
    const fs::path staged = beside(install, "");
    std::error_code error;
    if (!fs::create_directory(staged, error) || error)
        return std::unexpected(base::errno_error("create", staged.string(), error.value()));
    ::chmod(staged.c_str(), 0755);
    if (auto unpacked = unpack_into(archive, staged, limits); !unpacked) {
        fs::remove_all(staged, error);
        return std::unexpected(std::move(unpacked.error()));
    }
    return staged;
}

base::Result<void> swap_in(const fs::path& staged, const fs::path& install) {
    const fs::path previous = previous_of(install);
    std::error_code error;
    fs::remove_all(previous, error);
    // One rename exchanges the two, so the install path never stands empty.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, install.c_str(), RENAME_EXCHANGE) == 0) {
        if (::rename(staged.c_str(), previous.c_str()) != 0)
            base::log::warn(log_target, "the replaced install stays at {}: {}", staged.string(), std::strerror(errno));
    } else if (errno == EINVAL || errno == ENOSYS) {
        // A file system without the exchange: two renames, the install missing between them.
        if (::rename(install.c_str(), previous.c_str()) != 0)
            return std::unexpected(base::errno_error("move", install.string(), errno));
        if (::rename(staged.c_str(), install.c_str()) != 0) {
            const int failed = errno;
            (void)::rename(previous.c_str(), install.c_str());
            return std::unexpected(base::errno_error("move", staged.string(), failed));
        }
    } else {
        return std::unexpected(base::errno_error("exchange", install.string(), errno));
    }
    return sync_path(install.parent_path(), O_RDONLY | O_DIRECTORY);
}

void clear_leftovers(const fs::path& install) {
    std::error_code error;
    fs::remove_all(previous_of(install), error);
    const std::string prefix = staging_prefix(install);
    for (fs::directory_iterator entry(install.parent_path(), error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
        if (entry->path().filename().string().starts_with(prefix)) {
            std::error_code removing;
            fs::remove_all(entry->path(), removing);
        }
    }
}

}  // namespace velk_terminal::updater::package
