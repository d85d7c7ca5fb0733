#pragma once
// The Microsoft 365 copy: the account's own OneDrive and the document
// libraries of every SharePoint site a site search finds, through Microsoft
// Graph (v1.0). Each pass lists every library from its start (root/delta
// with its next links); files are fetched only when the manifest does not
// show them as current. Items the cloud deleted stay on disk.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvex/connectors/mirror.hpp"

namespace korvex::connectors::m365 {

struct Item {
    std::string id;
    std::string name;
    bool folder = false;
    bool file = false;
    bool deleted = false;
    bool root = false;
    std::optional<std::uint64_t> size;
    std::string last_modified;
    bool has_parent = false;
    std::optional<std::string> parent_path;
};

// None for an element that is not an item: not an object, no string id, a
// null name, a size that is not a whole number, a path that is not text.
std::optional<Item> item_of(const nlohmann::json& value);

struct Library {
    std::string id;
    std::filesystem::path folder;  // "OneDrive", or site / library
};

// One answer as JSON.
std::expected<nlohmann::json, std::string> json_at(Fetch& fetch, const std::string& url);
// The `value` elements of every page of a collection. Next links are
// followed only while they stay on the base's origin; at most 1000 pages,
// and a cut listing adds its line to `failed`.
std::expected<std::vector<nlohmann::json>, std::string> all(Fetch& fetch, const std::string& url,
                                                            std::string_view base, std::vector<std::string>& failed);
std::expected<std::vector<Library>, std::string> libraries(Fetch& fetch, std::string_view base,
                                                           std::vector<std::string>& failed);

// The item's folder path as components below its library; none without a
// parent reference.
std::optional<std::filesystem::path> rel_of(const Item& item);

std::expected<Mirrored, std::string> mirror_except(Fetch& fetch, std::string_view base,
                                                   const std::filesystem::path& root, const NeverRead& never_read);

}  // namespace korvex::connectors::m365
