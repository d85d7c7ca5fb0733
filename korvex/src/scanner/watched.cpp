/*
 * Keeps the process-wide list of folders being watched and answers whether a resolved path lies in
 * one of them. A Hold adds its folder when made and takes it out when destroyed, so the list
 * follows the lifetimes of the holds. Readers share the lock and changes take it alone.
 */
#include "korvex/scanner/watched.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "korvex/places.hpp"

namespace korvex::scanner::watched {
namespace {

namespace fs = std::filesystem;

// Both forms are kept because a folder may be given through a link: with "/home/docs" leading to
// "/data/docs", a resolved path starts with the second form.
struct Folder {
    fs::path given;
    fs::path real;  // the given form when it cannot be resolved
};

struct State {
    std::shared_mutex lock;
    std::vector<Folder> folders;  // a folder held twice is listed twice
};

State& state() {
    static State shared;
    return shared;
}

void start_holding(const fs::path& folder) {
    std::error_code error;
    // Resolved before the lock is taken, so a slow disk does not hold up readers.
    fs::path real = fs::canonical(folder, error);
    auto& s = state();
    std::unique_lock lock(s.lock);
    s.folders.push_back({folder, error ? folder : std::move(real)});
}

void stop_holding(const fs::path& folder) {
    auto& s = state();
    std::unique_lock lock(s.lock);
    // Searches by the given form, since the real one may resolve differently by now. One entry is
    // removed, so a folder held twice stays watched until the second hold ends.
    const auto found = std::ranges::find(s.folders, folder, &Folder::given);
    if (found != s.folders.end()) s.folders.erase(found);
}

}  // namespace

Hold::Hold(fs::path folder) : folder_(std::move(folder)) { start_holding(*folder_); }

Hold::~Hold() {
    if (folder_) stop_holding(*folder_);
}

// A moved-from optional still counts as filled, so it is emptied explicitly. Otherwise the old
// object's destructor would release the folder the new one holds.
Hold::Hold(Hold&& other) noexcept : folder_(std::exchange(other.folder_, std::nullopt)) {}

Hold& Hold::operator=(Hold&& other) noexcept {
    // Without this test a move onto itself would release the folder and yet keep its name, and the
    // destructor could then remove another hold's entry.
    if (this != &other) {
        if (folder_) stop_holding(*folder_);
        folder_ = std::exchange(other.folder_, std::nullopt);
    }
    return *this;
}

bool holds(const fs::path& real) {
    auto& s = state();
    std::shared_lock lock(s.lock);
    return std::ranges::any_of(s.folders, [&](const Folder& folder) {
        return places::within(real, folder.given) || places::within(real, folder.real);
    });
}

}  // namespace korvex::scanner::watched
