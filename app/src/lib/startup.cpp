#include "velk_terminal/startup.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/device.hpp"
#include "korvex/engine/engine.hpp"
#include "korvex/engine/thread_pools.hpp"
#include "korvex/vector/models.hpp"
#include "platform/interface_assets.hpp"
#include "platform/served.hpp"
#include "platform/shell_gtk.hpp"
#include "velk_terminal/app_state.hpp"
#include "velk_terminal/bridges.hpp"
#include "velk_terminal/commands/box_choices.hpp"
#include "velk_terminal/browser_bridge/extension.hpp"
#include "velk_terminal/browser_bridge/manifests.hpp"
#include "velk_terminal/commands/browser.hpp"
#include "velk_terminal/browser/manager.hpp"
#include "velk_terminal/commands/dashboard.hpp"
#include "velk_terminal/commands/crash.hpp"
#include "velk_terminal/commands/files/data_sources.hpp"
#include "velk_terminal/commands/files/search.hpp"
#include "velk_terminal/db.hpp"
#include "velk_terminal/browser_bridge/commands.hpp"
#include "velk_terminal/identity.hpp"
#include "velk_terminal/ipc.hpp"
#include "velk_terminal/origin_guard.hpp"
#include "velk_terminal/paths.hpp"
#include "velk_terminal/menu.hpp"
#include "velk_terminal/placement.hpp"
#include "velk_terminal/platform_shell_host.hpp"
#include "velk_terminal/profile.hpp"
#include "velk_terminal/relaunch.hpp"
#include "velk_terminal/router.hpp"
#include "velk_terminal/service_bus/bus.hpp"
#include "velk_terminal/service_bus/search.hpp"
#include "velk_terminal/service_bus/socket.hpp"
#include "velk_terminal/service_bus/vault.hpp"
#include "velk_terminal/commands/shell.hpp"
#include "velk_terminal/shell_plugins.hpp"
#include "velk_terminal/summon.hpp"
#include "velk_terminal/commands/vault/commands.hpp"
#include "velk_terminal/vault_keychain.hpp"
#include "velk_terminal/vault_lock_signals.hpp"

namespace velk_terminal::startup {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "velk_terminal";
constexpr std::string_view kModelHub = "https://huggingface.co";

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

std::optional<fs::path> executable_folder() {
    const auto self = relaunch::current_executable();
    if (!self) return std::nullopt;
    return self->parent_path();
}

// The first of the program's places that exists: beside us, else where the
// build tree puts it.
std::optional<fs::path> helper_program(std::string_view name, std::string_view build_folder) {
    const auto folder = executable_folder();
    if (!folder) return std::nullopt;
    for (const fs::path& candidate : {*folder / name, *folder / ".." / build_folder / name}) {
        std::error_code error;
        if (fs::exists(candidate, error)) return fs::weakly_canonical(candidate, error);
    }
    return std::nullopt;
}

// The candidates, relative to this executable's folder, that are folders.
std::vector<fs::path> existing_folders_beside_us(std::initializer_list<std::string_view> candidates) {
    std::vector<fs::path> found;
    const auto folder = executable_folder();
    if (!folder) return found;
    for (const auto candidate : candidates) {
        std::error_code error;
        if (fs::is_directory(*folder / candidate, error)) found.push_back(*folder / candidate);
    }
    return found;
}

bool set_text(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

std::string model_endpoint() {
    const char* endpoint = std::getenv("VELK_MODEL_ENDPOINT");
    return endpoint && *endpoint ? endpoint : std::string(kModelHub);
}

// ["a", "b"], as the log shows folder lists.
std::string quoted_list(const std::vector<fs::path>& folders) {
    std::vector<std::string> quoted;
    for (const auto& folder : folders) quoted.push_back(fmt::format("\"{}\"", folder.string()));
    return fmt::format("[{}]", fmt::join(quoted, ", "));
}

void log_filter() {
    const char* chosen = std::getenv("VELK_LOG");
    base::log::init(chosen && *chosen ? std::string_view(chosen) : "info,korvex::extractor=off");
}

std::shared_ptr<SharedVault> open_vault(std::optional<std::string>& open_error) {
    const auto path = paths::vault_db();
    auto opened = drusk::manager::VaultManager::open_as(path, korvex::db::device::current_device_id());
    if (opened) return std::make_shared<SharedVault>(std::move(*opened));
    open_error = fmt::format("the vault at {} could not be opened: {}", path.string(), opened.error().text());
    base::log::error(kLogTarget, "[vault] {}", *open_error);
    auto in_memory = drusk::manager::VaultManager::open_in_memory();
    if (!in_memory) fatal("an in-memory vault cannot fail to open");
    return std::make_shared<SharedVault>(std::move(*in_memory));
}

// What the setup step starts and the process keeps until the shell ends.
struct Running {
    std::optional<utils::window::PlacementKeeper> keeper;
    std::jthread late_show;
    std::shared_ptr<platform::shell::Webview> main_webview;
    std::jthread nudges;
    std::optional<service_bus::ServiceBus> bus;
    std::optional<service_bus::socket::VaultSocket> socket;
    std::optional<platform::LockSignals> lock_signals;
    std::optional<platform::GlobalShortcut> summon;
    std::vector<std::jthread> bridges;
    std::jthread close_path;
};

// Ends the process at once: the log flushed, nothing else run.
[[noreturn]] void exit_now(int code) {
    base::log::info("velk_terminal::exit", "[exit] ending the process ({})", code);
    base::log::flush();
    std::_Exit(code);
}

void notify_migration(platform::shell::Shell& shell) {
    const auto report = db::last_migration_report();
    if (!report || (report->applied.empty() && report->from_version == report->to_version)) return;
    nlohmann::ordered_json payload;
    payload["from_version"] = report->from_version;
    payload["to_version"] = report->to_version;
    payload["applied"] = report->applied;
    (void)shell.emit("db-migration", payload);
}

// Step-up and unlock requests of the vault routes, at most one per 20 s;
// entries changed every time. Ends when every sender is gone.
std::jthread start_nudge_thread(platform::shell::Shell& shell, shell::PlatformShellHost& host,
                                base::Receiver<service_bus::Nudge> nudges) {
    return std::jthread([&shell, &host, nudges = std::move(nudges)](std::stop_token stop) mutable {
        std::optional<service_bus::vault::Instant> last;
        for (;;) {
            auto nudge = nudges.recv(stop);
            if (!nudge) return;
            if (*nudge == service_bus::Nudge::EntriesChanged) {
                if (auto emitted = shell.emit("vault_entries_changed", nullptr); !emitted) {
                    base::log::warn(kLogTarget, "emit vault_entries_changed: {}", emitted.error().message);
                }
                continue;
            }
            if (!service_bus::vault::nudge_due(last, std::chrono::steady_clock::now())) continue;
            const bool unlock = *nudge == service_bus::Nudge::Unlock;
            if (unlock) host.show_and_focus_window("main");
            const std::string_view event = unlock ? "vault_unlock_requested" : "vault_step_up_requested";
            base::log::info(kLogTarget, "vault: {} raised for a browser request", event);
            if (auto emitted = shell.emit(event, nullptr); !emitted) {
                base::log::warn(kLogTarget, "emit {}: {}", event, emitted.error().message);
            }
        }
    });
}

// The file search, data-source, box and index-status commands.
void register_file_commands(router::Router& routes, const std::shared_ptr<AppState>& state,
                            platform::shell::Shell& shell) {
    const auto emit = [&shell](std::string_view event, const nlohmann::ordered_json& payload) {
        return shell.emit(event, payload);
    };
    commands::files::FileSearchServices search;
    search.app = state;
    search.emit = emit;
    auto data_sources = commands::files::DataSourceServices::of_this_process(state);
    data_sources.emit = emit;
    commands::box_choices::BoxServices box;
    box.app = state;
    box.open_db = [] { return db::open_app_db(); };
    commands::dashboard::DashboardServices dashboard;
    dashboard.korvex_db_path = [] { return korvex::db::get_db_path(); };
    for (auto registered : {commands::files::register_file_search_commands(routes, std::move(search)),
                            commands::files::register_data_source_commands(routes, std::move(data_sources)),
                            commands::box_choices::register_box_commands(routes, std::move(box)),
                            commands::dashboard::register_dashboard_commands(routes, std::move(dashboard))}) {
        if (!registered) fatal("the application could not be built: " + registered.error().message);
    }
}

void announce_bus(platform::shell::Shell& shell, const AppState& state) {
    const auto config = service_bus::get_internal_api_config(state);
    if (!config) return;
    for (const std::string_view label : {"main", "layer"}) {
        (void)shell.emit("internal_api_config_updated", config->to_json(), label);
    }
}

// Shipped models are copied into the cache on a thread of their own, so that
// later updates can replace them there; start-up does not wait.
void adopt_models_in_background(fs::path shipped) {
    try {
        std::thread([shipped = std::move(shipped)] {
            (void)korvex::vector::service::adopt_shipped_models(shipped, paths::embedder_cache());
        }).detach();
    } catch (const std::system_error&) {
        fatal("failed to spawn thread");
    }
}

}  // namespace

std::expected<Options, std::string> parse_arguments(std::span<const std::string_view> arguments) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--serve") {
            options.served = true;
        } else if (argument == "--port" && i + 1 < arguments.size()) {
            const std::string_view text = arguments[++i];
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), options.port);
            if (error != std::errc{} || end != text.data() + text.size()) {
                return std::unexpected(fmt::format("not a port number: {}", text));
            }
            options.served = true;
        } else {
            return std::unexpected(fmt::format("unknown argument: {}", argument));
        }
    }
    return options;
}

std::vector<fs::path> shipped_model_dirs() {
    return existing_folders_beside_us({"../Resources/embed-models", "resources/embed-models"});
}

void probe_native_runtimes() {
    if (!set_text("KORVEX_GLYPH_SCAN_BINARY")) {
        if (const auto helper = helper_program("glyph_scan_bin", "korvex")) {
            ::setenv("KORVEX_GLYPH_SCAN_BINARY", helper->c_str(), 1);
            base::log::info(kLogTarget, "OCR Vision binary located at \"{}\"", helper->string());
        }
    }
    ::unsetenv("HF_HOME");
    ::setenv("HF_ENDPOINT", model_endpoint().c_str(), 1);
    if (!set_text("KORVEX_MODEL_CACHE")) {
        const fs::path cache = paths::embedder_cache();
        if (paths::adopt_models_folder(paths::data_root())) {
            base::log::info(kLogTarget, "models: the old folder renamed to \"{}\"", cache.string());
        }
        std::error_code error;
        fs::create_directories(cache, error);
        if (error) {
            base::log::error(kLogTarget, "embedder cache dir \"{}\": {}; embeddings will not start until it can be created",
                             cache.string(), error.message());
        } else {
            base::log::info(kLogTarget, "embedder cache at \"{}\"", cache.string());
        }
        ::setenv("KORVEX_MODEL_CACHE", cache.c_str(), 1);
    }
    if (!set_text("KORVEX_OCR_MODELS_DIR")) {
        // Only beside the executable: a folder found from the current
        // directory could hand the recogniser models from anywhere.
        const auto models = existing_folders_beside_us({"../Resources/models", "resources/models", "models"});
        if (models.empty()) {
            base::log::info(kLogTarget, "OCR models not found; ONNX OCR disabled (the recognition helper may still serve)");
        } else {
            ::setenv("KORVEX_OCR_MODELS_DIR", models.front().c_str(), 1);
            base::log::info(kLogTarget, "OCR models directory located at \"{}\"", models.front().string());
        }
    }
}

std::optional<fs::path> reader_program() {
    return helper_program("korvex-reader", "korvex");
}

int run(const Options& requested) {
    log_filter();
    commands::crash::install();
    ::setenv("ORT_LOG_SEVERITY_LEVEL", "3", 1);

    const fs::path root = paths::data_root();
    korvex::db::init_data_root(root);
    const fs::path engine_db = korvex::db::get_db_path();
    base::log::info(kLogTarget, "File index database path: \"{}\"", engine_db.string());
    {
        auto connection = korvex::db::open_connection();
        if (!connection) fatal("Failed to initialize file index database: " + connection.error().message);
        base::log::info(kLogTarget, "File index database schema initialized successfully");
    }
    base::log::info(kLogTarget, "Database path: \"{}\"", db::get_db_path().string());
    if (auto initialized = db::init_database(); !initialized) {
        const std::string message = "Failed to initialize Database: " + initialized.error().message;
        base::log::error(kLogTarget, "{}", message);
        fatal(message);
    }
    base::log::info(kLogTarget, "Database schema initialized successfully");
    // The identity lives in velk.db, so it comes after that database is ready.
    if (auto identity = identity::initialize_or_get_identity(); !identity) {
        base::log::error(kLogTarget, "Failed to initialize identity: {}", identity.error().message);
    }

    probe_native_runtimes();
    korvex::engine::init_thread_pools(std::nullopt);
    browser_bridge::extension::install_at_start();
    base::log::info(kLogTarget, "Starting korvex engine (models \u00b7 stages \u00b7 search \u00b7 scanner)...");
    const auto shipped_models = shipped_model_dirs();
    base::log::info(kLogTarget, "embedding models: shipped folders {}; the data folder next; then {}",
                    quoted_list(shipped_models), korvex::vector::service::endpoint_for_log(model_endpoint()));
    if (!shipped_models.empty()) adopt_models_in_background(shipped_models.front());
    korvex::engine::EngineOptions engine_options;
    engine_options.db_path = engine_db;
    const auto reader = reader_program();
    if (!reader) fatal("Failed to start korvex engine: the file reader program korvex-reader is not installed");
    engine_options.extractor = korvex::extractor::service::application_options(*reader);
    auto engine = korvex::engine::Engine::start(std::move(engine_options));
    if (!engine) {
        const std::string message = "Failed to start korvex engine: " + engine.error().message;
        base::log::error(kLogTarget, "{}", message);
        fatal(message);
    }
    base::log::info(kLogTarget, "korvex engine started successfully");

    auto state = AppState::create();
    if (!state) fatal(state.error().message);
    (*state)->extractor.set(engine->extractor);
    (*state)->embedder.set(engine->embedder);
    (*state)->ocr.set(engine->ocr);
    (*state)->enricher.set(engine->enricher);
    (*state)->search.set(engine->search);
    (*state)->scanner.set(engine->scanner);
    base::log::info(kLogTarget, "Initializing BrowserManager...");
    const auto browsers = std::make_shared<browser::manager::BrowserManager>();
    (*state)->browsers.set(browsers);
    browsers->init();
    browsers->start_event_loop();
    base::log::info(kLogTarget, "BrowserManager initialized successfully");

    std::optional<std::string> vault_error;
    const auto vault = open_vault(vault_error);

    const bool has_display = set_text("DISPLAY") || set_text("WAYLAND_DISPLAY");
    const bool served = requested.served || !has_display;
    std::unique_ptr<platform::shell::Shell> shell;
    std::optional<std::uint16_t> served_port;
    if (served) {
        auto started = platform::shell::ServedShell::start({.port = requested.port, .assets = platform::interface_assets()});
        if (!started) fatal("the application could not be built: " + started.error().message);
        served_port = (*started)->port();
        // The one place the key appears: the address the person opens.
        std::printf("%s\n", (*started)->address().c_str());
        std::fflush(stdout);
        shell = std::move(*started);
    } else {
        auto started = platform::shell::GtkShell::start(platform::interface_assets());
        if (!started) fatal("the application could not be built: " + started.error().message);
        shell = std::move(*started);
    }

    shell::PlatformShellHost host(*shell);
    base::Runtime runtime;
    router::Router routes(runtime, host);
    platform::SecretStore& secrets = db::keychain();
    profile::keystore::Keychain profile_keys(secrets);
    profile::Profiles profiles(db::get_db_path(), profile_keys);
    identity::SystemIdentity system_identity(db::get_db_path(), secrets, identity::this_machine_name());
    if (auto registered = commands::register_shell_commands(routes, {profiles, system_identity, host, *state});
        !registered) {
        fatal("the application could not be built: " + registered.error().message);
    }
    commands::vault::Services vault_services;
    vault_services.vault = vault;
    vault_services.app = *state;
    vault_services.open_error = vault_error;
    vault_services.secrets = std::shared_ptr<platform::SecretStore>(std::shared_ptr<void>{}, &secrets);
    vault_services.presence = vault_keychain::system_presence_check();
    if (auto registered = commands::vault::register_vault_commands(routes, std::move(vault_services)); !registered) {
        fatal("the application could not be built: " + registered.error().message);
    }
    register_file_commands(routes, *state, *shell);
    if (auto registered = commands::browser::register_browser_commands(routes, browsers); !registered) {
        fatal("the application could not be built: " + registered.error().message);
    }
    if (auto registered = commands::crash::register_crash_commands(routes); !registered) {
        fatal("the application could not be built: " + registered.error().message);
    }
    if (auto registered = browser_bridge::extension::register_extension_commands(
            routes, browser_bridge::extension::desktop_services());
        !registered) {
        fatal("the application could not be built: " + registered.error().message);
    }
    const ipc_guard::OriginGuard guard({.served_port = served_port});
    shell_plugins::Context plugin_context{*shell, [&host] { return host.main_window(); }, VELK_TERMINAL_VERSION};
    shell->set_call_handler(ipc::route_calls(ipc_guard::only_from_the_app(
        guard, shell_plugins::handle_shell_commands(std::move(plugin_context), routes.as_handler()))));

    Running running;
    auto [nudge_sender, nudge_receiver] = base::unbounded_channel<service_bus::Nudge>();
    const service_bus::BusState bus_state{
        .app = *state,
        .vault = vault,
        .nudges = std::make_shared<service_bus::NudgeSlot>(std::make_shared<base::Sender<service_bus::Nudge>>(nudge_sender))};
    const fs::path placement = utils::placement_file(root);
    std::atomic<bool> closing{false};
    shell->set_window_event_handler([&](platform::shell::WindowEvent& event) {
        if (event.label != "main") return;
        const auto window = host.main_window();
        if (!window) return;
        using Kind = platform::shell::WindowEventKind;
        if (event.kind == Kind::moved || event.kind == Kind::resized) running.keeper->keep_placed(window, placement);
        if (event.kind == Kind::resized && running.main_webview) {
            const double scale = window->scale_factor().value_or(1.0);
            if (const auto size = window->inner_size()) {
                (void)running.main_webview->set_bounds({0, 0, size->width / scale, size->height / scale});
            }
        }
        if (event.kind == Kind::focused || event.kind == Kind::unfocused) {
            (void)shell->emit("window-focus-changed", {{"focused", event.kind == Kind::focused}});
        }
        // The first close waits for the companion browsers to go; the close
        // the path then asks for passes.
        if (event.kind == Kind::close_requested && !closing.exchange(true)) {
            event.prevent_close = true;
            running.close_path = std::jthread([window, browsers] {
                base::log::info(kLogTarget, "Window closing, shutting down all browsers...");
                if (auto closed = browsers->close_all(); !closed) {
                    base::log::error(kLogTarget, "Error closing browsers on exit: {}", closed.error().text());
                }
                base::log::info(kLogTarget, "Browser cleanup complete, closing window");
                (void)window->close();
            });
        }
    });
    const auto menu_hooks = menu::browser_hooks(runtime, *state);
    shell->set_menu_handler(
        [&shell, &menu_hooks](const std::string& item) { menu::handle_menu_event(*shell, item, menu_hooks); });
    const int code = shell->run([&](platform::shell::RunEvent event) {
        if (event == platform::shell::RunEvent::exit) exit_now(0);
        running.keeper.emplace();
        if (!served) {
            running.summon = summon::register_shortcut(*shell, [&host] { return host.main_window(); });
        }
        notify_migration(*shell);
        if (auto signals = vault_lock_signals::install(*shell, vault)) {
            running.lock_signals.emplace(std::move(*signals));
        } else {
            base::log::warn(kLogTarget, "[vault] lock signals not watched: {}", signals.error().message);
        }
        running.bridges.push_back(bridges::start_scanner_bridge(*shell, engine->scanner->subscribe()));
        running.bridges.push_back(bridges::start_stage_forwarder(*shell, engine->extractor->subscribe(), "extract"));
        running.bridges.push_back(bridges::start_stage_forwarder(*shell, engine->ocr->subscribe(), "ocr"));
        running.bridges.push_back(bridges::start_stage_forwarder(*shell, engine->enricher->subscribe(), "enrich"));
        running.bridges.push_back(bridges::start_embedding_signal(engine->embedder->subscribe(), [&state] {
            if (const auto fleet_sync = (*state)->fleet_signal.get()) (void)fleet_sync->send(std::monostate{});
        }));
        running.bridges.push_back(bridges::start_stage_forwarder(*shell, engine->embedder->subscribe(), "embed"));
        if (!served) {
            // The menu first, so the window is made with its menu bar in place.
            if (auto menu = host.rebuild_menu(menu::builtin_menu_texts); !menu) {
                fatal("the application's setup failed: " + menu.error().cause);
            }
            const auto opening = utils::opening_placement(utils::read_placed(placement), shell->monitors());
            auto window = shell->create_window({.label = "main",
                                                .title = "",
                                                .width = opening.inner.width,
                                                .height = opening.inner.height,
                                                .position = opening.position});
            if (!window) fatal("the application's setup failed: " + window.error().message);
            host.set_main_window(*window);
            auto webview = shell->create_webview(**window, {.label = "main",
                                                            .url = "velk://localhost/",
                                                            .bounds = {0, 0, opening.inner.width, opening.inner.height},
                                                            .application = true});
            if (!webview) fatal("the application's setup failed: " + webview.error().message);
            running.main_webview = *webview;
            // Three seconds in, the window and its webview are brought forward
            // once more, after the interface had time to paint.
            running.late_show = std::jthread([&host, webview = *webview](std::stop_token stop) {
                std::mutex idle;
                std::condition_variable_any wake;
                std::unique_lock lock(idle);
                if (wake.wait_for(lock, stop, std::chrono::seconds(3), [] { return false; })) return;
                if (stop.stop_requested()) return;
                host.show_and_focus_window("main");
                (void)webview->show();
                (void)webview->set_focus();
            });
        }
        running.nudges = start_nudge_thread(*shell, host, std::move(nudge_receiver));

        const auto vault_routes = service_bus::vault::routes(bus_state);
        if (auto socket = service_bus::socket::VaultSocket::serve(vault_routes, service_bus::socket::socket_path())) {
            running.socket.emplace(std::move(*socket));
        } else {
            base::log::error(kLogTarget, "{}", socket.error());
        }
        browser_bridge::manifests::install_at_start();
        if (auto bus = service_bus::ServiceBus::start((*state)->token(),
                                                      service_bus::build_router(service_bus::search::routes(bus_state),
                                                                                vault_routes))) {
            (*state)->set_service_port(bus->port());
            running.bus.emplace(std::move(*bus));
            announce_bus(*shell, **state);
        } else {
            base::log::error(kLogTarget, "{}", bus.error());
        }
    });
    return code;
}

}  // namespace velk_terminal::startup
