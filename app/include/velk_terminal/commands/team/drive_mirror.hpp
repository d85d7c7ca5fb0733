#pragma once
// The team's cloud drive copied onto this machine: one run at a time
// (process-wide; a second is answered "work:mirroring" at once), from the
// kept work drive access, into <korvex.db folder>/team-drives/<domain>/
// <provider folder>, which then becomes a scanner root. A background loop
// runs one 60 s after start and then 15 minutes after each end; the
// command team_drive_mirror runs one now.
//
// Before each run the account service is asked for the team (ListTeam): a
// FORBIDDEN answer saying "taken off" means the person was taken off it, so
// the drive access is forgotten, the copies held, and the run answers
// "work:off-team"; any other answer leaves all as it was. The
// copy itself runs on a blocking pool of its own. The mail domain becomes
// a folder name only when it is plain letters, digits, "-" and dots;
// anything else copies under "work".

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "korvex/discover/source.hpp"
#include "velk_terminal/commands/team/work_access.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::team {

inline constexpr std::chrono::seconds first_mirror_after{60};
inline constexpr std::chrono::seconds mirror_every{900};
inline constexpr std::string_view mirroring_text = "work:mirroring";
inline constexpr std::string_view off_team_text = "work:off-team";

struct DriveMirrored {
    std::string root;
    std::uint64_t written = 0;
    std::uint64_t unchanged = 0;
    std::uint64_t held = 0;
    std::uint64_t failed = 0;
    // {"root", "written", "unchanged", "held", "failed"}
    nlohmann::ordered_json to_json() const;
};

// The process-wide guard: at most one run. Released on every end of a run.
class Mirroring {
public:
    static std::optional<Mirroring> start();
    Mirroring(Mirroring&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    Mirroring& operator=(Mirroring&&) = delete;
    ~Mirroring();

private:
    Mirroring() = default;
    bool held_ = true;
};

struct MirrorServices {
    WorkAccessServices access;
    std::function<std::filesystem::path()> korvex_db_path;
    // Hands a copy's root to the scanner.
    std::function<base::Result<void>(const std::filesystem::path& root)> add_root;
};

// <korvex.db folder, or the path itself without one>/team-drives/<domain or
// "work">/<provider folder>.
std::filesystem::path drive_mirror_root_for(const std::filesystem::path& korvex_db, std::string_view email,
                                            std::string_view provider);

// The provider's drive source (by its exact address) pointed at the local
// copy, when there is one.
std::vector<korvex::discover::Source> with_mirror_of(std::vector<korvex::discover::Source> sources,
                                                     const std::optional<std::string>& root, std::string_view provider);

class DriveMirror {
public:
    explicit DriveMirror(MirrorServices services) : services_(std::move(services)) {}

    // One run: the counts, or a status word or the failure's text.
    std::expected<DriveMirrored, std::string> mirror_now();

    // Every run of the loop until stopped; a failed run is logged.
    void keep_team_drives_fresh(const base::Clock& clock, std::stop_token stop);

private:
    // ListTeam through the account link: off the team, or nothing to say.
    std::optional<std::string> team_check();

    MirrorServices services_;
    base::BlockingPool pool_{1};
};

// team_drive_mirror
base::Result<void> register_drive_mirror_commands(router::Router& router, std::shared_ptr<DriveMirror> mirror);

}  // namespace velk_terminal::commands::team
