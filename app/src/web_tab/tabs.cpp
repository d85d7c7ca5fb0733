#include "velk_terminal/web_tab/tabs.hpp"

#include <algorithm>

#include "base/fs.hpp"
#include "base/url.hpp"
#include "velk_terminal/core/paths.hpp"

namespace velk_terminal::web_tab::tabs {
namespace {

using nlohmann::ordered_json;
constexpr std::size_t max_file_bytes = 1 << 20;

}  // namespace

ordered_json TabsView::to_json() const {
    ordered_json list = ordered_json::array();
    for (const auto& tab : tabs) {
        ordered_json entry;
        entry["id"] = tab.id;
        entry["url"] = tab.url;
        entry["title"] = tab.title;
        entry["loading"] = tab.loading;
        entry["playing"] = tab.playing;
        list.push_back(std::move(entry));
    }
    ordered_json out;
    out["tabs"] = std::move(list);
    out["active"] = active ? ordered_json(*active) : ordered_json(nullptr);
    return out;
}

std::optional<Saved> Saved::read(std::string_view json) {
    const auto parsed = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    const auto urls = parsed.find("urls");
    const auto active = parsed.find("active");
    if (urls == parsed.end() || !urls->is_array() || active == parsed.end() || !active->is_number_unsigned())
        return std::nullopt;
    Saved saved{.urls = {}, .active = active->get<std::size_t>()};
    for (const auto& url : *urls) {
        if (!url.is_string()) return std::nullopt;
        saved.urls.push_back(url.get<std::string>());
    }
    return saved;
}

std::string Saved::write() const {
    ordered_json out;
    out["urls"] = urls;
    out["active"] = active;
    return out.dump();
}

Saved Saved::to_restore() const {
    Saved kept;
    for (const auto& url : urls) {
        if (kept.urls.size() == max_restored) break;
        const auto parsed = base::Url::parse(url);
        if (parsed && (parsed->scheme() == "http" || parsed->scheme() == "https")) kept.urls.push_back(url);
    }
    // The index counts places in the kept list, not in the file's.
    kept.active = std::min(active, kept.urls.empty() ? 0 : kept.urls.size() - 1);
    return kept;
}

bool is_blank(std::string_view url) { return url.empty() || url == "about:blank"; }

std::string_view page_of(std::string_view url) { return url.substr(0, url.find('#')); }

TabId Tabs::add(std::string url) {
    const TabId id = ++next_;
    auto at = tabs_.end();
    if (active_) {
        const auto current = std::ranges::find(tabs_, *active_, &Tab::id);
        if (current != tabs_.end()) at = std::next(current);
    }
    tabs_.insert(at, Tab{.id = id, .url = std::move(url), .title = {}, .loading = true, .playing = false});
    active_ = id;
    return id;
}

bool Tabs::close(TabId id) {
    const auto found = std::ranges::find(tabs_, id, &Tab::id);
    if (found == tabs_.end()) return false;
    const auto position = static_cast<std::size_t>(found - tabs_.begin());
    tabs_.erase(found);
    if (active_ != id) return true;
    if (tabs_.empty()) {
        active_.reset();
    } else {
        active_ = tabs_[std::min(position, tabs_.size() - 1)].id;
    }
    return true;
}

bool Tabs::switch_to(TabId id) {
    if (!find(id)) return false;
    active_ = id;
    return true;
}

void Tabs::update(TabId id, std::optional<std::string> url, std::optional<std::string> title, std::optional<bool> loading) {
    Tab* tab = find_mutable(id);
    if (!tab) return;
    if (url) {
        if (page_of(tab->url) != page_of(*url)) tab->playing = false;
        tab->url = std::move(*url);
    }
    if (title) tab->title = std::move(*title);
    if (loading) tab->loading = *loading;
}

bool Tabs::playing(std::string_view page_url, bool playing) {
    const auto id = tab_of(page_url);
    Tab* tab = id ? find_mutable(*id) : nullptr;
    if (!tab || tab->playing == playing) return false;
    tab->playing = playing;
    return true;
}

std::optional<TabId> Tabs::tab_of(std::string_view page_url) const {
    const auto page = page_of(page_url);
    const auto found = std::ranges::find_if(tabs_, [page](const Tab& tab) { return page_of(tab.url) == page; });
    if (found == tabs_.end()) return std::nullopt;
    return found->id;
}

Saved Tabs::saved() const {
    Saved saved;
    std::optional<std::size_t> active_at;
    for (const auto& tab : tabs_) {
        if (is_blank(tab.url)) continue;
        if (active_ == tab.id) active_at = saved.urls.size();
        saved.urls.push_back(tab.url);
    }
    saved.active = active_at.value_or(saved.urls.empty() ? 0 : saved.urls.size() - 1);
    return saved;
}

const Tab* Tabs::find(TabId id) const {
    const auto found = std::ranges::find(tabs_, id, &Tab::id);
    return found == tabs_.end() ? nullptr : &*found;
}

Tab* Tabs::find_mutable(TabId id) { return const_cast<Tab*>(std::as_const(*this).find(id)); }

std::filesystem::path tabs_file() { return paths::data_root() / "web-tabs.json"; }

base::Result<void> write_saved(const std::filesystem::path& file, const Saved& saved) {
    return base::write_file_atomic(file, saved.write(), 0600);
}

Saved read_saved(const std::filesystem::path& file) {
    auto text = base::read_file(file, max_file_bytes);
    if (!text) return {};
    return Saved::read(*text).value_or(Saved{});
}

}  // namespace velk_terminal::web_tab::tabs
