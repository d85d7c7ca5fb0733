#pragma once
// How the place of a file is shown wherever the application names where a
// file lies (a fact handed to a model, a hit sent to another device, a
// refused folder): a short text instead of the raw path. A file received
// through WeChat lies in "WeChat"; one in a workplace (a team-drive copy, a
// cloud-drive folder, a mounted share) in that place's name and the rest of
// its path; one under the home folder in "~/" and the rest; anything else
// at its full path. Invalid UTF-8 is shown as U+FFFD.
//
// The workplaces come from a process-wide list kept for 60 seconds. It is
// rebuilt outside the lock and waited for at most a short time: a dead
// network mount can block the rebuild for good, and then every caller goes
// on with the list it had (none at first) instead of hanging with it.
//
// Also the commands about the system's privacy controls. This system has no
// protected folders and no privacy pages to open, and says so.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "korvex/discover/here.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::access {

using korvex::discover::PlaceList;

inline constexpr std::chrono::seconds kept_for{60};
inline constexpr std::chrono::milliseconds build_wait{1500};

// Never fails, keeps no state; `home` may be empty (unknown).
std::string shown_among(std::string_view path, const std::filesystem::path& home, const PlaceList& places);

// A places list and when it was made, rebuilt once it is 60 s old.
class KeptPlaces {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        std::function<PlaceList()> build;  // may block
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        std::chrono::milliseconds wait = build_wait;
    };
    explicit KeptPlaces(Options options) : options_(std::move(options)) {}

    // A copy of the list. A stale one starts a rebuild, or joins the one
    // under way, and waits for it at most `wait`.
    PlaceList places();

private:
    Options options_;
    std::mutex lock_;
    PlaceList list_;
    std::optional<Clock::time_point> made_;
    std::shared_future<PlaceList> building_;  // valid while a rebuild is under way
};

// The process's list: this computer's home folder, the team-drives folder
// beside the engine database, the mounted shares.
KeptPlaces& team_places();

// shown_among over team_places().
std::string shown(std::string_view path, const std::filesystem::path& home);

struct Services {
    std::function<std::optional<std::filesystem::path>()> home;
    std::function<std::vector<std::filesystem::path>()> refused;  // in path order
    std::function<std::string(std::string_view path, const std::filesystem::path& home)> shown = access::shown;
};

// full_disk_access, folders_refused, open_privacy_settings.
base::Result<void> register_access_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::access
