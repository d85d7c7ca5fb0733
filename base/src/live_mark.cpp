#include "base/live_mark.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace base {

std::optional<LiveMark> LiveMark::take(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    // Locked only after another run's sweep removed it: what is made there is lost.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || info.st_nlink == 0) return std::nullopt;
    return LiveMark(std::move(fd));
}

std::size_t remove_left_behind(const std::filesystem::path& folder,
                               const std::function<bool(std::string_view name)>& ours) {
    namespace fs = std::filesystem;
    std::size_t removed = 0;
    std::error_code error;
    for (fs::directory_iterator entries(folder, error), end; !error && entries != end; entries.increment(error)) {
        const fs::path path = entries->path();
        if (!ours(path.filename().native())) continue;
        std::error_code failed;
        if (fs::is_symlink(entries->symlink_status(failed)) || failed) continue;
        // Held while it goes, so no run can mark it live meanwhile.
        const auto mark = LiveMark::take(path);
        if (!mark) continue;
        if (fs::remove_all(path, failed) > 0 && !failed) ++removed;
    }
    return removed;
}

}  // namespace base
