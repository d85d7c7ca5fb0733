#pragma once
// The in-app web tabs as a model: their order, ids, addresses, titles,
// loading and playing flags, the active one, the tab area and whether tabs are
// shown at all. The manager keeps one behind a lock; this is what it does
// under that lock. The interface sees it as a TabsView; the non-blank
// addresses are saved as "web-tabs.json" and reopened by the next run.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "platform/shell.hpp"

namespace velk_terminal::web_tab::tabs {

using TabId = std::uint32_t;

// Logical points, as the interface passes them.
using Bounds = platform::shell::LogicalRect;

struct Tab {
    TabId id = 0;
    std::string url;
    std::string title;
    bool loading = true;
    bool playing = false;
    bool operator==(const Tab&) const = default;
};

// {"tabs": [{"id", "url", "title", "loading", "playing"}…], "active": id or null}
struct TabsView {
    std::vector<Tab> tabs;
    std::optional<TabId> active;
    nlohmann::ordered_json to_json() const;
};

// The saved form: the non-blank addresses in order and the active one's index.
struct Saved {
    std::vector<std::string> urls;
    std::size_t active = 0;
    bool operator==(const Saved&) const = default;

    // Both keys required; anything else reads as nothing.
    static std::optional<Saved> read(std::string_view json);
    // Compact JSON, no line break at the end.
    std::string write() const;
    // The http(s) addresses, at most 10, and the active index clamped into them.
    Saved to_restore() const;
};

inline constexpr std::size_t max_restored = 10;

// Empty or exactly "about:blank": never shown, never saved.
bool is_blank(std::string_view url);
// The address up to its first "#": two addresses of one page compare equal so.
std::string_view page_of(std::string_view url);

class Tabs {
public:
    std::optional<Bounds> bounds;
    bool shown = false;

    // A new tab right after the active one (or last), loading; it becomes active.
    TabId add(std::string url);
    // The tab that followed a closed active tab takes its place, else the one before it.
    bool close(TabId id);
    bool switch_to(TabId id);
    // An address whose page differs clears `playing`.
    void update(TabId id, std::optional<std::string> url, std::optional<std::string> title, std::optional<bool> loading);
    // Of the first tab showing that page; true when its flag changed.
    bool playing(std::string_view page_url, bool playing);
    // The first tab, in list order, showing that page.
    std::optional<TabId> tab_of(std::string_view page_url) const;

    Saved saved() const;
    TabsView view() const { return {tabs_, active_}; }
    const std::vector<Tab>& list() const { return tabs_; }
    std::optional<TabId> active() const { return active_; }
    const Tab* find(TabId id) const;

private:
    Tab* find_mutable(TabId id);

    std::vector<Tab> tabs_;
    std::optional<TabId> active_;
    TabId next_ = 0;
};

// "web-tabs.json" in the data folder.
std::filesystem::path tabs_file();
// Through a temporary file and a rename, so a stop mid-write leaves the old file.
base::Result<void> write_saved(const std::filesystem::path& file, const Saved& saved);
// A missing, unreadable or damaged file reads as nothing saved.
Saved read_saved(const std::filesystem::path& file);

}  // namespace velk_terminal::web_tab::tabs
