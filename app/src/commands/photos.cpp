#include "velk_terminal/commands/photos.hpp"

#include <string>

#include "base/log.hpp"
#include "korvex/scanner/photos_library.hpp"

namespace velk_terminal::commands::photos {
namespace {

namespace library = korvex::scanner::photos_library;

constexpr std::string_view log_target = "velk_terminal::commands::photos";

bool readable(const std::string& word) { return word == "allowed" || word == "limited"; }

}  // namespace

std::filesystem::path library_default(const std::filesystem::path& folder) { return folder / "Velk"; }

base::Result<void> register_photos_commands(router::Router& router, Services services) {
    if (!services.korvex_db_path || !services.pictures_dir)
        return base::fail(base::ErrorKind::invalid_input, "the photos commands need the engine database and Pictures");
    if (auto installed = router.handle("photos_library_access",
                                       [](const router::Args&) -> router::Answer {
                                           const std::string word = library::access();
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
                                           if (!readable(word)) return word;
                                           const auto scanned = library::scan(db());
                                           if (!scanned) {
                                               base::log::warn(log_target,
                                                               "[photos] the library was allowed but not read: {}",
                                                               scanned.error().message);
                                               return "empty";
                                           }
                                           return scanned->recorded == 0 ? "empty" : word;
                                       });
        !installed) {
        return installed;
    }
    return router.handle("photos_library_default",
                         [pictures = services.pictures_dir](const router::Args&) -> router::Answer {
                             const auto folder = pictures();
                             if (!folder) return std::unexpected(std::string("This Mac has no Pictures folder."));
                             return library_default(*folder).string();
                         });
}

}  // namespace velk_terminal::commands::photos
