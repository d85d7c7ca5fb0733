/*
 * Judges whether a path must be passed over and remembers, for the whole process, which paths were
 * and why. The reason functions only look at the path and the disk, while note, forget and list
 * work on one shared map behind a mutex. A path stays listed until forget is called for it.
 */
#include "korvex/scanner/skipped.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <system_error>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "korvex/scanner/watched.hpp"

namespace korvex::scanner::skipped {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view log_target = "korvex::scanner::skipped";

struct Skips {
    std::mutex lock;
    std::map<fs::path, std::string> reasons;
    // How many reasons are held, read without the lock: a start forgets
    // every file it keeps, and nearly always none was passed over.
    std::atomic<std::size_t> held = 0;
};

Skips& skips() {
    static Skips shared;
    return shared;
}

}  // namespace

std::optional<std::string_view> reason_for_unlinked(const fs::path& path) {
    if (!base::is_valid_utf8(path.native())) return name_not_utf8;
    return std::nullopt;
}

std::optional<std::string_view> reason_for(const fs::path& path) {
    if (const auto reason = reason_for_unlinked(path)) return reason;
    std::error_code error;
    // The path's own status is read, not its target's, so links are seen as links. A path that
    // cannot be read at all is no link and gets no reason here.
    if (!fs::is_symlink(fs::symlink_status(path, error))) return std::nullopt;
    // canonical needs every part to exist, so a dangling or circular link ends in an error. The
    // resolved target is what gets compared with the watched folders.
    const fs::path target = fs::canonical(path, error);
    if (error) return link_leads_nowhere;
    if (!watched::holds(target)) return link_leads_outside;
    return std::nullopt;
}

void note(const fs::path& path, std::string_view reason) {
    auto& s = skips();
    {
        std::lock_guard lock(s.lock);
        // try_emplace leaves an existing entry alone, so the old reason is still there to compare:
        // a repeat with the same reason is not logged again.
        auto [known, fresh] = s.reasons.try_emplace(path, reason);
        // Updated under the lock at each change of the map, since forget trusts a zero here
        // without locking.
        s.held = s.reasons.size();
        if (!fresh && known->second == reason) return;
        known->second = reason;
    }
    base::log::info(log_target, "Passed over {:?}: {}", base::to_valid_utf8(path.native()), reason);
}

void forget(const fs::path& path) {
    auto& s = skips();
    if (s.held.load() == 0) return;
    std::lock_guard lock(s.lock);
    s.reasons.erase(path);
    s.held = s.reasons.size();
}

std::vector<Skip> list() {
    auto& s = skips();
    std::lock_guard lock(s.lock);
    std::vector<Skip> out;
    for (const auto& [path, reason] : s.reasons) out.push_back({path, reason});
    return out;
}

}  // namespace korvex::scanner::skipped
