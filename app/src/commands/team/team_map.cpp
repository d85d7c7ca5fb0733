/*
 * Builds a map of the places where files lie, with file counts, and reports the team part to the
 * service. TeamMap::map runs build on its pool; build discovers sources, settles which team file
 * is in force, adds the copied drive, drops never-read places and counts files. The finished rows
 * are then told by tell_team_map, summed into the counter behind team_unread, and returned.
 * team_maps_all goes the other way and lists the maps the service holds for members.
 */
#include "velk_terminal/commands/team/team_map.hpp"

#include <algorithm>
#include <atomic>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "korvex/db/database.hpp"
#include "korvex/scanner/never_read.hpp"
#include "velk_terminal/commands/team/drive_mirror.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/velk_chat/account_link/session.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::team {
namespace {

namespace fs = std::filesystem;
namespace discover = korvex::discover;
namespace v0 = morva::proto::v0;

// Written whole by each map, read whole by team_unread.
std::atomic<std::uint64_t> unread{0};

// files is passed on as received, so -1 marks a place that was not counted, as team_sources writes
// it.
nlohmann::ordered_json row_of(const v0::TeamSource& source) {
    return {{"kind", source.kind}, {"name", source.name}, {"how", source.how}, {"files", source.files}};
}

}  // namespace

// files is null when nothing was counted, which differs from a counted 0.
nlohmann::ordered_json Mapped::to_json() const {
    nlohmann::ordered_json row = discover::to_json(source);
    row["files"] = files ? nlohmann::ordered_json(*files) : nlohmann::ordered_json();
    return row;
}

// An address that domain_of refuses is dropped, so the options then look the same as with no
// address at all.
discover::Options options(const std::optional<std::string>& email) {
    discover::Options made{.email = std::nullopt, .team_file = std::nullopt, .browse = map_browse};
    if (!email) return made;
    std::string trimmed = velk_text::trim_space(*email);
    if (discover::domain_of(trimmed)) made.email = std::move(trimmed);
    return made;
}

// Sources that do not start with / are not compared with the places and stay in the list.
std::vector<discover::Source> without_never_read(std::vector<discover::Source> sources,
                                                 std::span<const fs::path> never_read) {
    std::erase_if(sources, [never_read](const discover::Source& source) {
        return source.at.starts_with('/') && korvex::scanner::never_read::within(fs::path(source.at), never_read);
    });
    return sources;
}

// A failed count does not fail the map; the row just has no number.
std::optional<std::uint64_t> files_under(base::sqlite::Connection& engine, std::string_view place) {
    auto count = discover::read_under(engine, place);
    if (!count) {
        base::log::debug(log_target, "[team] files not counted: {}", count.error().message);
        return std::nullopt;
    }
    return *count;
}

// A null engine means no counting, and the rows still come back in the same order and number.
std::vector<Mapped> mapped(const std::vector<discover::Source>& sources, base::sqlite::Connection* engine,
                           const FileCounter& count) {
    std::vector<Mapped> rows;
    rows.reserve(sources.size());
    for (const auto& source : sources) {
        std::optional<std::uint64_t> files;
        if (engine != nullptr && source.at.starts_with('/')) files = count(*engine, source.at);
        rows.push_back(Mapped{.source = source, .files = files});
    }
    return rows;
}

// Rows outside the team are left out of the report and do not use up the told_sources limit. A
// team row with 12 files, a row outside the team and an uncounted team row give two entries, with
// 12 and -1.
std::vector<v0::TeamSource> team_sources(const std::vector<Mapped>& rows) {
    std::vector<v0::TeamSource> told;
    for (const auto& row : rows) {
        if (told.size() == told_sources) break;
        if (!row.source.team) continue;
        told.push_back(v0::TeamSource{.kind = std::string(discover::word_of(row.source.kind)),
                                      .name = row.source.name,
                                      .how = std::string(discover::word_of(row.source.how)),
                                      .files = row.files ? static_cast<std::int64_t>(*row.files) : -1});
    }
    return told;
}

void tell_team_map(base::TaskPool& runtime, const HeldLink& held, const std::vector<Mapped>& rows) {
    auto sources = team_sources(rows);
    if (sources.empty()) return;
    // The task owns its copy of the holder and the sources, as the caller's may be gone when it
    // runs.
    runtime.spawn([held, sources = std::move(sources)]() mutable {
        if (!held) return;
        auto link = held();
        if (!link || !*link) return;
        v0::Request::Kind report;
        report.set_report_team_map(v0::ReportTeamMap{.sources = std::move(sources), .client_msg_id = base::uuid_v4()});
        if (auto answered = (*link)->client->request(std::move(report)); !answered)
            base::log::debug(log_target, "[team] the map was not told: {}", answered.error().debug());
    });
}

// Counts team places that were found but are not ready; unlike team_sources it has no upper limit.
std::uint64_t unread_of(const std::vector<Mapped>& rows) {
    return static_cast<std::uint64_t>(std::ranges::count_if(
        rows, [](const Mapped& row) { return row.source.team && row.source.how != discover::How::ready; }));
}

std::uint64_t team_unread() { return unread.load(); }

// The lambdas look things up at each call, so each map works from the current state. runtime is
// kept as a pointer and must outlive the services.
MapServices MapServices::of_this_process(HeldLink held, base::TaskPool& runtime) {
    return MapServices{
        .team = &Team::here(),
        .machine = [] { return discover::Machine::this_one(); },
        .look_up = [](std::string_view email) { return discover::team::look_up(email, {}); },
        .drive_access = [] { return team::drive_access(velk_terminal::velk_chat::account_link::session::store()); },
        .korvex_db_path = [] { return korvex::db::get_db_path(); },
        .open_korvex_db_ro = [] { return db::open_korvex_db_ro(); },
        .never_read_places = [] { return korvex::scanner::never_read::places(); },
        .count = files_under,
        .held = std::move(held),
        .runtime = &runtime};
}

// Off the team clears the file, an unchanged file is left alone, and a new one is put in force.
// With nothing found, the file is cleared just when an address was given and the lookup says none
// is published; a lookup that came back empty for another reason leaves the old file.
void TeamMap::decide_in_force(const discover::Options& options, const discover::Found& found, bool none_published) {
    Team& team = *services_.team;
    if (team.kept_flag(off_key).value_or(false)) return team.set_in_force(std::nullopt);
    // The same file again changes nothing, so the catalogue is not walked again.
    if (found.team_file && found.team_file == team.in_force()) return;
    if (found.team_file) return team.set_in_force(found.team_file);
    if (!options.email) return;
    if (none_published) {
        base::log::info(log_target, "[team] the work domain publishes no team file");
        return team.set_in_force(std::nullopt);
    }
    if (team.in_force()) base::log::info(log_target, "[team] the team file was not found now; the one in force stays");
}

std::vector<Mapped> TeamMap::build(const discover::Options& options) {
    bool none_published = false;
    discover::Machine machine = services_.machine();
    // The flag leaves the callback by reference, for decide_in_force below. If the lookup is not
    // run it stays false, which by itself clears nothing.
    machine.fetch_team_file = [this, &none_published](std::string_view email) {
        auto looked = services_.look_up(email);
        none_published = looked.none_published;
        return std::move(looked.file);
    };
    const discover::Found found = discover::here_with_team(options, machine);
    // Must come before never_read_places is read below: a new file changes those places, and so
    // this same map already leaves them out.
    decide_in_force(options, found, none_published);

    std::vector<discover::Source> sources = found.places;
    if (const auto access = services_.drive_access()) {
        const fs::path root = drive_mirror_root_for(services_.korvex_db_path(), access->email, access->provider);
        std::error_code error;
        std::optional<std::string> existing;
        // This overload does not throw; a folder that is missing or cannot be checked counts as no
        // copy.
        if (fs::is_directory(root, error)) existing = root.string();
        sources = with_mirror_of(std::move(sources), existing, access->provider);
    }
    // Filtering comes after the copied drive is added, so that the copy is dropped too when its
    // folder is held.
    sources = without_never_read(std::move(sources), services_.never_read_places());

    auto engine = services_.open_korvex_db_ro();
    if (!engine) base::log::debug(log_target, "[team] files not counted: {}", engine.error().message);
    return mapped(sources, engine ? &*engine : nullptr, services_.count);
}

std::expected<std::vector<Mapped>, std::string> TeamMap::map(const std::optional<std::string>& email) {
    const discover::Options made = options(email);
    // Kept for the refresh loop, which picks it up through email_for_refresh. An unusable address
    // does not replace the one kept before.
    if (made.email) services_.team->keep(work_email_key, *made.email);
    // Waiting in the same statement keeps made alive for the task, which holds it by reference.
    auto built = pool_.submit([this, &made] { return build(made); }).wait();
    if (!built) return std::unexpected(std::string("the map was stopped before it ended"));
    tell_team_map(*services_.runtime, services_.held, *built);
    // A stopped build has returned above, so the counter then keeps the number of the last
    // finished map.
    unread.store(unread_of(*built));
    return std::move(*built);
}

std::expected<nlohmann::ordered_json, std::string> member_maps(const v0::Response::Kind& answer) {
    const auto* maps = answer.team_maps();
    if (maps == nullptr) return std::unexpected(std::string(failed_text));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& map : maps->maps) {
        nlohmann::ordered_json sources = nlohmann::ordered_json::array();
        for (const auto& source : map.sources) sources.push_back(row_of(source));
        list.push_back({{"email", map.email}, {"device", map.device_name}, {"at_ms", map.at_ms}, {"sources", sources}});
    }
    return list;
}

// A refusal gives not_admin_text without a log line; other request failures are logged and give
// failed_text.
std::expected<nlohmann::ordered_json, std::string> team_maps_all(const HeldLink& held) {
    if (!held) return std::unexpected(std::string(not_signed_in_text));
    auto link = held();
    if (!link || !*link) return std::unexpected(std::string(not_signed_in_text));
    v0::Request::Kind ask;
    ask.set_list_team_maps();
    const auto answer = (*link)->client->request(std::move(ask));
    if (!answer) {
        const auto* status = answer.error().service_status();
        if (status && status->code == v0::Status::Code::CODE_FORBIDDEN)
            return std::unexpected(std::string(not_admin_text));
        base::log::info(log_target, "[team] ListTeamMaps: {}", answer.error().debug());
        return std::unexpected(std::string(failed_text));
    }
    return member_maps(*answer);
}

// The handler shares ownership of map. email may be left out, and the map is then built without an
// address.
base::Result<void> register_team_map_commands(router::Router& router, std::shared_ptr<TeamMap> map, HeldLink held) {
    if (auto installed = router.handle("team_map",
                                       [map](const router::Args& args) -> router::Answer {
                                           router::ArgReader read(args);
                                           const auto email = read.optional<std::string>("email");
                                           if (read.failed()) return read.error();
                                           auto rows = map->map(email);
                                           if (!rows) return std::unexpected(std::move(rows.error()));
                                           nlohmann::ordered_json list = nlohmann::ordered_json::array();
                                           for (const auto& row : *rows) list.push_back(row.to_json());
                                           return list;
                                       });
        !installed) {
        return installed;
    }
    return router.handle("team_maps_all", [held = std::move(held)](const router::Args&) -> router::Answer {
        return team_maps_all(held);
    });
}

}  // namespace velk_terminal::commands::team
