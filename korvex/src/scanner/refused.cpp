/*
 * Remembers, for the whole process, the folders the system refused to open: a permission error
 * adds a folder, a later success reported by the caller removes it, and the list is a sorted copy
 * taken under the same lock.
 */
#include "korvex/scanner/refused.hpp"

#include <mutex>
#include <set>

namespace korvex::scanner::refused {
namespace {

struct Refusals {
    std::mutex lock;
    std::set<std::filesystem::path> folders;
};

Refusals& refusals() {
    static Refusals shared;
    return shared;
}

bool is_refusal(std::error_code error) {
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

}  // namespace

std::vector<std::filesystem::path> list() {
    auto& r = refusals();
    std::lock_guard lock(r.lock);
    return {r.folders.begin(), r.folders.end()};
}

void note(const std::filesystem::path& folder, std::error_code error) {
    // Other errors, such as a missing folder, leave the set as it was.
    if (!is_refusal(error)) return;
    auto& r = refusals();
    std::lock_guard lock(r.lock);
    r.folders.insert(folder);
}

void allowed(const std::filesystem::path& folder) {
    auto& r = refusals();
    std::lock_guard lock(r.lock);
    r.folders.erase(folder);
}

}  // namespace korvex::scanner::refused
