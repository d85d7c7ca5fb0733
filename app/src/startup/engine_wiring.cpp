/*
 * Brings up the databases, the native runtimes and the korvex engine, gathers them in Core, and
 * winds them down again. open_databases sets the data root and prepare_engine sets the
 * environment, so both belong before start_core. Core's AppState is the meeting point: start_core
 * fills its slots, and the command areas give their commands closures that read a slot at the time
 * of the call. The bridges subscribe to the running engine and report its progress to the shell
 * and the fleet loop.
 */
#include "velk_terminal/startup/engine_wiring.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "korvex/db/database.hpp"
#include "korvex/engine/thread_pools.hpp"
#include "korvex/ocr/helper.hpp"
#include "korvex/vector/models.hpp"
#include "velk_terminal/activity/record.hpp"
#include "velk_terminal/core/asset_route.hpp"
#include "velk_terminal/startup/bridges.hpp"
#include "velk_terminal/browser_bridge/extension.hpp"
#include "velk_terminal/commands/box_choices.hpp"
#include "velk_terminal/commands/dashboard.hpp"
#include "velk_terminal/commands/drives.hpp"
#include "velk_terminal/commands/files/data_sources.hpp"
#include "velk_terminal/commands/files/search.hpp"
#include "velk_terminal/commands/gallery.hpp"
#include "velk_terminal/commands/kinds.hpp"
#include "velk_terminal/commands/photos.hpp"
#include "velk_terminal/commands/resume.hpp"
#include "velk_terminal/commands/since.hpp"
#include "velk_terminal/commands/today.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/core/file_launcher.hpp"
#include "velk_terminal/core/identity.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_terminal/startup/activity_wiring.hpp"
#include "velk_terminal/startup/browser_wiring.hpp"
#include "velk_terminal/startup/command_areas.hpp"
#include "velk_terminal/startup/helper_programs.hpp"
#include "velk_terminal/startup/process.hpp"
#include "velk_terminal/startup/team_wiring.hpp"
#include "velk_terminal/startup/vault_wiring.hpp"

namespace velk_terminal::startup {

namespace {

namespace fs = std::filesystem;

// ["a", "b"], as the log shows folder lists.
std::string quoted_list(const std::vector<fs::path>& folders) {
    // An empty list is shown as [].
    std::vector<std::string> quoted;
    for (const auto& folder : folders) quoted.push_back(fmt::format("\"{}\"", folder.string()));
    return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// Shipped models are copied into the cache on a thread of their own, so that
// later updates can replace them there. Start-up does not wait; run() owns
// the thread and joins it on the way out.
std::jthread adopt_models_in_background(fs::path shipped) {
    // The std::jthread constructor throws std::system_error when no thread can be made. The catch
    // covers that creation only, not the copying, which runs on the new thread.
    try {
        // The path is moved into the closure because the thread outlives this call. The result of
        // the copy is discarded, so a failed one does not hold up the program.
        return std::jthread([shipped = std::move(shipped)] {
            (void)korvex::vector::service::adopt_shipped_models(shipped, paths::embedder_cache());
        });
    } catch (const std::system_error&) {
        fatal("failed to spawn thread");
    }
}

// Without the reader program there is no engine: the extractor options are built from its path, so
// it is checked before they are made. Both failures here end in fatal, and the caller can rely on
// the returned engine having started.
korvex::engine::Engine start_engine() {
    korvex::engine::EngineOptions options;
    options.db_path = korvex::db::get_db_path();
    const auto reader = reader_program();
    if (!reader) fatal("Failed to start korvex engine: the file reader program korvex-reader is not installed");
    options.extractor = korvex::extractor::service::application_options(*reader);
    // This may be an empty list, when neither of the shipped folders exists.
    options.vector.model_dirs = shipped_model_dirs();
    options.embed.timer_secs = 60;
    auto engine = korvex::engine::Engine::start(std::move(options));
    if (!engine) {
        const std::string message = "Failed to start korvex engine: " + engine.error().message;
        base::log::error(log_target, "{}", message);
        fatal(message);
    }
    base::log::info(log_target, "korvex engine started successfully");
    // The engine is moved out of the result that holds it, which is not used again.
    return std::move(*engine);
}

// The recognition engine as the service started it; none before it has.
std::function<std::optional<commands::files::OcrEngine>()> ocr_engine_of(std::shared_ptr<AppState> state) {
    // The slot is read on each call, so the answer changes from none to an engine as soon as the
    // service is set. The closure shares ownership of the state and keeps it alive.
    return [state = std::move(state)]() -> std::optional<commands::files::OcrEngine> {
        const auto ocr = state->ocr.get();
        if (!ocr) return std::nullopt;
        return commands::files::OcrEngine{ocr->backend().label, ocr->backend().available};
    };
}

// The box places typed lines with the engine's meaning model.
class EngineMeaning final : public commands::box_choices::MeaningModel {
public:
    // Sharing ownership keeps the vector service alive for as long as a command holds this
    // adapter, whatever later happens to the slot it was taken from.
    explicit EngineMeaning(std::shared_ptr<korvex::vector::service::VectorService> vectors)
        : vectors_(std::move(vectors)) {}
    bool query_ready() const override { return vectors_->query_ready(); }
    // Failures of the service are passed through unchanged. The text is copied into a string of
    // its own for the call.
    base::Result<std::vector<float>> embed_text(std::string_view text) override {
        return vectors_->embed_text(std::string(text));
    }

private:
    std::shared_ptr<korvex::vector::service::VectorService> vectors_;
};

}  // namespace

// A failure in either database is fatal, because the rest of the program reads and writes both. A
// failure to set up the identity is only logged.
void open_databases() {
    // This comes before the first get_db_path call, which the next line already makes.
    korvex::db::init_data_root(paths::data_root());
    base::log::info(log_target, "File index database path: \"{}\"", korvex::db::get_db_path().string());
    {
        // The connection is opened only for its effect on the file index. The inner scope closes
        // it again before the application database is set up.
        auto connection = korvex::db::open_connection();
        if (!connection) fatal("Failed to initialize file index database: " + connection.error().message);
        base::log::info(log_target, "File index database schema initialized successfully");
    }
    base::log::info(log_target, "Database path: \"{}\"", db::get_db_path().string());
    if (auto initialized = db::init_database(); !initialized) {
        const std::string message = "Failed to initialize Database: " + initialized.error().message;
        base::log::error(log_target, "{}", message);
        fatal(message);
    }
    base::log::info(log_target, "Database schema initialized successfully");
    // The program goes on without an identity; start_peer_network asks for the signing key
    // separately when it needs one.
    if (auto identity = identity::initialize_or_get_identity(); !identity) {
        base::log::error(log_target, "Failed to initialize identity: {}", identity.error().message);
    }
}

// Sets up what the engine needs and returns the thread that copies the shipped models, which the
// caller must keep until it may be joined.
std::jthread prepare_engine() {
    // This changes the environment with setenv, which may race with getenv on another thread, so
    // it runs before the thread pools are made.
    probe_native_runtimes();
    korvex::engine::init_thread_pools(std::nullopt);
    browser_bridge::extension::install_at_start();
    base::log::info(log_target, "Starting korvex engine (models \u00b7 stages \u00b7 search \u00b7 scanner)...");
    const auto shipped_models = shipped_model_dirs();
    base::log::info(log_target, "embedding models: shipped folders {}; the data folder next; then {}",
                    quoted_list(shipped_models), korvex::vector::service::endpoint_for_log(model_endpoint()));
    // A default jthread has no thread behind it, so the caller can destroy it without waiting.
    if (shipped_models.empty()) return {};
    // Only the first folder is adopted. shipped_model_dirs lists ../Resources/embed-models before
    // resources/embed-models, so the former wins when both exist.
    return adopt_models_in_background(shipped_models.front());
}

Core start_core() {
    // The team's never-read places must be set before the first walk reads anything.
    log_team_in_force();
    // Only the engine is set at this point; the other members keep their defaults until they are
    // assigned below.
    Core core{.engine = start_engine()};
    auto state = AppState::create();
    if (!state) fatal(state.error().message);
    core.state = std::move(*state);
    // Commands reach the engine's services through these slots. Those that may meet an empty slot
    // test for it, as ocr_engine_of and the box's meaning model do.
    core.state->extractor.set(core.engine.extractor);
    core.state->embedder.set(core.engine.embedder);
    core.state->ocr.set(core.engine.ocr);
    core.state->enricher.set(core.engine.enricher);
    core.state->search.set(core.engine.search);
    core.state->vectors.set(core.engine.vectors);
    core.state->scanner.set(core.engine.scanner);
    // The browsers come after the slots are filled, so whatever their event loop reaches through
    // the state finds the engine's services in place.
    core.browsers = start_browsers(*core.state);
    core.vault = open_vault(core.vault_error);
    core.team_refresh = keep_team_file_fresh();
    return core;
}

// The order matters: first the writers stop, then the clean stop is recorded, then the database
// logs are emptied. Recording earlier would call a stop clean while work was still going on.
// Failures are logged as warnings and the remaining steps still run, because the program is on its
// way out.
void wind_down(const Core& core) {
    // The front of the pipeline is shut off before the stages behind it.
    core.engine.scanner->stop();
    core.engine.extractor->stop();
    // The later stages write too, and their reads would keep the log from
    // being emptied.
    core.engine.ocr->stop();
    core.engine.enricher->stop();
    core.engine.embedder->stop();
    // This precedes the checkpoints, so a record written to either database is folded in with the
    // rest.
    if (auto recorded = core.engine.record_clean_stop(); !recorded) {
        base::log::warn(log_target, "the clean stop was not recorded: {}", recorded.error().message);
    }
    // The two databases are treated separately: when the first checkpoint fails, the second is
    // still tried.
    for (const auto& path : {korvex::db::get_db_path(), db::get_db_path()}) {
        if (auto done = korvex::db::checkpoint_for_stop(path); !done) {
            base::log::warn(log_target, "the log of {} stays beside it: {}", path.string(), done.error().message);
        }
    }
}

// Starts ten threads: each of the five sources, the scanner and four stages, is subscribed to
// twice, once to forward its updates to the shell and once to wake the fleet loop. A receiver is
// moved into its thread, so the two consumers cannot share one. Destroying the vector stops and
// joins the forwarders, and the shell must still exist then.
std::vector<std::jthread> start_bridges(platform::shell::Shell& shell, const Core& core) {
    auto& engine = core.engine;
    std::vector<std::jthread> bridges;
    bridges.push_back(bridges::start_scanner_bridge(shell, engine.scanner->subscribe()));
    bridges.push_back(bridges::start_stage_forwarder(shell, engine.extractor->subscribe(), "extract"));
    bridges.push_back(bridges::start_stage_forwarder(shell, engine.ocr->subscribe(), "ocr"));
    bridges.push_back(bridges::start_stage_forwarder(shell, engine.enricher->subscribe(), "enrich"));
    // A finished pass may have changed this device's catalogue: the loop republishes.
    const auto wake_fleet = [state = core.state] {
        // The signal is looked up on each wake, so a fleet loop that starts after the bridges is
        // still found, and with none the wake does nothing. The message carries no data, and a
        // failed send is ignored.
        if (const auto fleet_sync = state->fleet_signal.get()) (void)fleet_sync->send(std::monostate{});
    };
    using korvex::stage::Complete;
    // The template argument names the update that counts as the end of a pass.
    bridges.push_back(bridges::start_pass_signal<Complete>(engine.embedder->subscribe(), wake_fleet));
    bridges.push_back(bridges::start_stage_forwarder(shell, engine.embedder->subscribe(), "embed"));
    bridges.push_back(bridges::start_pass_signal<Complete>(engine.extractor->subscribe(), wake_fleet));
    bridges.push_back(bridges::start_pass_signal<Complete>(engine.ocr->subscribe(), wake_fleet));
    bridges.push_back(bridges::start_pass_signal<Complete>(engine.enricher->subscribe(), wake_fleet));
    // The scanner broadcasts its own event type, so its own Complete is named here instead of the
    // stages' one.
    bridges.push_back(
        bridges::start_pass_signal<korvex::scanner::service::Complete>(engine.scanner->subscribe(), wake_fleet));
    return bridges;
}

// Returns a function that starts a reader pool when first called and hands out the same pool
// afterwards. The pointer is borrowed: the pool lives as long as some copy of the function does. A
// null pointer means the pool could not be started; nothing is stored then, so the next call tries
// again.
std::function<korvex::extractor::reader_pool::ReaderPool*()> lazy_readers() {
    namespace pool = korvex::extractor::reader_pool;
    struct Readers {
        std::mutex lock;
        std::unique_ptr<pool::ReaderPool> started;
    };
    // std::function needs a copyable target, and neither the mutex nor the unique_ptr can be
    // copied. Behind a shared_ptr they can be captured, and copies of the function share one pool.
    auto readers = std::make_shared<Readers>();
    return [readers]() -> pool::ReaderPool* {
        // The lock is held while the pool starts. Of two first callers at once, the second waits
        // and then finds the pool already started, so two are not made.
        const std::lock_guard held(readers->lock);
        if (!readers->started) {
            const auto program = reader_program();
            if (!program) return nullptr;
            auto made = pool::ReaderPool::start({.program = *program, .workers = 1});
            if (!made) return nullptr;
            readers->started = std::move(*made);
        }
        return readers->started.get();
    };
}

// In the ocr_helpers pair, the first value tells whether a path to the Vision binary is known,
// asked anew on each call; the second is fixed at false.
base::Result<void> file_search_area(router::Router& routes, const CommandContext& c) {
    return commands::files::search::register_file_search_commands(
        routes, {.app = c.core.state,
                 .emit = c.emitter(),
                 .ocr_engine = ocr_engine_of(c.core.state),
                 .ocr_helpers = [] { return std::pair{korvex::ocr::macos_vision_binary_path().has_value(), false}; }});
}

base::Result<void> data_source_area(router::Router& routes, const CommandContext& c) {
    // The defaults for this process are taken as they come, and only emit is replaced, so that
    // events go through this context's emitter.
    auto services = commands::files::data_sources::Services::of_this_process(c.core.state);
    services.emit = c.emitter();
    return commands::files::data_sources::register_data_source_commands(routes, std::move(services));
}

base::Result<void> box_area(router::Router& routes, const CommandContext& c) {
    return commands::box_choices::register_box_commands(
        routes,
        {.app = c.core.state,
         .open_db = [] { return db::open_app_db(); },
         .meaning_model = [state = c.core.state]() -> std::shared_ptr<commands::box_choices::MeaningModel> {
             // The adapter is made afresh for each request from the service now in the slot. A
             // null result tells the box that there is no meaning model to ask.
             auto vectors = state->vectors.get();
             if (!vectors) return nullptr;
             return std::make_shared<EngineMeaning>(std::move(vectors));
         },
         .forget_activity = [](const std::vector<std::pair<std::int64_t, std::int64_t>>& gone) -> base::Result<void> {
             // Each call opens its own connection. If that fails, the error goes back to the box
             // commands and no activity is forgotten.
             auto app = db::open_app_db();
             if (!app) return base::failed(app);
             return activity::record::forget_box(*app, gone);
         },
         .tell_activity = [chat = c.chat] { return tell_activity_now(chat); }});
}

// The start_failures closure refers to the engine inside Core and does not copy it, so that Core
// must stay alive and in place for as long as these commands can run.
base::Result<void> dashboard_area(router::Router& routes, const CommandContext& c) {
    return commands::dashboard::register_dashboard_commands(
        routes, {.korvex_db_path = [] { return korvex::db::get_db_path(); },
                 .open_korvex_db_ro = [] { return db::open_korvex_db_ro(); },
                 .open_app_db = [] { return db::open_app_db(); },
                 .now_s = [] { return base::unix_seconds(); },
                 .ocr_engine = ocr_engine_of(c.core.state),
                 .models_here =
                     [state = c.core.state] {
                         // A model that failed to load (none is installed) makes none of its vectors this run.
                         namespace vector = korvex::vector::service;
                         const auto vectors = state->vectors.get();
                         const auto here = [&](vector::ModelId model) {
                             // Any state but failed counts as here. With no vector service both
                             // answers are false; with the image model failed and the text model
                             // in another state, text is true and image false.
                             return vectors && vectors->state(model) != vector::ModelState::failed;
                         };
                         return korvex::engine::ModelsHere{.text = here(vector::ModelId::text),
                                                           .image = here(vector::ModelId::image)};
                     },
                 .start_failures = [&engine = c.core.engine] { return engine.start_failures(); }});
}

// Home: the day's feed, what arrived since the last visit, what to resume.
base::Result<void> home_area(router::Router& routes, const CommandContext& c) {
    // The two openers capture nothing, so copies can go to the three command groups below, and a
    // connection is opened only when one of them is called.
    const auto app_db = [] { return db::open_app_db(); };
    const auto engine_db = [] { return db::open_korvex_db_ro(); };
    if (auto installed = commands::today::register_today_commands(
            routes, {.open_app_db = app_db,
                     .open_korvex_db_ro = engine_db,
                     .channel = commands::today::own_chat([chat = c.chat] { return chat->held(); }),
                     .keep = commands::today::keep_in(app_db, [] { return base::unix_millis(); })});
        !installed)
        return installed;
    // One LastOpened is made at registration and shared by the later calls, so what it holds lasts
    // for the run.
    if (auto installed = commands::since::register_since_commands(
            routes, {.open_korvex_db_ro = engine_db,
                     .last_opened = std::make_shared<commands::since::LastOpened>(app_db),
                     .now_s = base::nonnegative_unix_seconds});
        !installed)
        return installed;
    // The time is held at zero or above: a clock set before 1970 that reads -5 ms is passed on as
    // 0.
    return commands::resume::register_resume_commands(
        routes, {.open_app_db = app_db,
                 .open_korvex_db_ro = engine_db,
                 .now_ms = [] { return std::max<std::int64_t>(base::unix_millis(), 0); }});
}

// Registers photos, gallery, drives and kinds in that order. The first failure is returned at
// once, and the groups after it are not registered.
base::Result<void> photos_area(router::Router& routes, const CommandContext& c) {
    if (auto installed = commands::photos::register_photos_commands(
            routes, {.korvex_db_path = [] { return korvex::db::get_db_path(); }, .emit = c.emitter()});
        !installed)
        return installed;
    const auto engine_db = [] { return db::open_korvex_db_ro(); };
    // Files are admitted by the scope that asset_route itself holds, asked on each call, so the
    // gallery keeps no second list of allowed places.
    if (auto installed = commands::gallery::register_gallery_commands(
            routes, {.open_korvex_db_ro = engine_db,
                     .admit = [](const fs::path& file) { return asset_route::scope().admit(file); },
                     .home = [] { return paths::home(); },
                     .launcher = file_launcher::desktop_launcher()});
        !installed)
        return installed;
    if (auto installed = commands::drives::register_drives_commands(
            routes, {.open_korvex_db_ro = engine_db, .home = [] {
                         // getenv returns null when HOME is unset, and a string must not be built
                         // from null, so the root folder stands in.
                         const char* home = std::getenv("HOME");
                         return std::string(home ? home : "/");
                     }});
        !installed)
        return installed;
    // Matching kinds writes to the file index, so this opener is separate from the read-only one
    // above. The commands and the Rematcher each get a copy.
    const auto engine_rw = [] { return korvex::db::open_sync(korvex::db::get_db_path()); };
    return commands::kinds::register_kinds_commands(
        routes, {.open_ro = engine_db,
                 .open_rw = engine_rw,
                 .embed = [state = c.core.state](
                              const std::string& words) -> std::optional<base::Result<std::vector<float>>> {
                     // There are three outcomes to keep apart: none when no vector service is set,
                     // an error when the service could not embed the words, and otherwise the
                     // vector.
                     const auto vectors = state->vectors.get();
                     if (!vectors) return std::nullopt;
                     return vectors->embed_text(words);
                 },
                 .rematcher = std::make_shared<commands::kinds::Rematcher>(engine_rw)});
}
}  // namespace velk_terminal::startup
