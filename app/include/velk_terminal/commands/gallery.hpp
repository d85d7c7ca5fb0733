#pragma once
// The photo views' reads of the catalogue: every photo as the views show it
// (copies of one picture merged), the photos of this day in earlier years,
// the home card of finds, the places count, the places where photos may be
// forgotten, and opening a folder that holds photos. A photo's file reaches
// the page only through the asset scope, and only for this device's rows.
//
// Camera date texts carry no zone: they are read as this computer's local
// time, so a photo of 4 July 20:00 is on 4 July wherever the clock is set.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/places.hpp"
#include "velk_terminal/core/file_launcher.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::gallery {

using base::sqlite::Connection;

inline constexpr std::int64_t photos_read = 5000;
inline constexpr std::size_t photos_per_year = 4;
inline constexpr std::size_t years_back = 5;
inline constexpr std::string_view library_prefix = "photos-library://";

struct Photo {
    std::string id;
    std::string path;
    std::string name;
    std::int64_t taken_ms = 0;
    bool camera_date = false;
    std::string camera;
    korvex::places::Place place;
    bool away = false;
    std::string place_name;
    bool here = false;  // a row of this device; never in the JSON
    bool operator==(const Photo&) const = default;
    nlohmann::ordered_json to_json() const;
};

struct Year {
    std::int32_t year = 0;
    std::vector<Photo> photos;
    nlohmann::ordered_json to_json() const;
};

// Where a path is kept, and whether its disk is away; tests hand in fixtures.
struct Placing {
    std::function<korvex::places::Place(std::string_view path)> place;
    std::function<bool(std::string_view path)> away;
    // Places and away marks from one volume table and home folder.
    static Placing of(korvex::places::Volumes volumes, std::filesystem::path home);
    static Placing here();  // this user's volumes and home folder
};


// At most photos_read photo rows of any device, copies of one content hash
// merged (the earliest created wins, then the shorter path, then the first
// read; the winner keeps the first one's place), newest first.
base::Result<std::vector<Photo>> all_photos(Connection& connection, const Placing& placing);

// The photos taken on `today`'s month and day in earlier years, local dates:
// at most years_back years, newest first, each its photos_per_year earliest.
std::vector<Year> on_this_day(const std::vector<Photo>& photos, const std::tm& today);

// "~/" and the rest for a path in `home` (whole components), else the path.
std::string location_shown(std::string_view path, const std::optional<std::filesystem::path>& home);

struct Forgotten {
    std::string location;
    std::string shown;
    std::uint64_t count = 0;
    nlohmann::ordered_json to_json() const;
};

bool is_forgotten(const korvex::places::Place& place);
std::vector<Forgotten> forgotten_from(const std::vector<korvex::places::Place>& places,
                                      const std::optional<std::filesystem::path>& home);

// The year of a camera text's first four digits when after 1970, else 0.
std::int32_t year_of(std::string_view text);

// Whether a photo row of this device lies at any depth inside `folder`.
bool holds_photos(Connection& connection, const std::filesystem::path& folder);

struct Services {
    std::function<base::Result<Connection>()> open_korvex_db_ro;
    // Admits one file to the asset scope; false when it may not enter.
    std::function<bool(const std::filesystem::path&)> admit;
    Placing placing = Placing::here();
    std::function<std::optional<std::filesystem::path>()> home;
    std::function<std::time_t()> now = [] { return std::time(nullptr); };
    std::shared_ptr<file_launcher::Launcher> launcher;
};

// Installs photo_gallery, photos_on_this_day, home_finds, photo_thumb (null:
// there is no Photos library here), places_count, photos_forgotten,
// show_photo_folder and open_photos_app.
base::Result<void> register_gallery_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::gallery
