#pragma once
// The photos view's library commands: whether the system Photos library may
// be read (this machine has none, so the answer is "unavailable"), asking
// for it, the folder the organised copies go to by default, and organising:
// a plan of one copy per photo into a library folder laid out by year,
// month and place, and its run with progress.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "korvex/organize.hpp"
#include "korvex/places.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::photos {

struct Services {
    std::function<std::optional<std::filesystem::path>()> pictures_dir = paths::pictures_dir;
    std::function<std::filesystem::path()> korvex_db_path{};
    // Sends an event to every application webview.
    std::function<base::Result<void>(std::string_view event, const nlohmann::ordered_json& payload)> emit{};
};

// The rules place_here borrows for archive members and the chat
// application's received files.
const korvex::places::Neighbours& place_rules();

// `folder` joined with "Velk".
std::filesystem::path library_default(const std::filesystem::path& folder);

// A camera's date text as Unix milliseconds read as UTC, as the engine reads
// it for capture times (korvex::extractor::exif::capture_ms).
std::optional<std::int64_t> camera_ms(std::string_view text);

// Installs photos_library_access (the authorisation word, "empty" when the
// library may be read but offers nothing), photos_library_allow (asks, then
// records the library's photos; a scan that fails is logged and "empty") and
// photos_library_default (<Pictures>/Velk, or "This Mac has no Pictures
// folder.").
// What a plan would do, for the person to confirm: {"library", "copies",
// "duplicates", "undated", "by_year": [[top folder, copies], ...]} with the
// years in byte order and "未注明日期" last.
nlohmann::ordered_json summary_of(const std::filesystem::path& library, const korvex::organize::Plan& plan);

// The copies into `library` of this device's catalogued photos, in path
// order: the first of equal content only, none of a photo inside the library
// or already there under its name, and names that collide in any letter case
// numbered " (2)", " (3)"... Errors are the texts to show: a library that
// is no absolute path, the folder's (may_be_library) or the database's.
std::expected<korvex::organize::Plan, std::string> plan_for(const std::filesystem::path& library,
                                                            const std::filesystem::path& db_path);

// ... and photos_organize_plan (the summary of a plan) and photos_organize
// (plans again, copies, sends "photos-organizing" {"done", "total"} after
// every copy, answers {"copied", "failed"}).
base::Result<void> register_photos_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::photos
