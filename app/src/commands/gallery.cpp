#include "velk_terminal/commands/gallery.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "base/device_words.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "korvex/extractor/exif.hpp"
#include "platform/user_dirs.hpp"
#include "velk_terminal/commands/photos.hpp"

namespace velk_terminal::commands::gallery {
namespace {

namespace fs = std::filesystem;
namespace places = korvex::places;

constexpr std::string_view log_target = "velk_terminal::commands::gallery";
constexpr std::string_view current_device = "f.device_id = (SELECT id FROM devices WHERE is_current = 1 LIMIT 1)";

constexpr std::string_view photos_sql =
    "SELECT f.id, COALESCE(f.path, ''), COALESCE(f.filename, ''), COALESCE(f.created_at, f.captured_at), "
    "f.modified_at,\n"
    "(SELECT value_text FROM file_fields WHERE file_id = f.id AND key = 'captured_at_text' LIMIT 1),\n"
    "TRIM(COALESCE((SELECT value_text FROM file_fields WHERE file_id = f.id AND key = 'camera_make' LIMIT 1), '') || "
    "' ' ||\n"
    "COALESCE((SELECT value_text FROM file_fields WHERE file_id = f.id AND key = 'camera_model' LIMIT 1), ''))\n"
    ", COALESCE((SELECT value_text FROM file_fields WHERE file_id = f.id AND key = 'place_name' LIMIT 1), '')\n"
    ", f.content_hash\n"
    ", f.device_id IS (SELECT id FROM devices WHERE is_current = 1 LIMIT 1)\n"
    "FROM files f WHERE f.file_type = 'photo' LIMIT ?1";

bool is_library(std::string_view path) { return path.starts_with(library_prefix); }

struct Read {
    Photo photo;
    std::optional<std::string> hash;
    std::optional<std::int64_t> created;
};

// An absent creation time is the latest possible.
bool replaces(const Read& challenger, const Read& holder) {
    const auto time = [](const Read& r) { return r.created.value_or(INT64_MAX); };
    if (time(challenger) != time(holder)) return time(challenger) < time(holder);
    return challenger.photo.path.size() < holder.photo.path.size();
}

std::string shown_text(const fs::path& path) { return base::to_valid_utf8(path.native()); }

// Folders of the home folder that hold photos on purpose; Linux names its
// Movies folder Videos.
bool kept_on_purpose(std::string_view first) {
    constexpr std::string_view names[] = {"Music", "Movies", "Videos", "Desktop", "Pictures", "Documents", "Downloads"};
    return std::ranges::find(names, first) != std::end(names);
}


}  // namespace

nlohmann::ordered_json Photo::to_json() const {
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
    const auto table = std::make_shared<const places::Volumes>(std::move(volumes));
    return {.place =
                [table, home = std::move(home)](std::string_view path) {
                    const auto on_network = [&table](const fs::path& root) {
                        const auto info = table->mount_info(root);
                        return info && places::is_network_fs(info->fs_type);
                    };
                    return places::place_of(path, home, *table, on_network, photos::place_rules());
                },
            .away = [table](std::string_view path) { return table->is_away(fs::path(path)); }};
}

Placing Placing::here() { return of(places::Volumes(), platform::user_dirs::home().value_or(fs::path())); }

base::Result<std::vector<Photo>> all_photos(Connection& connection, const Placing& placing) {
    auto rows = connection.query_all<std::string, std::string, std::string, std::optional<std::int64_t>,
                                     std::optional<std::int64_t>, std::optional<std::string>, std::string,
                                     std::string, std::optional<std::string>, bool>(photos_sql, photos_read);
    if (!rows) return base::failed(rows);
    std::vector<Read> merged;
    std::unordered_map<std::string, std::size_t> by_hash;
    for (auto& [id, path, name, created, modified, camera_text, camera, place_name, hash, here] : *rows) {
        Read read{{.id = std::move(id), .path = std::move(path), .name = std::move(name), .camera = std::move(camera),
                   .place_name = std::move(place_name), .here = here},
                  std::move(hash), created};
        Photo& photo = read.photo;
        const auto from_camera = camera_text ? korvex::extractor::exif::capture_local_ms(*camera_text) : std::nullopt;
        if (from_camera) photo.taken_ms = *from_camera;
        else if (created && *created > 0) photo.taken_ms = *created * 1000;
        else if (modified) photo.taken_ms = *modified * 1000;
        photo.camera_date = from_camera.has_value() || is_library(photo.path);
        photo.place = placing.place(photo.path);
        photo.away = placing.away(photo.path);
        if (!read.hash || read.hash->empty()) {
            merged.push_back(std::move(read));
            continue;
        }
        const auto [seen, fresh] = by_hash.try_emplace(*read.hash, merged.size());
        if (fresh) merged.push_back(std::move(read));
        else if (replaces(read, merged[seen->second])) merged[seen->second] = std::move(read);
    }
    std::vector<Photo> photos;
    photos.reserve(merged.size());
    for (Read& read : merged) photos.push_back(std::move(read.photo));
    std::ranges::stable_sort(photos, std::greater{}, &Photo::taken_ms);
    return photos;
}

std::vector<Year> on_this_day(const std::vector<Photo>& photos, const std::tm& today) {
    std::map<std::int32_t, std::vector<Photo>, std::greater<>> by_year;
    for (const Photo& photo : photos) {
        if (!photo.camera_date || photo.taken_ms <= 0) continue;
        const std::time_t at = static_cast<std::time_t>(photo.taken_ms / 1000);
        std::tm local{};
        if (!localtime_r(&at, &local)) continue;
        if (local.tm_mon != today.tm_mon || local.tm_mday != today.tm_mday || local.tm_year >= today.tm_year) continue;
        by_year[local.tm_year + 1900].push_back(photo);
    }
    std::vector<Year> years;
    for (auto& [year, list] : by_year) {
        if (years.size() == years_back) break;
        std::ranges::stable_sort(list, std::less{}, &Photo::taken_ms);
        if (list.size() > photos_per_year) list.resize(photos_per_year);
        years.push_back({year, std::move(list)});
    }
    return years;
}

std::string location_shown(std::string_view path, const std::optional<fs::path>& home) {
    if (!home || home->empty()) return std::string(path);
    const fs::path whole(path);
    if (!places::within(whole, *home)) return std::string(path);
    const fs::path rest = whole.lexically_relative(*home);
    return rest.empty() || rest == "." ? "~/" : "~/" + shown_text(rest);
}

bool is_forgotten(const places::Place& place) {
    switch (place.storage) {
        case places::StorageKind::external_disk:
        case places::StorageKind::network_drive: return true;
        case places::StorageKind::this_mac: return place.trail.empty() || !kept_on_purpose(place.trail.front());
        default: return false;
    }
}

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

std::int32_t year_of(std::string_view text) {
    if (text.size() < 4 || !std::all_of(text.begin(), text.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    const std::int32_t year = std::stoi(std::string(text.substr(0, 4)));
    return year > 1970 ? year : 0;
}

bool holds_photos(Connection& connection, const fs::path& folder) {
    std::string prefix = folder.native();
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    prefix += '/';
    const auto row = connection.query_row<std::int64_t>(
        "SELECT 1 FROM files f WHERE f.file_type = 'photo' AND substr(f.path, 1, length(?1)) = ?1 AND " +
            std::string(current_device) + " LIMIT 1",
        prefix);
    return row && row->has_value();
}

namespace {

// Only this device's files enter the scope: another device's rows may name
// any path here.
void allow(const Services& services, const std::vector<Photo>& photos) {
    for (const Photo& photo : photos) {
        if (photo.here && !is_library(photo.path)) (void)services.admit(fs::path(photo.path));
    }
}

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

const std::string dated_clause = "FROM file_fields d JOIN files f ON f.id = d.file_id\nWHERE " +
                                 std::string(current_device) +
                                 " AND f.file_type = 'photo' AND d.key = 'captured_at_text' AND d.value_text > '1971'";

base::Result<std::int64_t> tagged(Connection& connection, std::string_view tag) {
    auto count = connection.query_row<std::int64_t>(
        "SELECT COUNT(DISTINCT f.id) FROM file_tags ft JOIN tag_defs t ON t.id = ft.tag_id JOIN files f ON f.id = "
        "ft.file_id WHERE " +
            std::string(current_device) + " AND t.name = ?1",
        tag);
    if (!count) return base::failed(count);
    return count->value_or(0);
}

base::Result<nlohmann::ordered_json> finds(Connection& connection, const Placing& placing,
                                           std::optional<Photo>& oldest) {
    auto photos = connection.query_row<std::int64_t>(
        "SELECT COUNT(*) FROM files f WHERE " + std::string(current_device) + " AND f.file_type = 'photo'");
    if (!photos) return base::failed(photos);
    auto span = connection.query_row<std::optional<std::string>, std::optional<std::string>>(
        "SELECT MIN(d.value_text), MAX(d.value_text) " + dated_clause);
    if (!span) return base::failed(span);
    auto first = connection.query_row<std::string, std::string, std::string, std::string>(
        "SELECT f.id, COALESCE(f.path, ''), COALESCE(f.filename, ''), d.value_text " + dated_clause +
        " ORDER BY d.value_text LIMIT 1");
    if (!first) return base::failed(first);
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
    auto names = connection.query_all<std::string>(
        "SELECT COALESCE(f.filename, '') FROM file_tags ft JOIN tag_defs t ON t.id = ft.tag_id JOIN files f ON f.id = "
        "ft.file_id\nWHERE " +
            std::string(current_device) + " AND t.name = 'kind:id_card' ORDER BY f.indexed_at LIMIT ?1",
        std::int64_t{2});
    if (!names) return base::failed(names);
    auto ids = tagged(connection, "kind:id_card");
    if (!ids) return base::failed(ids);
    auto receipts = tagged(connection, "kind:receipt");
    if (!receipts) return base::failed(receipts);
    const auto [least, most] = span->value_or(std::tuple<std::optional<std::string>, std::optional<std::string>>{});
    return nlohmann::ordered_json{{"photos", photos->value_or(0)},
                                  {"first_year", least ? year_of(*least) : 0},
                                  {"last_year", most ? year_of(*most) : 0},
                                  {"oldest", oldest ? oldest->to_json() : nlohmann::ordered_json()},
                                  {"ids", *ids},
                                  {"id_names", *names},
                                  {"receipts", *receipts}};
}

}  // namespace

base::Result<void> register_gallery_commands(router::Router& router, Services services) {
    if (!services.open_korvex_db_ro || !services.admit || !services.home || !services.launcher)
        return base::fail(base::ErrorKind::invalid_input, "the gallery commands need the engine database, the asset "
                                                          "scope, the home folder and a launcher");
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
             auto count = connection->query_row<std::int64_t>(
                 "SELECT COUNT(DISTINCT value_text) FROM file_fields WHERE key = 'place_name' AND value_text != ''");
             if (!count) return router::answer_error(count.error());
             return count->value_or(0);
         }},
        {"photos_forgotten",
         [s](const router::Args&) -> router::Answer {
             auto connection = s->open_korvex_db_ro();
             if (!connection) return router::answer_error(connection.error());
             std::vector<places::Place> found;
             // A failure mid-way keeps the rows read before it.
             (void)connection->for_each(
                 "SELECT COALESCE(path, '') FROM files WHERE file_type = 'photo' LIMIT ?1",
                 [&](const base::sqlite::Statement& row) { found.push_back(s->placing.place(row.column_text(0))); },
                 photos_read);
             return list_json(forgotten_from(found, s->home()));
         }},
        {"show_photo_folder",
         [s](const router::Args& args) -> router::Answer {
             router::ArgReader read(args);
             const auto folder = read.required<std::string>("folder");
             if (read.failed()) return read.error();
             const std::string refused = "not a folder Velk found photos in";
             // Only a real folder of this computer, by its own canonical path,
             // is handed to the opener: never an address or a link.
             const fs::path asked(folder);
             std::error_code error;
             const fs::path canonical = asked.is_absolute() ? fs::canonical(asked, error) : fs::path();
             if (!asked.is_absolute() || error || !fs::is_directory(canonical)) return std::unexpected(refused);
             auto connection = s->open_korvex_db_ro();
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
        if (auto installed = router.handle(std::string(name), handler); !installed) return installed;
    }
    base::log::debug(log_target, "gallery commands installed");
    return {};
}

}  // namespace velk_terminal::commands::gallery
