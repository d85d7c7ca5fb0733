#include "velk_terminal/commands/access.hpp"

#include <thread>

#include "base/device_words.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "korvex/db/database.hpp"
#include "korvex/places.hpp"
#include "korvex/scanner/refused.hpp"
#include "korvex/scanner/wechat.hpp"
#include "velk_terminal/core/paths.hpp"

namespace velk_terminal::commands::access {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "velk_terminal::commands::access";
constexpr std::string_view privacy_pages[] = {"files", "full_disk", "photos"};

}  // namespace

std::string shown_among(std::string_view path, const fs::path& home, const PlaceList& places) {
    const std::string text = base::to_valid_utf8(path);
    // The received-files root itself counts, as does anything below it.
    if (korvex::scanner::wechat::received_root(text + "/_") || korvex::scanner::wechat::received_root(text))
        return "WeChat";
    const fs::path place(text);
    if (auto named = korvex::discover::team_place(place, places)) return base::to_valid_utf8(*named);
    if (!home.empty() && korvex::places::within(place, home)) {
        const fs::path rest = place.lexically_relative(home);
        return rest == "." ? "~/" : "~/" + base::to_valid_utf8(rest.generic_string());
    }
    return text;
}

PlaceList KeptPlaces::places() {
    std::shared_future<PlaceList> pending;
    {
        std::lock_guard held(lock_);
        if (made_ && options_.now() - *made_ < kept_for) return list_;
        if (!building_.valid()) {
            std::packaged_task<PlaceList()> task(options_.build);
            building_ = task.get_future().share();
            // Detached: a build stuck on a dead mount must keep nobody waiting,
            // not even the process's exit.
            std::thread(std::move(task)).detach();
        }
        pending = building_;
    }
    pending.wait_for(options_.wait);
    std::lock_guard held(lock_);
    if (building_.valid() && building_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        list_ = building_.get();
        made_ = options_.now();
        building_ = {};
    }
    return list_;
}

KeptPlaces& team_places() {
    static KeptPlaces kept({.build = [] {
        const fs::path home = paths::home().value_or(fs::path());
        const auto engine = korvex::db::try_get_db_path();
        const fs::path drives = engine && engine->has_parent_path() ? engine->parent_path() / "team-drives" : fs::path();
        return korvex::discover::places_here(home, drives);
    }});
    return kept;
}

std::string shown(std::string_view path, const fs::path& home) {
    return shown_among(path, home, team_places().places());
}

namespace {

class Commands {
public:
    explicit Commands(Services services) : services_(std::move(services)) {}

    // No folder of a home here is closed to a program the person runs.
    router::Answer full_disk_access(const router::Args&) {
        if (services_.home()) base::log::info(log_target, "[access] Full Disk Access: given");
        return true;
    }

    router::Answer folders_refused(const router::Args&) {
        const fs::path home = services_.home().value_or(fs::path());
        auto out = nlohmann::ordered_json::array();
        for (const auto& folder : services_.refused()) out.push_back(services_.shown(folder.string(), home));
        return out;
    }

    router::Answer open_privacy_settings(const router::Args& args) {
        router::ArgReader read(args);
        const auto which = read.required<std::string>("which");
        if (read.failed()) return read.error();
        if (std::ranges::find(privacy_pages, which) == std::end(privacy_pages))
            return std::unexpected(std::string("not a privacy page Velk opens"));
        return std::unexpected(std::string(base::device_words::this_device_title) +
                               " has no privacy settings for this: Velk can already read every folder you can.");
    }

private:
    Services services_;
};

constexpr router::Binding<Commands> bindings[] = {{"full_disk_access", &Commands::full_disk_access},
                                                  {"folders_refused", &Commands::folders_refused},
                                                  {"open_privacy_settings", &Commands::open_privacy_settings}};

}  // namespace

base::Result<void> register_access_commands(router::Router& router, Services services) {
    if (!services.home || !services.refused || !services.shown)
        return base::fail(base::ErrorKind::invalid_input, "the privacy commands need the home folder and the refusals");
    return router::handle_all(router, std::make_shared<Commands>(std::move(services)), bindings);
}

}  // namespace velk_terminal::commands::access
