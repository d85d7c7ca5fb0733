#pragma once
// Where the main window opens, and remembering its placement between runs in
// window.json (logical units, so a change of scale factor does not move it).

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "platform/shell.hpp"

namespace velk_terminal::utils {

struct Placed {
    double x = 0;       // outer frame's left edge
    double y = 0;       // outer frame's top edge
    double width = 0;   // content area
    double height = 0;
    bool operator==(const Placed&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

inline constexpr double min_width = 720;
inline constexpr double min_height = 480;

// A saved placement made usable on these monitors (logical rectangles, in the
// shell's order), or none when it is refused.
std::optional<Placed> placed_on(const std::optional<Placed>& saved,
                                const std::vector<platform::shell::LogicalRect>& monitors);

// Inner size for a first run: 95 % of the primary monitor, at most 1120 x 760.
Size opening_size(const std::optional<Size>& primary);

// window.json: {"x":..,"y":..,"width":..,"height":..} or [x, y, width, height].
// None for a missing, unreadable or malformed file.
std::optional<Placed> read_placed(const std::filesystem::path& file);
std::string placed_json(const Placed& placed);

// The placement file in the shell's data folder.
std::filesystem::path placement_file(const std::filesystem::path& shell_data_dir);

// Steps of opening the main window: the saved placement when usable, else the
// opening size with no position (centred).
struct Opening {
    std::optional<platform::shell::LogicalPoint> position;
    Size inner;
};
Opening opening_placement(const std::optional<Placed>& saved, const std::vector<platform::shell::Monitor>& monitors);

}  // namespace velk_terminal::utils

namespace velk_terminal::utils::window {

inline constexpr auto placement_quiet = std::chrono::milliseconds(500);

// Saves the window's placement once it has been still for 500 ms: a drag that
// moves the window many times a second writes once. Each call takes a new
// ticket; only the latest ticket's deadline writes. Minimised and full-screen
// windows are not saved; write failures are silent.
class PlacementKeeper {
public:
    explicit PlacementKeeper(const base::Clock& clock = base::system_clock());
    ~PlacementKeeper();
    PlacementKeeper(const PlacementKeeper&) = delete;
    PlacementKeeper& operator=(const PlacementKeeper&) = delete;

    // Returns at once.
    void keep_placed(std::shared_ptr<platform::shell::Window> window, std::filesystem::path file);

    // Deadlines reached so far, saved or skipped (for tests).
    std::size_t rounds() const;

private:
    struct Pending {
        std::shared_ptr<platform::shell::Window> window;
        std::filesystem::path file;
        base::Clock::time_point deadline;
        std::uint64_t ticket = 0;
    };

    void run(std::stop_token stop);

    const base::Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<Pending> pending_;
    std::uint64_t ticket_ = 0;
    std::size_t rounds_ = 0;
    std::jthread worker_;
};

// Saves the window's current placement to `file` now (the deadline's work).
void save_placement(const platform::shell::Window& window, const std::filesystem::path& file);

inline constexpr std::string_view safari_info_plist = "/Applications/Safari.app/Contents/Info.plist";

// The user agent of child webviews and web tabs.
std::string webview_user_agent(const std::filesystem::path& info_plist = safari_info_plist);

}  // namespace velk_terminal::utils::window
