/*
 * Plans and carries out the copying of catalogued photos into a library folder, and answers about
 * access to the system's photo library. A plan comes from the engine's database together with what
 * already lies on disk; making one copies nothing. The preview command answers a summary of that
 * plan, and the organizing command builds a new one before it copies. Both go through the same
 * planning function, so they follow the same rules for duplicates, names and dates.
 */
#include "velk_terminal/commands/photos.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/device_words.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "korvex/db/archive_members.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/file_queries.hpp"
#include "korvex/extractor/exif.hpp"
#include "korvex/places.hpp"
#include "korvex/scanner/photos_library.hpp"
#include "korvex/scanner/wechat.hpp"

namespace velk_terminal::commands::photos {
namespace {

namespace library = korvex::scanner::photos_library;

constexpr std::string_view log_target = "velk_terminal::commands::photos";

// Limited access counts as readable too: the photos it covers can be counted and scanned.
bool readable(const std::string& word) { return word == "allowed" || word == "limited"; }
}  // namespace

std::optional<std::int64_t> camera_ms(std::string_view text) { return korvex::extractor::exif::capture_ms(text); }

std::filesystem::path library_default(const std::filesystem::path& folder) { return folder / "Velk"; }

namespace {

namespace organize = korvex::organize;

// Picks the best known time in milliseconds: the camera's text if it parses, then a creation time
// above zero, then the modification time, else 0. The file times are in seconds, so a created
// value of 1700000000 becomes 1700000000000. A creation time of 0 is treated as unknown.
std::int64_t taken_ms(const std::optional<std::string>& camera_text, std::optional<std::int64_t> created,
                      std::optional<std::int64_t> modified) {
    if (camera_text) {
        if (const auto ms = camera_ms(*camera_text)) return *ms;
    }
    if (created && *created > 0) return *created * 1000;
    if (modified) return *modified * 1000;
    return 0;
}

// Whether `path` lies in `folder`, component by component.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // If all of the folder's components match, the path is the folder or lies below it. A folder
    // written with a trailing slash ends in an empty component, which the second test lets pass.
    // Thus /a/b/x.jpg is inside both /a/b and /a/b/, but /a/bc/x.jpg is not, as a comparison of
    // plain strings would claim. The paths are compared as written; links are not resolved.
    const auto [left, right] = std::ranges::mismatch(folder, path);
    return left == folder.end() || (std::next(left) == folder.end() && left->empty());
}

}  // namespace

const korvex::places::Neighbours& place_rules() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const korvex::places::Neighbours rules{
        .archive_of = [](std::string_view path) -> std::optional<std::string> {
            auto parts = korvex::db::archive_members::parts(path);
            if (!parts) return std::nullopt;
            return std::move(parts->archive);
        },
        .received_root = korvex::scanner::wechat::received_root,
    };
    return rules;
}

std::expected<organize::Plan, std::string> plan_for(const std::filesystem::path& library,
                                                    const std::filesystem::path& db_path) {
    // A relative folder would be the working folder's, whichever that is.
    if (!library.is_absolute()) return std::unexpected(std::string("the library must be an absolute path"));
    // The optional holds the reason for a refusal; an empty one means the folder may be used.
    if (auto refused = organize::may_be_library(library)) return std::unexpected(std::move(*refused));
    auto connection = korvex::db::open_sync_ro(db_path);
    if (!connection) return std::unexpected(connection.error().message);
    // Every catalogued photo of this device, in path order: the date the
    // camera wrote, else the file's creation, else its modification time.
    auto rows = korvex::db::file_queries::photos_to_organize(*connection);
    if (!rows) return std::unexpected(rows.error().message);

    organize::Plan plan{library, {}, 0, 0};
    std::set<std::string> hashes;
    // Names this plan has already given out. Nothing is copied while planning, so the disk alone
    // would not show that two photos want the same name.
    std::set<std::string> taken_names;
    // Before the two colons the name means the namespace alias, not the path parameter of the same
    // name, because that lookup ignores variables.
    const organize::ByteSource bytes = [](const std::string& from) { return library::bytes_of(from); };
    for (auto& [path, created, modified, hash, camera_text] : *rows) {
        const organize::Photo photo{path, korvex::places::place_here(path, place_rules()).name, hash,
                                    taken_ms(camera_text, created, modified)};
        // The first photo with a given hash is kept and later ones only counted; a photo without a
        // hash is never taken for a duplicate. This comes before the test for the library folder,
        // so photos already there record their hash as well. With /L/a.jpg in the library and the
        // same content in /p/b.jpg, the second is a duplicate and gets no copy.
        if (hash && !hashes.insert(*hash).second) {
            ++plan.duplicates;
            continue;
        }
        if (inside(std::filesystem::path(path), library)) continue;
        const auto destination = organize::destination(library, photo);
        std::filesystem::path candidate;
        organize::Presence presence = organize::Presence::absent;
        // Tries numbered names until one is free or already holds this very photo. If number 1 was
        // given out by this plan and number 2 is another file on disk, the loop goes on to 3. The
        // plan's own names are tested first, which also spares a look at the disk.
        for (std::uint32_t n = 1;; ++n) {
            candidate = organize::numbered(destination, n);
            if (taken_names.contains(organize::name_key(candidate))) continue;
            presence = organize::there_on_disk(candidate, photo, bytes);
            if (presence != organize::Presence::other) break;
        }
        // Claimed even when the file is already there, so that no later photo in this plan is
        // given the same name.
        taken_names.insert(organize::name_key(candidate));
        // The same photo already lies under this name, so a repeated run plans only what is still
        // missing.
        if (presence == organize::Presence::same) continue;
        // Counts only photos that will be copied; a time of 0 or before 1970 is treated as no
        // date.
        if (photo.taken_ms < 1) ++plan.undated;
        plan.copies.push_back({photo.path, candidate});
    }
    return plan;
}

nlohmann::ordered_json summary_of(const std::filesystem::path& library, const organize::Plan& plan) {
    auto by_year = nlohmann::ordered_json::array();
    // The undated group is held back so that it comes last, wherever the grouping had placed it.
    std::optional<std::uint64_t> undated;
    for (const auto& [folder, count] : organize::by_year(plan, library)) {
        if (folder == organize::undated_folder) {
            undated = count;
            continue;
        }
        // Each entry becomes a two-element array of folder and count, such as ["2021", 12].
        by_year.push_back({folder, count});
    }
    if (undated) by_year.push_back({std::string(organize::undated_folder), *undated});
    // A native path may hold bytes that are not valid UTF-8, and the JSON library throws on those
    // when it serializes.
    return {{"library", base::to_valid_utf8(library.native())},
            {"copies", plan.copies.size()},
            {"duplicates", plan.duplicates},
            {"undated", plan.undated},
            {"by_year", std::move(by_year)}};
}

base::Result<void> register_photos_commands(router::Router& router, Services services) {
    // The progress callback is not demanded here; the organizing command works without it.
    if (!services.korvex_db_path || !services.pictures_dir)
        return base::fail(base::ErrorKind::invalid_input, "the photos commands need the engine database and Pictures");
    // Each registration is checked in turn, and the first failure is returned at once, with the
    // commands before it already registered.
    if (auto installed = router.handle("photos_library_access",
                                       [](const router::Args&) -> router::Answer {
                                           const std::string word = library::access();
                                           // The count is asked for only when access is granted. A
                                           // readable library without photos answers "empty" in
                                           // place of the access word.
                                           const bool empty = readable(word) && library::count() == 0;
                                           const std::string answer = empty ? "empty" : word;
                                           base::log::info(log_target, "[photos] Photos library access: {} ({})", word,
                                                           answer);
                                           return answer;
                                       });
        !installed) {
        return installed;
    }
    if (auto installed = router.handle("photos_library_allow",
                                       [db = services.korvex_db_path](const router::Args&) -> router::Answer {
                                           const std::string word = library::ask();
                                           // Any other word goes back as it is, and no scan is
                                           // started.
                                           if (!readable(word)) return word;
                                           const auto scanned = library::scan(db());
                                           if (!scanned) {
                                               base::log::warn(log_target,
                                                               "[photos] the library was allowed but not read: {}",
                                                               scanned.error().message);
                                               // A failed scan is logged, but the page gets the
                                               // same answer as for a library without photos.
                                               return "empty";
                                           }
                                           return scanned->recorded == 0 ? "empty" : word;
                                       });
        !installed) {
        return installed;
    }
    if (auto installed = router.handle("photos_library_default",
                                       [pictures = services.pictures_dir](const router::Args&) -> router::Answer {
                                           const auto folder = pictures();
                                           if (!folder)
                                               return std::unexpected(
                                                   std::string(base::device_words::this_device_title) +
                                                   " has no Pictures folder.");
                                           return library_default(*folder).string();
                                       });
        !installed) {
        return installed;
    }
    if (auto installed = router.handle("photos_organize_plan",
                                       [db = services.korvex_db_path](const router::Args& args) -> router::Answer {
                                           router::ArgReader read(args);
                                           const std::filesystem::path library = read.required<std::string>("library");
                                           if (read.failed()) return read.error();
                                           auto plan = plan_for(library, db());
                                           if (!plan) return std::unexpected(std::move(plan.error()));
                                           // Only the totals and the counts by folder are sent,
                                           // not the list of single copies.
                                           return summary_of(library, *plan);
                                       });
        !installed) {
        return installed;
    }
    return router.handle(
        "photos_organize",
        [db = services.korvex_db_path, emit = services.emit](const router::Args& args) -> router::Answer {
            router::ArgReader read(args);
            const std::filesystem::path library = read.required<std::string>("library");
            if (read.failed()) return read.error();
            // Planned again: the folder may have changed since the plan was shown.
            auto plan = plan_for(library, db());
            if (!plan) return std::unexpected(std::move(plan.error()));
            const auto done = organize::run(
                *plan, [](const std::string& from) { return library::bytes_of(from); },
                [&emit](std::size_t copied, std::size_t total) {
                    // The result is dropped on purpose of the cast: an event that cannot be
                    // delivered does not stop the copying.
                    if (emit) (void)emit("photos-organizing", {{"done", copied}, {"total", total}});
                });
            base::log::info(log_target, "[photos] organized into {}: {} copied, {} failed", library.string(),
                            done.copied, done.failed.size());
            return organize::to_json(done);
        });
}

}  // namespace velk_terminal::commands::photos
