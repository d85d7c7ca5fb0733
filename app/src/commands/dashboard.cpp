/*
 * Answers the dashboard's router commands with JSON built from the index database, the app
 * database and the scanner config. A handler reads its arguments, asks Services for a connection,
 * runs queries through DashboardStore and turns the rows into JSON; get_index_status goes through
 * a StatusKeeper instead. Most failures pass through internal, which logs the detail and hands
 * back a short sentence, while get_knowledge_stats puts the error's own text in its answer. The
 * handlers share one const Services, which is checked and moved into place before the first of
 * them is registered.
 */
#include "velk_terminal/commands/dashboard.hpp"

#include <fmt/core.h>

#include "base/log.hpp"
#include "korvex/engine/status_keeper.hpp"
#include "korvex/scanner/config.hpp"
#include "velk_terminal/commands/dashboard_store.hpp"
#include "velk_terminal/commands/files/data_sources.hpp"

namespace velk_terminal::commands::dashboard {
namespace {

namespace store = dashboard_store;
using Json = nlohmann::ordered_json;

constexpr std::string_view log_target = "velk_terminal::commands::dashboard";
constexpr std::uint32_t group_default_limit = 200;

template <class T>
Json list_json(const std::vector<T>& items) {
    // Starting from an array makes an empty list come out as [] and not as null.
    auto out = Json::array();
    for (const auto& item : items) out.push_back(item.to_json());
    return out;
}

Json devices_json(const std::vector<std::pair<std::string, std::string>>& devices) {
    auto out = Json::array();
    for (const auto& [id, name] : devices) out.push_back({{"id", id}, {"name", name}});
    return out;
}

// One step of the dashboard: its field, filled from the store, or the
// person's sentence naming the step.
template <class F>
std::expected<void, std::string> fill(Json& out, std::string_view field, std::string_view step, F&& run) {
    // The query runs here, not when the step is set up. On failure out is left as it was, and
    // step, not field, is the word the person reads.
    auto value = run();
    if (!value) return std::unexpected(internal(step, value.error().message));
    // A single result with its own to_json becomes an object. A vector has none and becomes a
    // list. The choice is made at compile time, so a new result type must fit one of the two.
    if constexpr (requires { value->to_json(); }) {
        out[std::string(field)] = value->to_json();
    } else {
        out[std::string(field)] = list_json(*value);
    }
    return {};
}

// The answer is all or nothing: the first part that fails ends the request with its sentence, and
// the fields already filled are dropped.
router::Answer file_dashboard(const Services& services, const std::optional<std::string>& device) {
    auto engine = services.open_korvex_db_ro();
    if (!engine) return std::unexpected(internal("opening the index", engine.error().message));
    // The store is built on this connection, so engine has to be declared first and outlive it.
    const store::DashboardStore s(*engine);
    Json out = Json::object();
    const std::int64_t now_s = services.now_s();
    using Step = std::function<std::expected<void, std::string>()>;
    // The lambdas hold references to the locals above and run only in the loop below, inside this
    // call. Their order is also the order of the keys, since ordered_json keeps insertion order.
    // If "health" fails, the person reads "Could not load index health.", and the three steps
    // after it and the device list never run.
    const Step steps[] = {
        [&] { return fill(out, "totals", "totals", [&] { return s.totals(device, now_s); }); },
        [&] { return fill(out, "formats", "format breakdown", [&] { return s.format_breakdown(device); }); },
        [&] { return fill(out, "file_types", "file type breakdown", [&] { return s.file_type_breakdown(device); }); },
        [&] { return fill(out, "kinds", "kind breakdown", [&] { return s.tag_breakdown("kind", device); }); },
        [&] { return fill(out, "user_tags", "user tags", [&] { return s.user_tag_breakdown(device); }); },
        [&] { return fill(out, "origins", "origin breakdown", [&] { return s.tag_breakdown("origin", device); }); },
        [&] { return fill(out, "cameras", "camera breakdown", [&] { return s.camera_breakdown(device); }); },
        [&] { return fill(out, "health", "index health", [&] { return s.index_health(device); }); },
        [&] { return fill(out, "duplicates", "duplicates", [&] { return s.duplicates(device, 10); }); },
        [&] { return fill(out, "top_directories", "top directories", [&] { return s.top_directories(device, 10); }); },
        [&] { return fill(out, "recent_files", "recent files", [&] { return s.recent_files(device, 20); }); },
    };
    for (const auto& step : steps) {
        if (auto done = step(); !done) return std::unexpected(std::move(done.error()));
    }
    // Devices stay outside the steps because their rows are plain pairs with no to_json, which
    // list_json would need. The list is also not narrowed to the chosen device, unlike the fields
    // above.
    auto devices = s.list_devices();
    if (!devices) return std::unexpected(internal("devices", devices.error().message));
    out["devices"] = devices_json(*devices);
    return out;
}

// Only the index queries and the opening of either database can fail this answer. The two counts
// and the config fall back to zero and an empty list.
router::Answer knowledge_stats(const Services& services, const std::optional<std::string>& device) {
    auto app = services.open_app_db();
    if (!app) return std::unexpected("Failed to open app db: " + app.error().message);
    const store::DashboardStore counts(*app);
    // A failed count shows as none, not as an error.
    const std::uint64_t threads = counts.count_chat_threads().value_or(0);
    const std::uint64_t pages = counts.count_web_pages().value_or(0);
    const auto config = korvex::scanner::config::ScannerConfig::load(
        korvex::scanner::config::config_path_for(services.korvex_db_path()));
    auto sources = Json::array();
    // A config that does not load leaves the sources empty, and the rest of the figures are still
    // returned.
    if (config) {
        for (const auto& directory : config->scan_directories)
            sources.push_back(files::DataSourceDto::from(directory).to_json());
    }
    auto engine = services.open_korvex_db_ro();
    if (!engine) return std::unexpected("open korvex.db: " + engine.error().message);
    const store::DashboardStore s(*engine);
    auto totals = s.totals(device, services.now_s());
    if (!totals) return std::unexpected("totals: " + totals.error().message);
    auto formats = s.format_breakdown(device);
    if (!formats) return std::unexpected("formats: " + formats.error().message);
    auto recent = s.recent_files(device, 20);
    if (!recent) return std::unexpected("recent files: " + recent.error().message);
    // A braced list is evaluated left to right, so sources.size() is read before sources is moved
    // from. With "data_sources" placed first the size would be 0. The size counts the scan
    // directories in the config, enabled or not, and "file_type_distribution" carries the format
    // breakdown.
    return Json{{"total_files", totals->total_files},
                {"total_web_pages", pages},
                {"total_chat_threads", threads},
                {"active_data_nodes", sources.size()},
                {"file_type_distribution", list_json(*formats)},
                {"recent_files", list_json(*recent)},
                {"data_sources", std::move(sources)}};
}

}  // namespace

// Splits a failure in two: internal("totals", "disk full") logs "dashboard: totals failed: disk
// full" and returns "Could not load totals.", so the error's own words reach the log and not the
// person.
std::string internal(std::string_view what, std::string_view error) {
    base::log::error(log_target, "dashboard: {} failed: {}", what, error);
    return fmt::format("Could not load {}.", what);
}

base::Result<void> register_dashboard_commands(router::Router& router, Services services) {
    if (!services.korvex_db_path || !services.open_korvex_db_ro || !services.open_app_db || !services.now_s)
        return base::fail(base::ErrorKind::invalid_input, "the dashboard needs the databases and a clock");
    // The handlers outlive this call, so each keeps a share of the services. The parameter is
    // moved from here and must not be used further down.
    const auto shared = std::make_shared<const Services>(std::move(services));
    if (auto installed = router.handle("get_file_dashboard",
                                       [shared](const router::Args& args) -> router::Answer {
                                           router::ArgReader read(args);
                                           const auto device = read.optional<std::string>("deviceId");
                                           if (read.failed()) return read.error();
                                           base::log::info(log_target, "get_file_dashboard command called");
                                           return file_dashboard(*shared, device);
                                       });
        !installed)
        return installed;
    if (auto installed = router.handle(
            "get_group_files",
            [shared](const router::Args& args) -> router::Answer {
                router::ArgReader read(args);
                const auto axis = read.required<std::string>("axis");
                const auto key = read.required<std::string>("key");
                const auto device = read.optional<std::string>("deviceId");
                const auto limit = read.optional<std::uint32_t>("limit").value_or(group_default_limit);
                // The reader gathers argument errors and they are looked at once, after the last
                // read, so nothing may use axis, key or limit above this line. A request without a
                // limit gets 200.
                if (read.failed()) return read.error();
                auto engine = shared->open_korvex_db_ro();
                if (!engine) return std::unexpected(internal("opening the index", engine.error().message));
                auto found = store::DashboardStore(*engine).group_files(axis, key, device, limit);
                if (!found) return std::unexpected(internal("group files", found.error().message));
                return list_json(*found);
            });
        !installed)
        return installed;
    if (auto installed = router.handle("get_knowledge_stats",
                                       [shared](const router::Args& args) -> router::Answer {
                                           router::ArgReader read(args);
                                           const auto device = read.optional<std::string>("deviceId");
                                           if (read.failed()) return read.error();
                                           base::log::info(log_target, "get_knowledge_stats command called");
                                           return knowledge_stats(*shared, device);
                                       });
        !installed)
        return installed;
    if (auto installed = router.handle("get_devices",
                                       [shared](const router::Args&) -> router::Answer {
                                           auto engine = shared->open_korvex_db_ro();
                                           if (!engine)
                                               return std::unexpected(
                                                   internal("opening the index", engine.error().message));
                                           auto devices = store::DashboardStore(*engine).list_devices();
                                           if (!devices)
                                               return std::unexpected(internal("devices", devices.error().message));
                                           return devices_json(*devices);
                                       });
        !installed)
        return installed;
    // Made once at registration and held by the handler, so the same keeper serves each status
    // request and what it holds lasts from one to the next.
    auto keeper = std::make_shared<korvex::engine::StatusKeeper>();
    return router.handle("get_index_status", [shared, keeper](const router::Args&) -> router::Answer {
        // The engine's state is copied first, so no lock is held across the report.
        const auto engine = shared->ocr_engine();
        auto report = keeper->report(shared->korvex_db_path(), shared->models_here());
        if (!report) return std::unexpected(internal("index status", report.error().message));
        auto out = report->status.to_json();
        out["measuring"] = report->behind;
        // While there is no engine yet, the answer says the backend is "starting" and OCR is not
        // available, which is not treated as an error.
        out["ocr_available"] = engine && engine->available;
        out["ocr_backend"] = engine ? engine->backend : "starting";
        // ordered_json keeps its keys in a vector, so adding another key to out while this
        // reference is in use could leave it dangling. Fill the list first. With no failures the
        // key is still there, holding an empty list.
        auto& not_running = out["not_running"] = nlohmann::ordered_json::array();
        for (const auto& failure : shared->start_failures()) {
            not_running.push_back({{"service", failure.service}, {"message", failure.message}});
        }
        return out;
    });
}

}  // namespace velk_terminal::commands::dashboard
