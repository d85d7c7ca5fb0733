#include "korvex/connectors/m365.hpp"

#include <map>
#include <set>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/url.hpp"

namespace korvex::connectors::m365 {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool present(const json& object, std::string_view key) {
    const auto found = object.find(key);
    return found != object.end() && !found->is_null();
}

std::optional<std::string> text_of(const json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool same_origin(std::string_view url, std::string_view base) {
    const auto a = base::Url::parse(url);
    const auto b = base::Url::parse(base);
    return a && b && a->same_origin(*b);
}

}  // namespace

std::optional<Item> item_of(const json& value) {
    if (!value.is_object()) return std::nullopt;
    Item item;
    const auto id = text_of(value, "id");
    if (!id) return std::nullopt;
    item.id = *id;
    if (const auto name = value.find("name"); name != value.end()) {
        if (!name->is_string()) return std::nullopt;
        item.name = name->get<std::string>();
    }
    item.folder = present(value, "folder");
    item.file = present(value, "file");
    item.deleted = present(value, "deleted");
    item.root = present(value, "root");
    if (const auto size = value.find("size"); size != value.end() && !size->is_null()) {
        if (!size->is_number_unsigned()) return std::nullopt;
        item.size = size->get<std::uint64_t>();
    }
    if (const auto modified = value.find("lastModifiedDateTime"); modified != value.end()) {
        if (!modified->is_string()) return std::nullopt;
        item.last_modified = modified->get<std::string>();
    }
    if (const auto parent = value.find("parentReference"); parent != value.end() && !parent->is_null()) {
        if (!parent->is_object()) return std::nullopt;
        item.has_parent = true;
        if (const auto path = parent->find("path"); path != parent->end() && !path->is_null()) {
            if (!path->is_string()) return std::nullopt;
            item.parent_path = path->get<std::string>();
        }
    }
    return item;
}

std::expected<json, std::string> json_at(Fetch& fetch, const std::string& url) {
    auto body = fetch.get(url, page_cap);
    if (!body) return std::unexpected(body.error());
    auto parsed = base::parse_json(*body);
    if (!parsed) return std::unexpected(url + ": " + parsed.error().message);
    return std::move(*parsed);
}

std::expected<std::vector<json>, std::string> all(Fetch& fetch, const std::string& url, std::string_view base,
                                                  std::vector<std::string>& failed) {
    std::vector<json> values;
    PageGuard guard{url};
    std::string at = url;
    for (;;) {
        auto page = json_at(fetch, at);
        if (!page) return std::unexpected(page.error());
        if (const auto found = page->find("value"); page->is_object() && found != page->end() && found->is_array())
            for (auto& element : *found) values.push_back(std::move(element));
        const auto next = page->is_object() ? text_of(*page, "@odata.nextLink") : std::nullopt;
        if (!next) return values;
        // The link comes from the answer; the token goes nowhere but Graph.
        if (!same_origin(*next, base)) {
            failed.push_back(url + ": a next page elsewhere than " + base::http::host_of(base) + " was not followed");
            return values;
        }
        if (auto stop = guard.stop_before(*next)) {
            failed.push_back(std::move(*stop));
            return values;
        }
        at = *next;
    }
}

std::expected<std::vector<Library>, std::string> libraries(Fetch& fetch, std::string_view base,
                                                           std::vector<std::string>& failed) {
    const std::string root(base);
    std::vector<Library> listed;
    std::set<std::string> ids;
    if (auto own = json_at(fetch, root + "/me/drive"); own && own->is_object()) {
        if (const auto id = text_of(*own, "id")) {
            listed.push_back({*id, "OneDrive"});
            ids.insert(*id);
        }
    }
    auto sites = all(fetch, root + "/sites?search=*", base, failed);
    if (!sites) return std::unexpected(sites.error());
    for (const auto& site : *sites) {
        if (!site.is_object()) continue;
        const auto id = text_of(site, "id");
        const auto name = site.contains("displayName") ? text_of(site, "displayName") : text_of(site, "name");
        if (!id || !name) continue;
        auto drives = all(fetch, root + "/sites/" + percent_encoded(*id) + "/drives", base, failed);
        if (!drives) return std::unexpected(drives.error());
        for (const auto& drive : *drives) {
            if (!drive.is_object()) continue;
            const auto drive_id = text_of(drive, "id");
            const auto drive_name = text_of(drive, "name");
            if (!drive_id || !drive_name || !ids.insert(*drive_id).second) continue;
            listed.push_back({*drive_id, fs::path(safe_name(*name)) / safe_name(*drive_name)});
        }
    }
    return listed;
}

std::optional<fs::path> rel_of(const Item& item) {
    if (!item.has_parent) return std::nullopt;
    const std::string_view path = item.parent_path ? std::string_view(*item.parent_path) : std::string_view{};
    const auto at = path.find("root:");
    if (at == std::string_view::npos) return fs::path{};
    return safe_relative_path(path.substr(at + 5), Segments::percent_encoded);
}

std::expected<Mirrored, std::string> mirror_except(Fetch& fetch, std::string_view base, const fs::path& root,
                                                   const NeverRead& never_read) {
    std::vector<std::string> cut;
    auto listed = libraries(fetch, base, cut);
    if (!listed) return std::unexpected(listed.error());
    Pass pass(root);
    const std::string api(base);
    for (const auto& library : *listed) {
        const std::string drive = api + "/drives/" + percent_encoded(library.id);
        auto values = all(fetch, drive + "/root/delta", base, cut);
        if (!values) return std::unexpected(values.error());
        std::map<fs::path, std::size_t> produced;
        for (const auto& value : *values) {
            const auto item = item_of(value);
            if (!item || item->root || item->deleted) continue;
            const auto folder = rel_of(*item);
            if (!folder) continue;
            const fs::path parent = library.folder / *folder;
            fs::path relative = parent / safe_name(item->name);
            if (produced[relative]++ > 0) relative = parent / safe_name(item->name + " (" + item->id + ")");
            const std::string key = library.id + ":" + item->id;
            if (never_read.holds(item->id, relative, {})) {
                if (item->file) pass.hold(key, relative);
                continue;
            }
            if (item->folder) {
                pass.make_folder(relative);
            } else if (item->file && (!item->size || *item->size <= size_cap)) {
                pass.copy(key, item->last_modified, relative,
                          download_of(fetch, drive + "/items/" + percent_encoded(item->id) + "/content"));
            }
        }
    }
    for (auto& line : cut) pass.fail(std::move(line));
    return pass.finish();
}

}  // namespace korvex::connectors::m365
