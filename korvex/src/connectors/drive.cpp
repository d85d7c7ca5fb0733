#include "korvex/connectors/drive.hpp"

#include <charconv>
#include <fmt/format.h>
#include <system_error>

#include "base/json.hpp"

namespace korvex::connectors::drive {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view folder_type = "application/vnd.google-apps.folder";
constexpr std::string_view google_types = "application/vnd.google-apps.";
constexpr std::size_t chain_names = 65;
constexpr std::string_view file_fields =
    "/files?corpora=allDrives&includeItemsFromAllDrives=true&supportsAllDrives=true&pageSize=1000"
    "&q=trashed%3Dfalse&fields=nextPageToken,files(id,name,mimeType,parents,driveId,modifiedTime,size,trashed)";

std::unexpected<std::string> wrong(std::string_view record, std::string_view key) {
    return std::unexpected(fmt::format("invalid type or missing field `{}`, expected struct {}", key, record));
}

// A member that must be a string when present (null too when `nullable`).
std::expected<std::optional<std::string>, std::string> text_member(const json& object, std::string_view record,
                                                                   std::string_view key, bool required,
                                                                   bool nullable = false) {
    const auto found = object.find(key);
    if (found == object.end() || (nullable && found->is_null())) {
        if (required) return wrong(record, key);
        return std::nullopt;
    }
    if (!found->is_string()) return wrong(record, key);
    return found->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> next_token_of(const json& value, std::string_view record) {
    if (!value.is_object()) return std::unexpected(fmt::format("invalid type, expected struct {}", record));
    return text_member(value, record, "nextPageToken", false, true);
}

std::expected<SharedDrive, std::string> shared_drive_of(const json& value) {
    if (!value.is_object()) return std::unexpected("invalid type, expected struct SharedDrive");
    auto id = text_member(value, "SharedDrive", "id", true);
    if (!id) return std::unexpected(id.error());
    auto name = text_member(value, "SharedDrive", "name", true);
    if (!name) return std::unexpected(name.error());
    return SharedDrive{**id, **name};
}

// Optional digits after one "+", within 64 bits.
std::optional<std::uint64_t> size_of(const std::optional<std::string>& size) {
    if (!size) return std::nullopt;
    std::string_view digits = *size;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Every page of one list, each read by `read`, handed to `take`.
template <class Read, class Take>
std::expected<std::vector<std::string>, std::string> every_page(Fetch& fetch, const std::string& first,
                                                                std::string_view what, Read read, Take take) {
    PageGuard guard{std::string(what)};
    std::string url = first;
    for (;;) {
        auto body = fetch.get(url, page_cap);
        if (!body) return std::unexpected(body.error());
        auto parsed = base::parse_json(*body);
        if (!parsed) return std::unexpected(url + ": " + parsed.error().message);
        auto page = read(*parsed);
        if (!page) return std::unexpected(url + ": " + page.error());
        const auto next = page->next_page_token;
        take(std::move(*page));
        if (!next) return std::vector<std::string>{};
        if (auto stop = guard.stop_before(*next)) return std::vector<std::string>{*stop};
        url = first + "&pageToken=" + percent_encoded(*next);
    }
}

}  // namespace

std::expected<Item, std::string> item_from_json(const json& value) {
    if (!value.is_object()) return std::unexpected("invalid type, expected struct Item");
    Item item;
    for (auto [key, into] : {std::pair{"id", &item.id}, {"name", &item.name}, {"mimeType", &item.mime_type}}) {
        auto text = text_member(value, "Item", key, true);
        if (!text) return std::unexpected(text.error());
        *into = std::move(**text);
    }
    if (const auto parents = value.find("parents"); parents != value.end()) {
        if (!parents->is_array()) return wrong("Item", "parents");
        for (const auto& parent : *parents) {
            if (!parent.is_string()) return wrong("Item", "parents");
            item.parents.push_back(parent.get<std::string>());
        }
    }
    auto drive_id = text_member(value, "Item", "driveId", false, true);
    auto modified = text_member(value, "Item", "modifiedTime", false);
    auto size = text_member(value, "Item", "size", false, true);
    if (!drive_id) return std::unexpected(drive_id.error());
    if (!modified) return std::unexpected(modified.error());
    if (!size) return std::unexpected(size.error());
    item.drive_id = std::move(*drive_id);
    item.modified_time = modified->value_or("");
    item.size = std::move(*size);
    if (const auto trashed = value.find("trashed"); trashed != value.end()) {
        if (!trashed->is_boolean()) return wrong("Item", "trashed");
        item.trashed = trashed->get<bool>();
    }
    return item;
}

std::expected<Drives, std::string> Drives::from_json(const json& value) {
    auto next = next_token_of(value, "Drives");
    if (!next) return std::unexpected(next.error());
    Drives page{.drives = {}, .next_page_token = std::move(*next)};
    if (const auto drives = value.find("drives"); drives != value.end()) {
        if (!drives->is_array()) return wrong("Drives", "drives");
        for (const auto& element : *drives) {
            auto drive = shared_drive_of(element);
            if (!drive) return std::unexpected(drive.error());
            page.drives.push_back(std::move(*drive));
        }
    }
    return page;
}

std::expected<Page, std::string> Page::from_json(const json& value) {
    auto next = next_token_of(value, "Page");
    if (!next) return std::unexpected(next.error());
    Page page{.files = {}, .next_page_token = std::move(*next)};
    if (const auto files = value.find("files"); files != value.end()) {
        if (!files->is_array()) return wrong("Page", "files");
        for (const auto& element : *files) {
            auto item = item_from_json(element);
            if (!item) return std::unexpected(item.error());
            page.files.push_back(std::move(*item));
        }
    }
    return page;
}

Way way_of(const Item& item) {
    using Kind = Way::Kind;
    if (item.trashed) return {};
    if (item.mime_type == folder_type) return {.kind = Kind::folder};
    if (item.mime_type == "application/vnd.google-apps.document" ||
        item.mime_type == "application/vnd.google-apps.presentation")
        return {.kind = Kind::exported, .export_type = "text/plain", .extension = "txt"};
    if (item.mime_type == "application/vnd.google-apps.spreadsheet")
        return {.kind = Kind::exported, .export_type = "text/csv", .extension = "csv"};
    if (item.mime_type.starts_with(google_types)) return {};
    if (const auto size = size_of(item.size); size && *size > size_cap) return {};
    return {.kind = Kind::download};
}

std::expected<Listing, std::string> list(Fetch& fetch, std::string_view base) {
    Listing listing;
    auto drives = every_page(fetch, std::string(base) + "/drives?pageSize=100", "the shared drives", Drives::from_json,
                             [&](Drives page) {
                                 for (auto& drive : page.drives) listing.drive_names[drive.id] = std::move(drive.name);
                             });
    if (!drives) return std::unexpected(drives.error());
    auto files = every_page(fetch, std::string(base) + std::string(file_fields), "the file list", Page::from_json,
                            [&](Page page) {
                                for (auto& item : page.files) listing.items.push_back(std::move(item));
                            });
    if (!files) return std::unexpected(files.error());
    listing.failed = std::move(*drives);
    listing.failed.insert(listing.failed.end(), files->begin(), files->end());
    return listing;
}

std::map<std::string, fs::path> paths(const std::vector<Item>& items, const std::map<std::string, std::string>& drive_names) {
    std::map<std::string, const Item*> by_id;
    for (const auto& item : items) by_id.emplace(item.id, &item);
    std::map<fs::path, std::size_t> produced;
    std::map<std::string, fs::path> result;
    for (const auto& item : items) {
        const Way way = way_of(item);
        if (way.kind == Way::Kind::skip) continue;
        fs::path top = "My Drive";
        if (item.drive_id) {
            const auto named = drive_names.find(*item.drive_id);
            top = safe_name(named != drive_names.end() ? named->second : *item.drive_id);
        }
        std::vector<std::string> chain;
        const Item* at = &item;
        while (chain.size() < chain_names && !at->parents.empty()) {
            const auto parent = by_id.find(at->parents.front());
            if (parent == by_id.end() || drive_names.contains(parent->first)) break;
            chain.push_back(safe_name(parent->second->name));
            at = parent->second;
        }
        std::string file = safe_name(item.name);
        if (way.kind == Way::Kind::exported) file += "." + std::string(way.extension);
        fs::path folder = top;
        for (auto name = chain.rbegin(); name != chain.rend(); ++name) folder /= *name;
        fs::path relative = folder / file;
        // The whole last component, the id included, is made safe: an id may hold "/".
        if (produced[relative]++ > 0) relative = folder / safe_name(file + " (" + item.id + ")");
        result[item.id] = std::move(relative);
    }
    return result;
}

std::expected<Mirrored, std::string> mirror_except(Fetch& fetch, std::string_view base, const fs::path& root,
                                                   const NeverRead& never_read) {
    auto listing = list(fetch, base);
    if (!listing) return std::unexpected(listing.error());
    std::map<std::string, std::string> parent_of;
    for (const auto& item : listing->items)
        if (!item.parents.empty()) parent_of.emplace(item.id, item.parents.front());
    const auto relative_paths = paths(listing->items, listing->drive_names);
    Pass pass(root);
    for (auto& line : listing->failed) pass.fail(std::move(line));
    for (const auto& item : listing->items) {
        const auto found = relative_paths.find(item.id);
        if (found == relative_paths.end()) continue;
        const fs::path& relative = found->second;
        const Way way = way_of(item);
        if (never_read.holds(item.id, relative, parent_of)) {
            if (way.kind != Way::Kind::folder) pass.hold(item.id, relative);
            continue;
        }
        const std::string id = percent_encoded(item.id);
        switch (way.kind) {
            case Way::Kind::folder: pass.make_folder(relative); break;
            case Way::Kind::skip: break;
            case Way::Kind::exported:
                pass.copy(item.id, item.modified_time, relative,
                          download_of(fetch, std::string(base) + "/files/" + id + "/export?mimeType=" +
                                                 percent_encoded(way.export_type)));
                break;
            case Way::Kind::download:
                pass.copy(item.id, item.modified_time, relative,
                          download_of(fetch, std::string(base) + "/files/" + id + "?alt=media&supportsAllDrives=true"));
                break;
        }
    }
    return pass.finish();
}

}  // namespace korvex::connectors::drive
