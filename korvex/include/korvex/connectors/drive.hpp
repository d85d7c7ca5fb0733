#pragma once
// The Google Drive copy: everything the work account reads on Drive (v3),
// its own "My Drive" and each shared drive, under one root. Google's own
// documents, spreadsheets and presentations are exported as text or CSV,
// other files downloaded as they are, trashed items and Google's other
// types passed over. One pass lists everything first, then copies what the
// manifest does not show as current, one file at a time.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvex/connectors/mirror.hpp"

namespace korvex::connectors::drive {

struct Item {
    std::string id;
    std::string name;
    std::string mime_type;
    std::vector<std::string> parents{};
    std::optional<std::string> drive_id{};
    std::string modified_time{};
    std::optional<std::string> size{};  // decimal text as the API gives it
    bool trashed = false;
};

struct SharedDrive {
    std::string id;
    std::string name;
};

// One page of the shared-drive list and of the file list. A member of the
// wrong type, or one element that does not read, makes the page unreadable.
struct Drives {
    std::vector<SharedDrive> drives;
    std::optional<std::string> next_page_token;
    static std::expected<Drives, std::string> from_json(const nlohmann::json& value);
};
struct Page {
    std::vector<Item> files;
    std::optional<std::string> next_page_token;
    static std::expected<Page, std::string> from_json(const nlohmann::json& value);
};
std::expected<Item, std::string> item_from_json(const nlohmann::json& value);

struct Way {
    enum class Kind { folder, exported, download, skip };
    Kind kind = Kind::skip;
    std::string_view export_type{};  // "text/plain", "text/csv"
    std::string_view extension{};    // "txt", "csv"
};

// Trashed and Google's other types: skip; a stated size over the cap:
// skip; a size that does not read: downloaded under the cap all the same.
Way way_of(const Item& item);

struct Listing {
    std::vector<Item> items;
    std::map<std::string, std::string> drive_names;  // shared-drive id -> name
    std::vector<std::string> failed;  // a listing cut short
};

// Both lists, every page, in the server's order.
std::expected<Listing, std::string> list(Fetch& fetch, std::string_view base);

// Item id -> relative path: top folder ("My Drive" or the shared drive's
// name), the folder chain (at most 65 names), the file name with its export
// extension; a clash gets " (id)" on its last component.
std::map<std::string, std::filesystem::path> paths(const std::vector<Item>& items,
                                                   const std::map<std::string, std::string>& drive_names);

// One whole pass under `root` (the Drive API base has no trailing "/").
std::expected<Mirrored, std::string> mirror_except(Fetch& fetch, std::string_view base,
                                                   const std::filesystem::path& root, const NeverRead& never_read);

}  // namespace korvex::connectors::drive
