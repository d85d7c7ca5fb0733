/*
 * Answers the gallery commands from rows of a read-only database. For the full list and the
 * same-day list, a row is dated, placed and merged with others of the same hash, and the result is
 * sorted newest first before it becomes JSON. The handlers share one constant Services object, and
 * those that need the database open their own connection on each call. Commands that return photos
 * pass them through allow before answering, so the scope holds what the answer names. Folder
 * commands work on places and counts instead, and opening a folder first requires that the
 * database holds a photo under it.
 */
#include "velk_terminal/commands/gallery.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "base/device_words.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "korvex/db/file_queries.hpp"
#include "korvex/extractor/exif.hpp"
#include "platform/user_dirs.hpp"
#include "velk_terminal/commands/photos.hpp"

namespace velk_terminal::commands::gallery {
namespace {

namespace fs = std::filesystem;
namespace places = korvex::places;
namespace queries = korvex::db::file_queries;

constexpr std::string_view log_target = "velk_terminal::commands::gallery";
bool is_library(std::string_view path) { return path.starts_with(library_prefix); }

// The hash and creation time are needed only while duplicates are merged; all_photos drops them
// when it takes the photos out.
struct Read {
    Photo photo;
    std::optional<std::string> hash;
    std::optional<std::int64_t> created;
};

// An absent creation time is the latest possible.
bool replaces(const Read& challenger, const Read& holder) {
    // The default makes a copy with a known creation time beat one without. Two copies that both
    // lack a time tie here and go on to path length.
    const auto time = [](const Read& r) { return r.created.value_or(INT64_MAX); };
    if (time(challenger) != time(holder)) return time(challenger) < time(holder);
    // The comparison is strict, so with equal times and equal lengths the holder stays and the
    // earlier row wins.
    return challenger.photo.path.size() < holder.photo.path.size();
}

// Linux paths are raw bytes that need not be valid UTF-8, while text bound for JSON must be.
std::string shown_text(const fs::path& path) { return base::to_valid_utf8(path.native()); }

// Folders of the home folder that hold photos on purpose; Linux names its
// Movies folder Videos.
bool kept_on_purpose(std::string_view first) {
    constexpr std::string_view names[] = {"Music", "Movies", "Videos", "Desktop", "Pictures", "Documents", "Downloads"};
    return std::ranges::find(names, first) != std::end(names);
}


}  // namespace

nlohmann::ordered_json Photo::to_json() const {
    // The here flag is left out of the JSON; it only decides in allow whether the path may enter
    // the scope.
    return {{"id", id},         {"path", path},     {"name", name},
            {"taken_ms", taken_ms}, {"camera_date", camera_date}, {"camera", camera},
            {"place", places::to_json(place)}, {"away", away}, {"place_name", place_name}};
}

nlohmann::ordered_json Year::to_json() const {
    auto list = nlohmann::ordered_json::array();
    for (const Photo& photo : photos) list.push_back(photo.to_json());
    return {{"year", year}, {"photos", std::move(list)}};
}

nlohmann::ordered_json Forgotten::to_json() const {
    return {{"location", location}, {"shown", shown}, {"count", count}};
}

Placing Placing::of(places::Volumes volumes, fs::path home) {
    // Both closures own the table jointly, so it lives as long as either of them and they judge
    // paths by the same mounts.
    const auto table = std::make_shared<const places::Volumes>(std::move(volumes));
    return {.place =
                [table, home = std::move(home)](std::string_view path) {
                    // A root without mount information counts as not being on a network.
                    const auto on_network = [&table](const fs::path& root) {
                        const auto info = table->mount_info(root);
                        return info && places::is_network_fs(info->fs_type);
                    };
                    return places::place_of(path, home, *table, on_network, photos::place_rules());
                },
            .away = [table](std::string_view path) { return table->is_away(fs::path(path)); }};
}

// Without a known home folder, places are judged against an empty path.
Placing Placing::here() { return of(places::Volumes(), platform::user_dirs::home().value_or(fs::path())); }

// Reads the gallery rows and returns one photo for each distinct hash, newest first. A failed
// query is returned as an error, not as an empty gallery.
base::Result<std::vector<Photo>> all_photos(Connection& connection, const Placing& placing) {
    auto rows = queries::gallery_photos(connection, photos_read);
    if (!rows) return base::failed(rows);
    std::vector<Read> merged;
    std::unordered_map<std::string, std::size_t> by_hash;
    // The names bind to the row by reference, so the moves below empty it; after them only read
    // and photo hold the text.
    for (auto& [id, path, name, created, modified, camera_text, camera, place_name, hash, here] : *rows) {
        Read read{{.id = std::move(id), .path = std::move(path), .name = std::move(name), .camera = std::move(camera),
                   .place_name = std::move(place_name), .here = here},
                  std::move(hash), created};
        Photo& photo = read.photo;
        // The camera's own date comes first, then a positive creation time, then the modification
        // time. Text that cannot be parsed falls through like missing text. File times are in
        // seconds, so 1700000000 becomes 1700000000000 ms; with no usable time, taken_ms keeps its
        // default.
        const auto from_camera = camera_text ? korvex::extractor::exif::capture_local_ms(*camera_text) : std::nullopt;
        if (from_camera) photo.taken_ms = *from_camera;
        else if (created && *created > 0) photo.taken_ms = *created * 1000;
        else if (modified) photo.taken_ms = *modified * 1000;
        // Library photos count as camera dated even when their time came from the file columns,
        // which lets on_this_day include them.
        photo.camera_date = from_camera.has_value() || is_library(photo.path);
        photo.place = placing.place(photo.path);
        photo.away = placing.away(photo.path);
        // Without a hash there is nothing to compare, so such rows are all kept and never merged
        // with one another.
        if (!read.hash || read.hash->empty()) {
            merged.push_back(std::move(read));
            continue;
        }
        // The map stores the index the photo will have once pushed. Replacing a duplicate in its
        // slot keeps every stored index valid, and the slot carries the winner's creation time
        // into the next comparison: copies created at 300, 100 and 200 leave the one from 100.
        const auto [seen, fresh] = by_hash.try_emplace(*read.hash, merged.size());
        if (fresh) merged.push_back(std::move(read));
        else if (replaces(read, merged[seen->second])) merged[seen->second] = std::move(read);
    }
    std::vector<Photo> photos;
    photos.reserve(merged.size());
    for (Read& read : merged) photos.push_back(std::move(read.photo));
    // Photos with the same time keep the order in which their slots were first filled.
    std::ranges::stable_sort(photos, std::greater{}, &Photo::taken_ms);
    return photos;
}

// Groups photos taken on today's month and day in earlier years, newest year first. Days must
// match exactly, so photos from 29 February appear only on 29 February.
std::vector<Year> on_this_day(const std::vector<Photo>& photos, const std::tm& today) {
    std::map<std::int32_t, std::vector<Photo>, std::greater<>> by_year;
    for (const Photo& photo : photos) {
        // File times alone do not show when a picture was taken, so photos without a camera date
        // are left out, as are those with a zero or negative time.
        if (!photo.camera_date || photo.taken_ms <= 0) continue;
        const std::time_t at = static_cast<std::time_t>(photo.taken_ms / 1000);
        std::tm local{};
        if (!localtime_r(&at, &local)) continue;
        // Both sides are local calendar dates. The year test drops the current year, and any later
        // one that a wrong camera clock may give.
        if (local.tm_mon != today.tm_mon || local.tm_mday != today.tm_mday || local.tm_year >= today.tm_year) continue;
        // tm_year counts from 1900, so 124 is filed under 2024.
        by_year[local.tm_year + 1900].push_back(photo);
    }
    std::vector<Year> years;
    for (auto& [year, list] : by_year) {
        // The limit counts years that have photos, not calendar years; empty years never enter the
        // map.
        if (years.size() == years_back) break;
        // Sorting comes before the cut, so a year with too many photos keeps the earliest of the
        // day.
        std::ranges::stable_sort(list, std::less{}, &Photo::taken_ms);
        if (list.size() > photos_per_year) list.resize(photos_per_year);
        years.push_back({year, std::move(list)});
    }
    return years;
}

// Shortens a path inside the home folder for display: with home /home/u, /home/u/Trips becomes
// ~/Trips. A path outside it, or an unknown home, leaves the text unchanged.
std::string location_shown(std::string_view path, const std::optional<fs::path>& home) {
    if (!home || home->empty()) return std::string(path);
    const fs::path whole(path);
    if (!places::within(whole, *home)) return std::string(path);
    const fs::path rest = whole.lexically_relative(*home);
    // The home folder relative to itself is a single dot, which is shown as ~/ alone.
    return rest.empty() || rest == "." ? "~/" : "~/" + shown_text(rest);
}

// External and network drives count whatever the folder. On this computer the first folder of the
// trail decides: Pictures/2019 is not forgotten, old/2019 is, and so is a photo with an empty
// trail.
bool is_forgotten(const places::Place& place) {
    switch (place.storage) {
        case places::StorageKind::external_disk:
        case places::StorageKind::network_drive: return true;
        case places::StorageKind::this_mac: return place.trail.empty() || !kept_on_purpose(place.trail.front());
        default: return false;
    }
}

// Counts forgotten photos by location and lists the largest count first, then by shown text.
// Counting uses the full location, so two locations that are shown alike would still be separate
// entries.
std::vector<Forgotten> forgotten_from(const std::vector<places::Place>& found, const std::optional<fs::path>& home) {
    std::map<std::string, std::uint64_t> counts;
    for (const places::Place& place : found) {
        if (is_forgotten(place)) ++counts[place.location];
    }
    std::vector<Forgotten> list;
    for (const auto& [location, count] : counts) list.push_back({location, location_shown(location, home), count});
    std::ranges::stable_sort(list, [](const Forgotten& a, const Forgotten& b) {
        return a.count != b.count ? a.count > b.count : a.shown < b.shown;
    });
    return list;
}

// Takes the year from the first four characters, so 2019:05:04 gives 2019. Zero means no usable
// year, and 1970 itself also gives zero.
std::int32_t year_of(std::string_view text) {
    if (text.size() < 4 || !std::all_of(text.begin(), text.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    // The digit check above means the conversion cannot throw.
    const std::int32_t year = std::stoi(std::string(text.substr(0, 4)));
    return year > 1970 ? year : 0;
}

bool holds_photos(Connection& connection, const fs::path& folder) {
    std::string prefix = folder.native();
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    // Exactly one slash ends the prefix, so /a/pic cannot match files in /a/pictures. The root
    // folder, stripped to nothing above, becomes a single slash again.
    prefix += '/';
    const auto held = queries::holds_photo_under(connection, prefix);
    // A failed query counts as holding no photos, so show_photo_folder refuses rather than opens.
    return held && *held;
}

namespace {

// Only this device's files enter the scope: another device's rows may name
// any path here.
void allow(const Services& services, const std::vector<Photo>& photos) {
    for (const Photo& photo : photos) {
        // The result is dropped on purpose: one path that is not admitted does not stop the others
        // or fail the command.
        if (photo.here && !is_library(photo.path)) (void)services.admit(fs::path(photo.path));
    }
}

// Starting from an explicit array makes an empty list come out as [] and not null.
nlohmann::ordered_json list_json(const auto& items) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& item : items) list.push_back(item.to_json());
    return list;
}

base::Result<std::vector<Photo>> read_photos(const Services& services) {
    auto connection = services.open_korvex_db_ro();
    if (!connection) return base::failed(connection);
    return all_photos(*connection, services.placing);
}

// Gathers the home card from several queries, and the first failure ends it with that error. The
// oldest photo is also handed out through the parameter, because the caller needs the Photo itself
// to admit its file.
base::Result<nlohmann::ordered_json> finds(Connection& connection, const Placing& placing,
                                           std::optional<Photo>& oldest) {
    auto photos = queries::photos_here(connection);
    if (!photos) return base::failed(photos);
    auto span = queries::dated_photo_span(connection);
    if (!span) return base::failed(span);
    auto first = queries::oldest_dated_photo(connection);
    if (!first) return base::failed(first);
    // Having no dated photo is not an error: oldest stays empty and becomes null in the card.
    if (*first) {
        auto& [id, path, name, text] = **first;
        oldest = Photo{.id = id,
                       .path = path,
                       .name = name,
                       .taken_ms = korvex::extractor::exif::capture_local_ms(text).value_or(0),
                       .camera_date = true,
                       .place = placing.place(path),
                       .away = placing.away(path),
                       .here = true};
    }
    auto names = queries::tagged_names_here(connection, "kind:id_card", 2);
    if (!names) return base::failed(names);
    auto ids = queries::tagged_here(connection, "kind:id_card");
    if (!ids) return base::failed(ids);
    auto receipts = queries::tagged_here(connection, "kind:receipt");
    if (!receipts) return base::failed(receipts);
    // Either end of the span may be missing, in which case its year is given as 0.
    const auto& [least, most] = *span;
    return nlohmann::ordered_json{{"photos", *photos},
                                  {"first_year", least ? year_of(*least) : 0},
                                  {"last_year", most ? year_of(*most) : 0},
                                  {"oldest", oldest ? oldest->to_json() : nlohmann::ordered_json()},
                                  {"ids", *ids},
                                  {"id_names", *names},
                                  {"receipts", *receipts}};
}

}  // namespace

base::Result<void> register_gallery_commands(router::Router& router, Services services) {
    // Checked before any command is installed, so the handlers can call these four without testing
    // them.
    if (!services.open_korvex_db_ro || !services.admit || !services.home || !services.launcher)
        return base::fail(base::ErrorKind::invalid_input, "the gallery commands need the engine database, the asset "
                                                          "scope, the home folder and a launcher");
    // The handlers outlive this function, so they share ownership of the services instead of
    // referring to a local.
    const auto s = std::make_shared<const Services>(std::move(services));
    const std::pair<std::string_view, std::function<router::Answer(const router::Args&)>> commands[] = {
        {"photo_gallery",
         [s](const router::Args&) -> router::Answer {
             auto photos = read_photos(*s);
             if (!photos) return router::answer_error(photos.error());
             allow(*s, *photos);
             return list_json(*photos);
         }},
        {"photos_on_this_day",
         [s](const router::Args&) -> router::Answer {
             auto photos = read_photos(*s);
             if (!photos) return router::answer_error(photos.error());
             const std::time_t now = s->now();
             std::tm today{};
             localtime_r(&now, &today);
             const auto years = on_this_day(*photos, today);
             // Only the photos in the answer are admitted, not the whole gallery that was read to
             // find them.
             for (const Year& year : years) allow(*s, year.photos);
             return list_json(years);
         }},
        {"home_finds",
         [s](const router::Args&) -> router::Answer {
             auto connection = s->open_korvex_db_ro();
             if (!connection) return router::answer_error(connection.error());
             std::optional<Photo> oldest;
             auto card = finds(*connection, s->placing, oldest);
             if (!card) return router::answer_error(card.error());
             if (oldest) allow(*s, {*oldest});
             return std::move(*card);
         }},
        // Photos library assets alone have thumbnails of their own; there is
        // no Photos library here, and files are sized by the asset route.
        {"photo_thumb",
         [](const router::Args& args) -> router::Answer {
             // The arguments are still checked, so a malformed call gets an error while a proper
             // one gets null.
             router::ArgReader read(args);
             (void)read.required<std::string>("path");
             (void)read.optional<double>("size");
             if (read.failed()) return read.error();
             return nullptr;
         }},
        {"places_count",
         [s](const router::Args&) -> router::Answer {
             auto connection = s->open_korvex_db_ro();
             if (!connection) return router::answer_error(connection.error());
             auto count = queries::place_count(*connection);
             if (!count) return router::answer_error(count.error());
             return *count;
         }},
        {"photos_forgotten",
         [s](const router::Args&) -> router::Answer {
             auto connection = s->open_korvex_db_ro();
             if (!connection) return router::answer_error(connection.error());
             std::vector<places::Place> found;
             // A failure mid-way keeps the rows read before it.
             (void)queries::each_photo_path(*connection, photos_read,
                                            [&](std::string_view path) { found.push_back(s->placing.place(path)); });
             return list_json(forgotten_from(found, s->home()));
         }},
        {"show_photo_folder",
         [s](const router::Args& args) -> router::Answer {
             router::ArgReader read(args);
             const auto folder = read.required<std::string>("folder");
             if (read.failed()) return read.error();
             // One text answers a relative, missing or non-folder path as well as a folder without
             // photos.
             const std::string refused = "not a folder Velk found photos in";
             // Only a real folder of this computer, by its own canonical path,
             // is handed to the opener: never an address or a link.
             const fs::path asked(folder);
             std::error_code error;
             // A relative path would be resolved against the working directory, so it is never
             // looked up. The error code overload keeps a missing folder from throwing.
             const fs::path canonical = asked.is_absolute() ? fs::canonical(asked, error) : fs::path();
             if (!asked.is_absolute() || error || !fs::is_directory(canonical)) return std::unexpected(refused);
             auto connection = s->open_korvex_db_ro();
             // The canonical path is looked up, so a folder reached through a symbolic link is
             // judged by its target, and that same target is opened.
             if (!connection || !holds_photos(*connection, canonical)) return std::unexpected(refused);
             auto opened = s->launcher->open(file_launcher::file_uri(canonical));
             if (!opened) return router::answer_error(opened.error());
             return nullptr;
         }},
        {"open_photos_app",
         [](const router::Args&) -> router::Answer {
             return std::unexpected(fmt::format("There is no Photos app on {}.", base::device_words::this_device));
         }},
    };
    for (const auto& [name, handler] : commands) {
        // The first command the router refuses ends the setup with its error; those installed
        // before it are not removed here.
        if (auto installed = router.handle(std::string(name), handler); !installed) return installed;
    }
    base::log::debug(log_target, "gallery commands installed");
    return {};
}

}  // namespace velk_terminal::commands::gallery
