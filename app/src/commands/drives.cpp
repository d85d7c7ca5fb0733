/*
 * Sorts indexed files by the drive they lie on and answers router commands for the drive list, one
 * drive's contents and network shares. A file's drive is decided from its path alone, with
 * volume_root and the roots from Services. For the list, counts_of builds a map from drive path to
 * file count, with the empty key for files on no volume, and drives_from joins it with the volumes
 * present now. A drive that is gone but still has indexed files is therefore listed too. The share
 * commands hand their work to korvex::lan.
 */
#include "velk_terminal/commands/drives.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <tuple>

#include "base/utf8.hpp"
#include "korvex/db/archive_members.hpp"
#include "korvex/db/file_queries.hpp"
#include "velk_terminal/commands/since.hpp"

namespace velk_terminal::commands::drives {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t most_folders = 12;
constexpr std::size_t most_latest = 10;
// Sets the order of kinds in the answer. A word counted in contents_of but absent here would not
// be shown.
constexpr std::array<std::string_view, 6> kind_order{"emails", "photos", "recordings", "documents", "receipts", "ids"};

std::string shown(std::string_view path) { return korvex::db::archive_members::revealed(path).native(); }

// A type with no word here adds to no kind, yet the file still counts towards folders and the
// latest list.
std::optional<std::string_view> kind_word(std::string_view type) {
    if (type == "photo") return "photos";
    if (type == "email") return "emails";
    if (type == "audio" || type == "video") return "recordings";
    constexpr std::string_view documents[] = {"md", "pdf", "doc", "xls", "txt", "docx", "pptx", "xlsx", "epub", "mobi"};
    if (std::ranges::find(documents, type) != std::end(documents)) return "documents";
    return std::nullopt;
}

// The character after the drive must be a slash, so "/Volumes/AB/x" is not on "/Volumes/A". The
// drive has to come without a trailing slash, or nothing below it would match.
bool belongs(std::string_view path, std::string_view drive) {
    return path.starts_with(drive) && (path.size() == drive.size() || path[drive.size()] == '/');
}

}  // namespace

nlohmann::ordered_json Drive::to_json() const {
    return {{"name", name}, {"path", path}, {"kind", kind}, {"here", here}, {"files", files}};
}

// With the root "/Volumes", the path "/Volumes/Disk/a.jpg" leaves "Disk/a.jpg" and gives
// "/Volumes/Disk". A path that is the root itself, or has an empty name after it, is on no volume
// of that root, and the next root is tried.
std::optional<std::string> volume_root(std::string_view path, const std::vector<fs::path>& roots) {
    for (const fs::path& root : roots) {
        const std::string prefix = root.native() + "/";
        if (!path.starts_with(prefix)) continue;
        const std::string_view rest = path.substr(prefix.size());
        const std::string_view name = rest.substr(0, rest.find('/'));
        if (!name.empty()) return prefix + std::string(name);
    }
    return std::nullopt;
}

base::Result<std::map<std::string, std::int64_t>> counts_of(Connection& connection, const std::vector<fs::path>& roots,
                                                            const std::optional<std::string>& device) {
    std::map<std::string, std::int64_t> counts;
    auto walked = korvex::db::file_queries::each_path(
        connection, device, [&](std::string_view path) { ++counts[volume_root(shown(path), roots).value_or("")]; });
    if (!walked) return base::failed(walked);
    return counts;
}

std::vector<Drive> drives_from(const std::string& home, const std::vector<std::pair<std::string, bool>>& volumes,
                               const std::map<std::string, std::int64_t>& counts) {
    const auto count = [&counts](const std::string& key) {
        const auto found = counts.find(key);
        return found == counts.end() ? 0 : found->second;
    };
    // The home drive comes first, is always here, and takes the count under the empty key.
    std::vector<Drive> drives{{"", home, "mac", true, count("")}};
    std::map<std::string, std::pair<bool, bool>> table;  // path -> (here, network)
    for (const auto& [path, network] : volumes) table[path] = {true, network};
    // try_emplace leaves volumes already in the table alone and adds only those known from counts.
    // With A mounted and counts of 5 for the empty key, 3 for A and 2 for B, the list is home with
    // 5, A here with 3, and B not here with 2. Whether B was a network drive is not known, so it
    // is listed as external.
    for (const auto& [key, files] : counts) {
        if (!key.empty()) table.try_emplace(key, false, false);
    }
    for (const auto& [path, state] : table) {
        const fs::path as_path(path);
        // A path ending in a slash has no file name, so the whole path serves as the name.
        const std::string name = as_path.has_filename() ? base::to_valid_utf8(as_path.filename().native()) : path;
        drives.push_back({name, path, state.second ? "network" : "external", state.first, count(path)});
    }
    return drives;
}

base::Result<nlohmann::ordered_json> contents_of(Connection& connection, const std::string& drive_path, bool mac,
                                                 const std::vector<fs::path>& roots) {
    // The keys are views and outlive each callback, so only string literals may go in, as
    // kind_word returns. A view of the file's own type must not be used as a key.
    std::map<std::string_view, std::int64_t> kinds;
    std::map<std::pair<std::string, std::string>, std::int64_t> folders;
    std::vector<since::Item> latest;
    auto walked =
        korvex::db::file_queries::each_file_here(connection, [&](const korvex::db::file_queries::DriveFile& file) {
            const std::string path(file.path);
            const std::string_view type = file.file_type;
            const std::string name(file.name);
            const std::int64_t indexed_at = file.indexed_at;
            const bool receipt = file.receipt;
            const bool id_card = file.id_card;
            const std::string at = shown(path);
            // The home drive takes what lies on no volume, including photo library addresses; any
            // other drive takes just the paths below it.
            const bool mine = mac ? !at.empty() && (at.starts_with('/') || at.starts_with("photos-library://")) &&
                                        !volume_root(at, roots)
                                  : belongs(at, drive_path);
            if (!mine) return;
            // These counts overlap: a pdf that is a receipt adds one to documents and one to
            // receipts.
            if (const auto word = kind_word(type)) ++kinds[*word];
            if (receipt) ++kinds["receipts"];
            if (id_card) ++kinds["ids"];
            if (at.starts_with('/')) {
                // On the home drive a file outside the home folder is grouped from the disk's
                // root. With home "/home/me", "/home/me/Pics/a.jpg" counts for "/home/me/Pics",
                // and "/opt/x/b.txt" counts for "/opt".
                const std::string base = !mac || at.starts_with(drive_path + "/") ? drive_path : "";
                if (at.starts_with(base)) {
                    std::string_view rest = std::string_view(at).substr(base.size());
                    while (rest.starts_with('/')) rest.remove_prefix(1);
                    const auto slash = rest.find('/');
                    // A file lying directly in the base has no slash left in rest and belongs to
                    // no folder.
                    if (slash != std::string_view::npos && slash > 0) {
                        const std::string folder(rest.substr(0, slash));
                        // The path is part of the key, so a folder "opt" in the home folder and
                        // "/opt" are counted apart.
                        ++folders[{folder, base + "/" + folder}];
                    }
                }
            }
            latest.push_back({path, name, indexed_at});
        });
    if (!walked) return base::failed(walked);
    auto kind_list = nlohmann::ordered_json::array();
    for (const std::string_view word : kind_order) {
        if (const auto found = kinds.find(word); found != kinds.end())
            kind_list.push_back({{"what", word}, {"count", found->second}});
    }
    std::vector<std::tuple<std::string, std::string, std::int64_t>> top;
    for (const auto& [key, files] : folders) top.emplace_back(key.first, key.second, files);
    // Most files first, then by name. Equal names with equal counts keep the map's order, which is
    // by path.
    std::ranges::stable_sort(top, [](const auto& a, const auto& b) {
        return std::get<2>(a) != std::get<2>(b) ? std::get<2>(a) > std::get<2>(b) : std::get<0>(a) < std::get<0>(b);
    });
    if (top.size() > most_folders) top.resize(most_folders);
    auto folder_list = nlohmann::ordered_json::array();
    for (const auto& [name, path, files] : top) folder_list.push_back({{"name", name}, {"path", path}, {"files", files}});
    std::ranges::stable_sort(latest, std::greater{}, &since::Item::at_s);
    // The walk collects every file of the drive; only after the sort is the list cut to ten.
    if (latest.size() > most_latest) latest.resize(most_latest);
    auto latest_list = nlohmann::ordered_json::array();
    for (const auto& item : latest) latest_list.push_back(item.to_json());
    return nlohmann::ordered_json{{"kinds", kind_list}, {"folders", folder_list}, {"latest", latest_list}};
}

base::Result<void> register_drives_commands(router::Router& router, Services services) {
    if (!services.open_korvex_db_ro || !services.home)
        return base::fail(base::ErrorKind::invalid_input, "the drives commands need the engine database and home");
    const auto s = std::make_shared<const Services>(std::move(services));
    if (auto installed = router.handle("drives", [s](const router::Args&) -> router::Answer {
            auto connection = s->open_korvex_db_ro();
            if (!connection) return router::answer_error(connection.error());
            auto counts = counts_of(*connection, s->volumes.roots());
            if (!counts) return router::answer_error(counts.error());
            std::vector<std::pair<std::string, bool>> volumes;
            for (const fs::path& volume : s->volumes.volumes()) {
                const auto mount = s->volumes.mount_info(volume);
                // A volume without mount information is taken as not being on the network.
                volumes.emplace_back(volume.native(), mount && korvex::places::is_network_fs(mount->fs_type));
            }
            auto list = nlohmann::ordered_json::array();
            for (const Drive& drive : drives_from(s->home(), volumes, *counts)) list.push_back(drive.to_json());
            return list;
        });
        !installed)
        return installed;
    if (auto installed = router.handle("drive_contents", [s](const router::Args& args) -> router::Answer {
            router::ArgReader read(args);
            const auto path = read.required<std::string>("path");
            const auto mac = read.required<bool>("mac");
            if (read.failed()) return read.error();
            auto connection = s->open_korvex_db_ro();
            if (!connection) return router::answer_error(connection.error());
            // For the home drive mac must be true and path the home folder; with mac false, files
            // outside the home folder would be left out.
            auto contents = contents_of(*connection, path, mac, s->volumes.roots());
            if (!contents) return router::answer_error(contents.error());
            return std::move(*contents);
        });
        !installed)
        return installed;
    if (auto installed = router.handle("shares_nearby", [s](const router::Args&) -> router::Answer {
            auto list = nlohmann::ordered_json::array();
            for (const auto& share : korvex::lan::nearby(shares_browse, s->volumes)) list.push_back(korvex::lan::to_json(share));
            return list;
        });
        !installed)
        return installed;
    return router.handle("connect_share", [s](const router::Args& args) -> router::Answer {
        router::ArgReader read(args);
        const auto typed = read.required<std::string>("address");
        if (read.failed()) return read.error();
        const auto address = korvex::lan::address(typed);
        if (!address) return std::unexpected(std::string(not_a_server));
        if (auto opened = korvex::lan::connect(*address, s->opener); !opened) return router::answer_error(opened.error());
        // Answers with the address that was connected to, which may differ from what was typed.
        return *address;
    });
}

}  // namespace velk_terminal::commands::drives
