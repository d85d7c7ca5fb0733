/*
 * Remembers where the window stood and decides where it opens next. On the way in, the saved JSON
 * is read, checked against the present monitors and turned into an opening position and size, with
 * a default size when it no longer fits. On the way out, a worker thread waits until placement
 * changes go quiet, then writes the last one to a file. Both ways use logical units, so physical
 * window values are divided by the scale factor before saving. A separate helper builds the web
 * view's user agent.
 */
#include "velk_terminal/core/placement.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"

namespace velk_terminal::utils {
namespace {

using platform::shell::LogicalRect;

constexpr std::size_t max_placement_file = 64 * 1024;

// The right and bottom edges are exclusive, so a point on the border of two adjoining monitors
// belongs to one of them: x = 1920 is outside a monitor of width 1920 at 0.
bool contains(const LogicalRect& monitor, double x, double y) {
    return monitor.x <= x && x < monitor.x + monitor.width && monitor.y <= y && y < monitor.y + monitor.height;
}

// Takes an object with the four names or an array in the order x, y, width, height, such as [10,
// 20, 1120, 760]. One missing or non-numeric member refuses the whole placement.
std::optional<Placed> from_json(const nlohmann::json& json) {
    const auto number = [](const nlohmann::json& value) -> std::optional<double> {
        if (!value.is_number()) return std::nullopt;
        return value.get<double>();
    };
    std::optional<double> members[4];
    if (json.is_object()) {
        const char* names[4] = {"x", "y", "width", "height"};
        for (int i = 0; i < 4; ++i) {
            if (const auto found = json.find(names[i]); found != json.end()) members[i] = number(*found);
        }
    } else if (json.is_array() && json.size() == 4) {
        for (int i = 0; i < 4; ++i) members[i] = number(json[i]);
    }
    if (!std::ranges::all_of(members, [](const auto& member) { return member.has_value(); })) return std::nullopt;
    return Placed{*members[0], *members[1], *members[2], *members[3]};
}

}  // namespace

std::optional<Placed> placed_on(const std::optional<Placed>& saved, const std::vector<LogicalRect>& monitors) {
    if (!saved) return std::nullopt;
    // Written so that NaN fails every comparison and is refused.
    if (!std::isfinite(saved->x) || !std::isfinite(saved->y) || !(saved->width >= min_width) ||
        !(saved->height >= min_height))
        return std::nullopt;
    // The test point lies a little inside the top left corner, so a window slightly off the edge
    // still counts. On a 1920x1080 monitor at 0,0, a window saved at -50,-10 is probed at 30,10,
    // accepted and moved to 0,0.
    const double probe_x = saved->x + 80;
    const double probe_y = saved->y + 20;
    const auto monitor = std::ranges::find_if(monitors, [&](const LogicalRect& m) { return contains(m, probe_x, probe_y); });
    if (monitor == monitors.end()) return std::nullopt;
    return Placed{std::max(saved->x, monitor->x), std::max(saved->y, monitor->y),
                  std::min(saved->width, monitor->width), std::min(saved->height, monitor->height)};
}

// At most 95% of the primary monitor and no more than 1120x760: a 1000x700 monitor gives 950x665.
// An unknown, zero or NaN size falls back to the full default.
Size opening_size(const std::optional<Size>& primary) {
    if (!primary || !(primary->width > 0) || !(primary->height > 0)) return {1120, 760};
    return {std::round(std::min(primary->width * 0.95, 1120.0)), std::round(std::min(primary->height * 0.95, 760.0))};
}

std::optional<Placed> read_placed(const std::filesystem::path& file) {
    const auto text = base::read_file(file, max_placement_file);
    if (!text) return std::nullopt;
    const auto json = base::parse_json(*text);
    if (!json) return std::nullopt;
    return from_json(*json);
}

std::string placed_json(const Placed& placed) {
    nlohmann::ordered_json json;
    json["x"] = placed.x;
    json["y"] = placed.y;
    json["width"] = placed.width;
    json["height"] = placed.height;
    return json.dump();
}

std::filesystem::path placement_file(const std::filesystem::path& shell_data_dir) {
    return shell_data_dir / "window.json";
}

// A saved placement that fits gives both position and size. Otherwise the position is left empty
// and the size comes from the primary monitor, if one is marked.
Opening opening_placement(const std::optional<Placed>& saved, const std::vector<platform::shell::Monitor>& monitors) {
    std::vector<LogicalRect> rects;
    for (const auto& monitor : monitors) rects.push_back(monitor.bounds);
    if (const auto placed = placed_on(saved, rects))
        return {platform::shell::LogicalPoint{placed->x, placed->y}, {placed->width, placed->height}};

    const auto primary = std::ranges::find_if(monitors, &platform::shell::Monitor::primary);
    const auto primary_size = primary == monitors.end()
                                  ? std::nullopt
                                  : std::optional<Size>(Size{primary->bounds.width, primary->bounds.height});
    return {std::nullopt, opening_size(primary_size)};
}

}  // namespace velk_terminal::utils

namespace velk_terminal::utils::window {
namespace {

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The text between the first "<string>" after `key` and the next "</string>".
std::optional<std::string_view> plist_string(std::string_view plist, std::string_view key) {
    const auto key_at = plist.find(key);
    if (key_at == std::string_view::npos) return std::nullopt;
    const auto open = plist.find("<string>", key_at + key.size());
    if (open == std::string_view::npos) return std::nullopt;
    const auto begin = open + std::string_view("<string>").size();
    const auto close = plist.find("</string>", begin);
    if (close == std::string_view::npos) return std::nullopt;
    return trim(plist.substr(begin, close - begin));
}

// Admits text such as 18.4 and refuses an empty string, so nothing but digits and dots from the
// file reaches the user agent.
bool is_version(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

PlacementKeeper::PlacementKeeper(const base::Clock& clock)
    : clock_(clock), worker_([this](std::stop_token stop) { run(stop); }) {}

// A save still waiting for its deadline is dropped, because run() checks the stop request before
// it writes.
PlacementKeeper::~PlacementKeeper() {
    worker_.request_stop();
    changed_.notify_all();
}

void PlacementKeeper::keep_placed(std::shared_ptr<platform::shell::Window> window, std::filesystem::path file) {
    {
        const std::lock_guard lock(mutex_);
        // Each call replaces the waiting save and restarts the quiet period, so a drag with many
        // moves ends in one write. The new ticket tells the worker that its deadline is out of
        // date, and the shared pointer keeps the window alive until the save.
        pending_ = Pending{std::move(window), std::move(file), clock_.now() + placement_quiet, ++ticket_};
    }
    changed_.notify_all();
}

std::size_t PlacementKeeper::rounds() const {
    const std::lock_guard lock(mutex_);
    return rounds_;
}

void PlacementKeeper::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (!changed_.wait(lock, stop, [&] { return pending_.has_value(); })) return;
        const std::uint64_t ticket = pending_->ticket;
        // A later call moves the deadline: wait again from there.
        if (clock_.wait_until(lock, changed_, pending_->deadline, stop,
                              [&] { return !pending_ || pending_->ticket != ticket; }))
            continue;
        if (stop.stop_requested()) return;
        // Taken out under the lock, then saved without it, so keep_placed() is not held up by
        // window queries or disk work. A call that arrives during the save sets pending_ again and
        // is served in the next round.
        const Pending due = std::move(*pending_);
        pending_.reset();
        lock.unlock();
        save_placement(*due.window, due.file);
        lock.lock();
        // Counts finished attempts, whether or not a file was written.
        ++rounds_;
    }
}

void save_placement(const platform::shell::Window& window, const std::filesystem::path& file) {
    const double reported = window.scale_factor().value_or(1.0);
    // A missing, zero, negative or NaN scale counts as 1, which keeps the divisions below valid.
    // At scale 2, a position of 200,100 is stored as 100,50.
    const double scale = reported > 0 ? reported : 1.0;
    const auto position = window.outer_position();
    const auto size = window.inner_size();
    if (!position || !size) return;
    // Leaves the file as it was, so the last normal placement survives a minimized or fullscreen
    // spell. A state that cannot be read counts as normal.
    if (window.is_minimized().value_or(false) || window.is_fullscreen().value_or(false)) return;

    const Placed placed{position->x / scale, position->y / scale, size->width / scale, size->height / scale};
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    (void)base::write_file_atomic(file, placed_json(placed));
}

std::string webview_user_agent(const std::filesystem::path& info_plist) {
    std::string version = "26.0";
    if (const auto text = base::read_file(info_plist, 1 << 20)) {
        // The found text is a view into the file's contents, so it is copied into version while
        // those are still alive.
        if (const auto found = plist_string(*text, "<key>CFBundleShortVersionString</key>"); found && is_version(*found))
            version = *found;
    }
    return "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/" +
           version + " Safari/605.1.15";
}

}  // namespace velk_terminal::utils::window
