#include "velk_terminal/startup.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/device.hpp"
#include "korvex/discover/team_fetch.hpp"
#include "korvex/engine/engine.hpp"
#include "korvex/engine/thread_pools.hpp"
#include "korvex/ocr/helper.hpp"
#include "korvex/places.hpp"
#include "korvex/scanner/refused.hpp"
#include "korvex/vector/models.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/interface_assets.hpp"
#include "platform/served.hpp"
#include "velk_terminal/activity/record.hpp"
#include "velk_terminal/activity/sending.hpp"
#include "velk_terminal/app_state.hpp"
#include "velk_terminal/asset_route.hpp"
#include "velk_terminal/bridges.hpp"
#include "velk_terminal/browser/manager.hpp"
#include "velk_terminal/browser_bridge/commands.hpp"
#include "velk_terminal/browser_bridge/extension.hpp"
#include "velk_terminal/browser_bridge/manifests.hpp"
#include "velk_terminal/commands/access.hpp"
#include "velk_terminal/commands/account_copy.hpp"
#include "velk_terminal/commands/account_delete.hpp"
#include "velk_terminal/commands/activity.hpp"
#include "velk_terminal/commands/ask/answer.hpp"
#include "velk_terminal/commands/ask/facts.hpp"
#include "velk_terminal/commands/box_choices.hpp"
#include "velk_terminal/commands/browser.hpp"
#include "velk_terminal/commands/model_threads.hpp"
#include "velk_terminal/commands/content_engine.hpp"
#include "velk_terminal/commands/crash.hpp"
#include "velk_terminal/commands/dashboard.hpp"
#include "velk_terminal/commands/drives.hpp"
#include "velk_terminal/commands/files/data_sources.hpp"
#include "velk_terminal/commands/files/search.hpp"
#include "velk_terminal/commands/fleet.hpp"
#include "velk_terminal/commands/fleet_sync.hpp"
#include "velk_terminal/commands/gallery.hpp"
#include "velk_terminal/commands/history.hpp"
#include "velk_terminal/commands/kinds.hpp"
#include "velk_terminal/commands/llm.hpp"
#include "velk_terminal/commands/mail.hpp"
#include "velk_terminal/commands/music.hpp"
#include "velk_terminal/commands/notices.hpp"
#include "velk_terminal/commands/photos.hpp"
#include "velk_terminal/commands/recording.hpp"
#include "velk_terminal/commands/resume.hpp"
#include "velk_terminal/commands/searches.hpp"
#include "velk_terminal/commands/shell.hpp"
#include "velk_terminal/commands/since.hpp"
#include "velk_terminal/commands/socket/choice.hpp"
#include "velk_terminal/commands/socket/endpoints.hpp"
#include "velk_terminal/commands/team/drive_mirror.hpp"
#include "velk_terminal/commands/team/in_force.hpp"
#include "velk_terminal/commands/team/members.hpp"
#include "velk_terminal/commands/team/team_file.hpp"
#include "velk_terminal/commands/team/team_map.hpp"
#include "velk_terminal/commands/team/work_access.hpp"
#include "velk_terminal/commands/team/work_sign_in.hpp"
#include "velk_terminal/commands/thoughts.hpp"
#include "velk_terminal/commands/today.hpp"
#include "velk_terminal/commands/vault/commands.hpp"
#include "velk_terminal/commands/velk_chat/account.hpp"
#include "velk_terminal/commands/velk_chat/board.hpp"
#include "velk_terminal/commands/velk_chat/chat_list.hpp"
#include "velk_terminal/commands/velk_chat/device_steps.hpp"
#include "velk_terminal/commands/velk_chat/devices_chat.hpp"
#include "velk_terminal/commands/velk_chat/export.hpp"
#include "velk_terminal/commands/velk_chat/files.hpp"
#include "velk_terminal/commands/velk_chat/launch.hpp"
#include "velk_terminal/commands/velk_chat/messages.hpp"
#include "velk_terminal/commands/velk_chat/pairing.hpp"
#include "velk_terminal/commands/velk_chat/people.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/commands/velk_chat/signin.hpp"
#include "velk_terminal/commands/web_archive.hpp"
#include "velk_terminal/commands/web_content.hpp"
#include "velk_terminal/commands/world.hpp"
#include "velk_terminal/constants.hpp"
#include "velk_terminal/crash_hook.hpp"
#include "velk_terminal/db.hpp"
#include "velk_terminal/file_launcher.hpp"
#include "velk_terminal/identity.hpp"
#include "velk_terminal/instance.hpp"
#include "velk_terminal/ipc.hpp"
#include "velk_terminal/mail/receive.hpp"
#include "velk_terminal/menu.hpp"
#include "velk_terminal/network.hpp"
#include "velk_terminal/ollama.hpp"
#include "velk_terminal/origin_guard.hpp"
#include "velk_terminal/paths.hpp"
#include "velk_terminal/placement.hpp"
#include "velk_terminal/platform_shell_host.hpp"
#include "velk_terminal/profile.hpp"
#include "velk_terminal/quit_signals.hpp"
#include "velk_terminal/relaunch.hpp"
#include "velk_terminal/router.hpp"
#include "velk_terminal/service_bus/bus.hpp"
#include "velk_terminal/service_bus/llm.hpp"
#include "velk_terminal/service_bus/search.hpp"
#include "velk_terminal/service_bus/socket.hpp"
#include "velk_terminal/service_bus/vault.hpp"
#include "velk_terminal/shell_plugins.hpp"
#include "velk_terminal/stream/scheme.hpp"
#include "velk_terminal/summon.hpp"
#include "velk_terminal/fleet/keychain.hpp"
#include "velk_terminal/updater/updater.hpp"
#include "velk_terminal/vault_keychain.hpp"
#include "velk_terminal/vault_lock_signals.hpp"
#include "velk_terminal/velk_chat/devices_chat/holdings.hpp"
#include "velk_terminal/velk_chat/account_link/hosts.hpp"
#include "velk_terminal/velk_chat/devices_chat/known_devices.hpp"
#include "velk_terminal/velk_chat/devices_chat/landing.hpp"
#include "velk_terminal/web_tab/keep.hpp"
#include "velk_terminal/web_tab/manager.hpp"
#include "velk_terminal/web_tab/memory.hpp"
#include "velk_terminal/web_tab/served.hpp"

namespace velk_terminal::startup {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view log_target = "velk_terminal";
constexpr std::string_view model_hub = "https://huggingface.co";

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
    return endpoint && *endpoint ? endpoint : std::string(model_hub);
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
    base::log::error(log_target, "[vault] {}", *open_error);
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
    std::jthread idle_lock;
    std::optional<platform::GlobalShortcut> summon;
    std::vector<std::jthread> bridges;
    std::jthread close_path;
    std::jthread mail_loop;
    std::jthread drive_loop;
    std::optional<activity::sending::Loop> activity_loop;
    network::Network peer_network;
    std::jthread fleet_resume;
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
            if (*nudge == service_bus::Nudge::entries_changed) {
                if (auto emitted = shell.emit("vault_entries_changed", nullptr); !emitted) {
                    base::log::warn(log_target, "emit vault_entries_changed: {}", emitted.error().message);
                }
                continue;
            }
            if (!service_bus::vault::nudge_due(last, std::chrono::steady_clock::now())) continue;
            const bool unlock = *nudge == service_bus::Nudge::unlock;
            if (unlock) host.show_and_focus_window("main");
            const std::string_view event = unlock ? "vault_unlock_requested" : "vault_step_up_requested";
            base::log::info(log_target, "vault: {} raised for a browser request", event);
            if (auto emitted = shell.emit(event, nullptr); !emitted) {
                base::log::warn(log_target, "emit {}: {}", event, emitted.error().message);
            }
        }
    });
}

void announce_bus(platform::shell::Shell& shell, const AppState& state) {
    const auto config = service_bus::get_internal_api_config(state);
    if (!config) return;
    for (const std::string_view label : {"main", "layer"}) {
        (void)shell.emit("internal_api_config_updated", config->to_json(), label);
    }
}

// Shipped models are copied into the cache on a thread of their own, so that
// later updates can replace them there. Start-up does not wait; run() owns
// the thread and joins it on the way out.
std::jthread adopt_models_in_background(fs::path shipped) {
    try {
        return std::jthread([shipped = std::move(shipped)] {
            (void)korvex::vector::service::adopt_shipped_models(shipped, paths::embedder_cache());
        });
    } catch (const std::system_error&) {
        fatal("failed to spawn thread");
    }
}

void prepare_process() {
    log_filter();
    crash_hook::install();
    ::setenv("ORT_LOG_SEVERITY_LEVEL", "3", 1);
}

// The data folder is this process's alone from here on. A later start hands
// its request to the holder and says so; it gets nullopt and ends with 0.
std::optional<instance::FolderClaim> claim_data_folder() {
    auto claimed = instance::claim(paths::data_root());
    if (!claimed) fatal("velk-terminal: " + claimed.error().message);
    if (auto* held = std::get_if<instance::FolderClaim>(&*claimed)) return std::move(*held);
    const auto& handoff = std::get<instance::Handoff>(*claimed);
    if (handoff.served_address) {
        std::printf("%s\n", handoff.served_address->c_str());
        std::fflush(stdout);
    }
    std::fprintf(stderr, "velk-terminal: already running for this data folder; %s\n",
                 handoff.served_address ? "it serves at the address above" : "brought it forward");
    return std::nullopt;
}

// Both databases, then this machine's identity, which lives in velk.db.
void open_databases() {
    korvex::db::init_data_root(paths::data_root());
    base::log::info(log_target, "File index database path: \"{}\"", korvex::db::get_db_path().string());
    {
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
    if (auto identity = identity::initialize_or_get_identity(); !identity) {
        base::log::error(log_target, "Failed to initialize identity: {}", identity.error().message);
    }
}

// What the engine finds at its start: helper programs, thread pools, the
// installed extension and the shipped models, whose copy it answers.
std::jthread prepare_engine() {
    probe_native_runtimes();
    korvex::engine::init_thread_pools(std::nullopt);
    browser_bridge::extension::install_at_start();
    base::log::info(log_target, "Starting korvex engine (models \u00b7 stages \u00b7 search \u00b7 scanner)...");
    const auto shipped_models = shipped_model_dirs();
    base::log::info(log_target, "embedding models: shipped folders {}; the data folder next; then {}",
                    quoted_list(shipped_models), korvex::vector::service::endpoint_for_log(model_endpoint()));
    if (shipped_models.empty()) return {};
    return adopt_models_in_background(shipped_models.front());
}

// Saved pages: the commands and the companion browser's extracted pages share
// one pool of reader processes.
const base::Result<commands::web_content::Services>& web_content_services() {
    static const base::Result<commands::web_content::Services> services =
        []() -> base::Result<commands::web_content::Services> {
        const auto reader = reader_program();
        if (!reader)
            return base::fail(base::ErrorKind::unavailable, "the file reader program korvex-reader is not installed");
        return commands::web_content::Services{.open_app_db = [] { return db::open_app_db(); },
                                               .content_dir = paths::data_root() / "web_content",
                                               .read = commands::web_content::reader_processes(*reader)};
    }();
    return services;
}

base::Result<void> save_extracted_page(const std::string& url, const std::string& title, const std::string& html) {
    const auto& services = web_content_services();
    if (!services) return std::unexpected(services.error());
    if (auto saved = commands::web_content::save_web_content(*services, url, title, html); !saved)
        return std::unexpected(saved.error());
    return {};
}

korvex::engine::Engine start_engine() {
    korvex::engine::EngineOptions options;
    options.db_path = korvex::db::get_db_path();
    const auto reader = reader_program();
    if (!reader) fatal("Failed to start korvex engine: the file reader program korvex-reader is not installed");
    options.extractor = korvex::extractor::service::application_options(*reader);
    options.vector.model_dirs = shipped_model_dirs();
    options.embed.timer_secs = 60;
    auto engine = korvex::engine::Engine::start(std::move(options));
    if (!engine) {
        const std::string message = "Failed to start korvex engine: " + engine.error().message;
        base::log::error(log_target, "{}", message);
        fatal(message);
    }
    base::log::info(log_target, "korvex engine started successfully");
    return std::move(*engine);
}

// The engine, the application state over it, the browsers and the vault:
// what the commands and the shell's handlers work on.
struct Core {
    korvex::engine::Engine engine;
    std::shared_ptr<AppState> state{};
    std::shared_ptr<browser::manager::BrowserManager> browsers{};
    std::optional<std::string> vault_error{};
    std::shared_ptr<SharedVault> vault{};
    // Stopped first: it writes through the team's state above.
    std::jthread team_refresh{};
    std::shared_ptr<network::SharedPeerState> peers = std::make_shared<network::SharedPeerState>();
};

Core start_core() {
    // The team's never-read places must be set before the first walk reads anything.
    if (const auto team = commands::team::Team::here().in_force())
        base::log::info(log_target, "{}'s team file is in force", team->name);
    Core core{.engine = start_engine()};
    auto state = AppState::create();
    if (!state) fatal(state.error().message);
    core.state = std::move(*state);
    core.state->extractor.set(core.engine.extractor);
    core.state->embedder.set(core.engine.embedder);
    core.state->ocr.set(core.engine.ocr);
    core.state->enricher.set(core.engine.enricher);
    core.state->search.set(core.engine.search);
    core.state->vectors.set(core.engine.vectors);
    core.state->scanner.set(core.engine.scanner);
    base::log::info(log_target, "Initializing BrowserManager...");
    core.browsers = std::make_shared<browser::manager::BrowserManager>(
        browser::manager::ManagerOptions{.save_web_content = save_extracted_page});
    core.state->browsers.set(core.browsers);
    core.browsers->init();
    core.browsers->start_event_loop();
    base::log::info(log_target, "BrowserManager initialized successfully");
    core.vault = open_vault(core.vault_error);
    core.team_refresh = std::jthread([](std::stop_token stop) {
        commands::team::keep_team_file_fresh(
            commands::team::Team::here(),
            {.fetch = [](std::string_view email) { return korvex::discover::team::fetch(email); },
             .drive_access_email =
                 []() -> std::optional<std::string> {
                     const auto access = commands::team::drive_access(velk_chat::account_link::session::store());
                     return access ? std::optional(access->email) : std::nullopt;
                 }},
            stop);
    });
    return core;
}

struct StartedShell {
    std::unique_ptr<platform::shell::Shell> shell;
    bool served = false;
    std::optional<std::uint16_t> port{};  // only when served
    std::optional<std::string> address{};  // only when served, with the run's key
};

// A desktop window, or the served mode when asked or when there is no display.
StartedShell start_shell(const Options& requested) {
    const bool has_display = set_text("DISPLAY") || set_text("WAYLAND_DISPLAY");
    if (!requested.served && has_display) {
        auto started =
            platform::shell::start_desktop_shell(platform::interface_assets(), web_tab::manager::trust_for_tests());
        if (!started) fatal("the application could not be built: " + started.error().message);
        return {.shell = std::move(*started)};
    }
    auto started =
        platform::shell::ServedShell::start({.port = requested.port, .assets = platform::interface_assets()});
    if (!started) fatal("the application could not be built: " + started.error().message);
    const auto port = (*started)->port();
    // The key appears only in the address the person opens, printed once the
    // application has started, and in the answer to a later start of the
    // same user on this data folder.
    std::string address = (*started)->address();
    return {.shell = std::move(*started), .served = true, .port = port, .address = std::move(address)};
}

// Later starts on this data folder are answered by this process.
std::optional<instance::Listener> answer_later_starts(const instance::FolderClaim& folder,
                                                      platform::shell::Shell& shell, shell::PlatformShellHost& host,
                                                      const StartedShell& started) {
    auto listening =
        folder.listen(instance::answer_with(shell, [&host] { return host.main_window(); }, started.address));
    if (listening) return std::move(*listening);
    base::log::error(log_target, "later starts will not find this one: {}", listening.error().message);
    return std::nullopt;
}

// SIGINT and SIGTERM end the application as closing its window does (served
// mode: as a quit), so a stop from a terminal or the session is a clean one.
std::optional<quit_signals::QuitSignals> quit_on_signals(platform::shell::Shell& shell,
                                                         shell::PlatformShellHost& host) {
    auto installed = quit_signals::QuitSignals::install([&shell, &host](int number) {
        base::log::info(log_target, "signal {}: quitting", number);
        shell.post([&shell, &host] {
            if (const auto window = host.main_window()) {
                (void)window->close();
            } else {
                shell.quit(0);
            }
        });
    });
    if (installed) return std::move(*installed);
    base::log::warn(log_target, "a stop from the terminal will not be a clean one: {}", installed.error().message);
    return std::nullopt;
}

// What the command areas are built from; all of it outlives the router.
struct CommandContext {
    const Core& core;
    platform::shell::Shell& shell;
    shell::PlatformShellHost& host;
    profile::Profiles& profiles;
    identity::SystemIdentity& identity;
    platform::SecretStore& secrets;
    base::TaskPool& runtime;
    // The chat account's live link, shared by the account commands and asking.
    std::shared_ptr<commands::velk_chat::Holder> chat;
    std::shared_ptr<mail::receive::Receiver> mail;
    std::shared_ptr<commands::team::DriveMirror> drives;
    // Shared by the fleet commands and the start-up's resume.
    std::shared_ptr<commands::fleet_sync::Starter> fleet;
    // No desktop window: web pages do not open.
    bool served = false;
    // What the lander works with; the devices-chat commands share its readers.
    std::shared_ptr<const velk_chat::devices_chat::landing::Services> landing{};

    // Sends an event to every application webview.
    auto emitter() const {
        return [&shell = shell](std::string_view event, const nlohmann::ordered_json& payload) {
            return shell.emit(event, payload);
        };
    }
};

base::Result<void> shell_area(router::Router& routes, const CommandContext& c) {
    return commands::shell::register_shell_commands(routes, {c.profiles, c.identity, c.host, c.core.state});
}

base::Result<void> vault_area(router::Router& routes, const CommandContext& c) {
    return commands::vault::register_vault_commands(routes, {.secrets = c.secrets,
                                                             .vault = c.core.vault,
                                                             .app = c.core.state,
                                                             .open_error = c.core.vault_error,
                                                             .presence = vault_keychain::system_presence_check()});
}

// The recognition engine as the service started it; none before it has.
std::function<std::optional<commands::files::OcrEngine>()> ocr_engine_of(std::shared_ptr<AppState> state) {
    return [state = std::move(state)]() -> std::optional<commands::files::OcrEngine> {
        const auto ocr = state->ocr.get();
        if (!ocr) return std::nullopt;
        return commands::files::OcrEngine{ocr->backend().label, ocr->backend().available};
    };
}

base::Result<void> file_search_area(router::Router& routes, const CommandContext& c) {
    return commands::files::search::register_file_search_commands(
        routes, {.app = c.core.state,
                 .emit = c.emitter(),
                 .ocr_engine = ocr_engine_of(c.core.state),
                 .ocr_helpers = [] { return std::pair{korvex::ocr::macos_vision_binary_path().has_value(), false}; }});
}

base::Result<void> data_source_area(router::Router& routes, const CommandContext& c) {
    auto services = commands::files::data_sources::Services::of_this_process(c.core.state);
    services.emit = c.emitter();
    return commands::files::data_sources::register_data_source_commands(routes, std::move(services));
}

// The box places typed lines with the engine's meaning model.
class EngineMeaning final : public commands::box_choices::MeaningModel {
public:
    explicit EngineMeaning(std::shared_ptr<korvex::vector::service::VectorService> vectors)
        : vectors_(std::move(vectors)) {}
    bool query_ready() const override { return vectors_->query_ready(); }
    base::Result<std::vector<float>> embed_text(std::string_view text) override {
        return vectors_->embed_text(std::string(text));
    }

private:
    std::shared_ptr<korvex::vector::service::VectorService> vectors_;
};

// The activity record's databases and the account link it is sent over.
activity::sending::Services activity_services(std::shared_ptr<commands::velk_chat::Holder> chat) {
    return {.open_app_db = [] { return db::open_app_db(); },
            .open_engine_ro = [] { return db::open_korvex_db_ro(); },
            .signed_in = [chat] { return commands::socket::signed_in(chat->services().store); },
            .held = [chat] { return chat->held(); }};
}

// A deletion told at once; an error text becomes the caller's error.
base::Result<void> tell_activity_now(const std::shared_ptr<commands::velk_chat::Holder>& chat) {
    if (auto told = activity::sending::tell_now(activity_services(chat)); !told)
        return base::fail(base::ErrorKind::network, told.error());
    return {};
}

base::Result<void> box_area(router::Router& routes, const CommandContext& c) {
    return commands::box_choices::register_box_commands(
        routes,
        {.app = c.core.state,
         .open_db = [] { return db::open_app_db(); },
         .meaning_model = [state = c.core.state]() -> std::shared_ptr<commands::box_choices::MeaningModel> {
             auto vectors = state->vectors.get();
             if (!vectors) return nullptr;
             return std::make_shared<EngineMeaning>(std::move(vectors));
         },
         .forget_activity = [](const std::vector<std::pair<std::int64_t, std::int64_t>>& gone) -> base::Result<void> {
             auto app = db::open_app_db();
             if (!app) return base::failed(app);
             return activity::record::forget_box(*app, gone);
         },
         .tell_activity = [chat = c.chat] { return tell_activity_now(chat); }});
}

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
                             return vectors && vectors->state(model) != vector::ModelState::failed;
                         };
                         return korvex::engine::ModelsHere{.text = here(vector::ModelId::text),
                                                           .image = here(vector::ModelId::image)};
                     },
                 .start_failures = [&engine = c.core.engine] { return engine.start_failures(); }});
}

// Home: the day's feed, what arrived since the last visit, what to resume.
base::Result<void> home_area(router::Router& routes, const CommandContext& c) {
    const auto app_db = [] { return db::open_app_db(); };
    const auto engine_db = [] { return db::open_korvex_db_ro(); };
    if (auto installed = commands::today::register_today_commands(
            routes, {.open_app_db = app_db,
                     .open_korvex_db_ro = engine_db,
                     .channel = commands::today::own_chat([chat = c.chat] { return chat->held(); }),
                     .keep = commands::today::keep_in(app_db, [] { return base::unix_millis(); })});
        !installed)
        return installed;
    if (auto installed = commands::since::register_since_commands(
            routes, {.open_korvex_db_ro = engine_db,
                     .last_opened = std::make_shared<commands::since::LastOpened>(app_db),
                     .now_s = base::nonnegative_unix_seconds});
        !installed)
        return installed;
    return commands::resume::register_resume_commands(
        routes, {.open_app_db = app_db,
                 .open_korvex_db_ro = engine_db,
                 .now_ms = [] { return std::max<std::int64_t>(base::unix_millis(), 0); }});
}

base::Result<void> browser_area(router::Router& routes, const CommandContext& c) {
    if (auto installed = commands::browser::register_browser_commands(routes, {.manager = c.core.browsers});
        !installed)
        return installed;
    return commands::web_archive::register_web_archive_commands(routes);
}

base::Result<void> photos_area(router::Router& routes, const CommandContext& c) {
    if (auto installed = commands::photos::register_photos_commands(
            routes, {.korvex_db_path = [] { return korvex::db::get_db_path(); }, .emit = c.emitter()});
        !installed)
        return installed;
    const auto engine_db = [] { return db::open_korvex_db_ro(); };
    if (auto installed = commands::gallery::register_gallery_commands(
            routes, {.open_korvex_db_ro = engine_db,
                     .admit = [](const fs::path& file) { return asset_route::scope().admit(file); },
                     .home = [] { return paths::home(); },
                     .launcher = file_launcher::desktop_launcher()});
        !installed)
        return installed;
    if (auto installed = commands::drives::register_drives_commands(
            routes, {.open_korvex_db_ro = engine_db, .home = [] {
                         const char* home = std::getenv("HOME");
                         return std::string(home ? home : "/");
                     }});
        !installed)
        return installed;
    const auto engine_rw = [] { return korvex::db::open_sync(korvex::db::get_db_path()); };
    return commands::kinds::register_kinds_commands(
        routes, {.open_ro = engine_db,
                 .open_rw = engine_rw,
                 .embed = [state = c.core.state](
                              const std::string& words) -> std::optional<base::Result<std::vector<float>>> {
                     const auto vectors = state->vectors.get();
                     if (!vectors) return std::nullopt;
                     return vectors->embed_text(words);
                 },
                 .rematcher = std::make_shared<commands::kinds::Rematcher>(engine_rw)});
}

commands::mail::Services mail_services(const CommandContext& c) {
    return {.receiver = c.mail, .now_ms = [] { return commands::velk_chat::settings::now_ms(); }, .tasks = &c.runtime};
}

base::Result<void> team_area(router::Router& routes, const CommandContext& c) {
    auto& team = commands::team::Team::here();
    if (auto installed = commands::team::register_receipt_commands(routes, team); !installed) return installed;
    if (auto installed = commands::team::register_drive_mirror_commands(routes, c.drives); !installed) return installed;
    if (auto installed = commands::team::register_work_sign_in_commands(
            routes, {.finish = {.holder = c.chat,
                                .team = &team,
                                .fetch = [](std::string_view email) { return korvex::discover::team::fetch(email); },
                                .machine_name = [] { return velk_chat::account_link::hosts::this_machine(); },
                                // Brings the live link up on the session just kept.
                                .after_sign_in = [chat = c.chat] { (void)chat->held(); },
                                .tasks = &c.runtime},
                     .registrations = commands::team::Registrations::of_this_process(),
                     .open_db = [] { return db::open_app_db(); },
                     .add_work_mailbox = [mail = mail_services(c)] { return commands::mail::add_work_mailbox(mail); }});
        !installed)
        return installed;
    const commands::team::HeldLink held = [chat = c.chat] { return chat->held(); };
    if (auto installed = commands::team::register_people_commands(
            routes, {.held = held, .now_ms = [] { return commands::velk_chat::settings::now_ms(); }});
        !installed)
        return installed;
    if (auto installed = commands::team::register_team_map_commands(
            routes,
            std::make_shared<commands::team::TeamMap>(commands::team::MapServices::of_this_process(held, c.runtime)),
            held);
        !installed)
        return installed;
    return commands::team::register_team_file_commands(routes, team, commands::team::DraftServices::of_this_process());
}

// The team's drive copied with the kept work access, then catalogued.
std::shared_ptr<commands::team::DriveMirror> drive_mirror(std::shared_ptr<AppState> state,
                                                          std::shared_ptr<commands::velk_chat::Holder> chat) {
    return std::make_shared<commands::team::DriveMirror>(commands::team::MirrorServices{
        .access = {.store = &velk_chat::account_link::session::store(),
                   .team = &commands::team::Team::here(),
                   .registrations = commands::team::Registrations::of_this_process(),
                   .held = [chat] { return chat->held(); }},
        .korvex_db_path = [] { return korvex::db::get_db_path(); },
        .add_root = [state](const fs::path& root) {
            return commands::files::add_root(*state, commands::files::scanner_config_path(), root);
        }});
}

// Questions: facts found here, then an answer from the chosen answerer, through
// the team's rules in force.
base::Result<void> ask_area(router::Router& routes, const CommandContext& c) {
    namespace ask = commands::ask;
    const commands::team::HeldLink held = [chat = c.chat] { return chat->held(); };
    if (auto installed = ask::register_fact_commands(routes, ask::FactServices::of_this_process()); !installed)
        return installed;
    if (auto installed = commands::searches::register_search_commands(
            routes, {.open_app_db = [] { return db::open_app_db(); },
                     .now_ms = [] { return std::max<std::int64_t>(base::unix_millis(), 0); },
                     .rounds = commands::searches::round_of_this_process(c.core.state)});
        !installed)
        return installed;
    if (auto installed = commands::model_threads::register_model_thread_commands(routes, {.open_app_db = [] { return db::open_app_db(); }});
        !installed)
        return installed;
    if (auto installed = commands::history::register_history_commands(
            routes, {.held = held,
                     .signed_in = [chat = c.chat] { return commands::socket::signed_in(chat->services().store); },
                     .send_activity =
                         [chat = c.chat](std::string_view lang) {
                             activity::sending::remember_lang(lang);
                             return activity::sending::cycle(activity_services(chat), activity::sending::loop_lang());
                         }});
        !installed)
        return installed;
    if (auto installed = commands::activity::register_activity_commands(
            routes, {.held = held, .open_app_db = [] { return db::open_app_db(); }});
        !installed)
        return installed;
    if (auto installed = commands::thoughts::register_thought_commands(
            routes, {.open_app_db = [] { return db::open_app_db(); },
                     .own = commands::thoughts::own_chat_of(held),
                     .account = [chat = c.chat]() -> std::expected<std::optional<std::string>, std::string> {
                         auto account = velk_chat::account_link::session::account(chat->services().store);
                         if (!account) return std::unexpected(std::move(account.error()));
                         if (!*account) return std::optional<std::string>();
                         return std::optional<std::string>((*account)->account_id);
                     },
                     .now_ms = [] { return base::unix_millis(); }});
        !installed)
        return installed;
    if (auto installed = commands::world::register_world_commands(
            routes, {.held = held, .in_force = [] { return commands::team::Team::here().in_force(); }});
        !installed)
        return installed;
    if (auto installed = commands::access::register_access_commands(
            routes, {.home = [] { return paths::home(); }, .refused = [] { return korvex::scanner::refused::list(); }});
        !installed)
        return installed;
    const auto korvex_db = [] { return korvex::db::get_db_path(); };
    return ask::register_ask_commands(
        routes, {.app = c.core.state,
                 .korvex_db_path = korvex_db,
                 .home = [] { return paths::home(); },
                 .local = ask::LocalModels::of_this_process(),
                 .gate = ask::team_gate(commands::team::Team::here(), c.runtime, held, korvex_db),
                 .emit = [emit = c.emitter()](std::string_view event, const nlohmann::ordered_json& payload) {
                     (void)emit(event, payload);
                 },
                 .open_db = [] { return db::open_app_db(); },
                 .vault = c.core.vault,
                 .reach = {},
                 .signed_in = [chat = c.chat] { return commands::socket::signed_in(chat->services().store); },
                 .held = held,
                 .team_in_force = [] { return commands::team::Team::here().in_force().has_value(); },
                 .runtime = &c.runtime});
}

// The answerers: added model servers with their keys in the vault, the
// servers running here, and the list the interface chooses from.
base::Result<void> models_area(router::Router& routes, const CommandContext& c) {
    namespace socket = commands::socket;
    const socket::OpenDb open_db = [] { return db::open_app_db(); };
    if (auto installed = socket::register_endpoint_commands(
            routes, {.vault = c.core.vault, .app = c.core.state, .open_db = open_db});
        !installed)
        return installed;
    const auto& server = ollama::server_from_environment();
    if (!server) return base::fail(base::ErrorKind::invalid_input, ollama::describe_ollama_error(server.error()));
    const auto local = commands::ask::LocalModels::of_this_process();
    return socket::register_choice_commands(
        routes, {.local_names = local.names,
                 .local_base = server->base_url() + "/v1",
                 .open_db = open_db,
                 .signed_in = [chat = c.chat] { return socket::signed_in(chat->services().store); },
                 .held = [chat = c.chat] { return chat->held(); },
                 .vault = c.core.vault});
}

// The simple chat with the local model server, streamed as window events.
base::Result<void> llm_area(router::Router& routes, const CommandContext& c) {
    const auto& server = ollama::server_from_environment();
    if (!server) return base::fail(base::ErrorKind::invalid_input, ollama::describe_ollama_error(server.error()));
    return commands::llm::register_llm_commands(
        routes, {.server = *server,
                 .emit = [emit = c.emitter()](std::string_view event, const nlohmann::ordered_json& payload) {
                     (void)emit(event, payload);
                 }});
}

base::Result<void> crash_area(router::Router& routes, const CommandContext& c) {
    return commands::crash::register_crash_commands(
        routes, {.send = commands::crash::over_account([chat = c.chat] { return chat->held(); })});
}

base::Result<void> extension_area(router::Router& routes, const CommandContext&) {
    return browser_bridge::extension::register_extension_commands(routes,
                                                                  browser_bridge::extension::desktop_services());
}

// One reader process, started at the first picture that needs a preview and kept after.
std::function<korvex::extractor::reader_pool::ReaderPool*()> lazy_readers() {
    namespace pool = korvex::extractor::reader_pool;
    struct Readers {
        std::mutex lock;
        std::unique_ptr<pool::ReaderPool> started;
    };
    auto readers = std::make_shared<Readers>();
    return [readers]() -> pool::ReaderPool* {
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

// The chat account: sign-in, who is signed in, signing out, and the live link
// brought up once at start and again after each sign-in.
base::Result<void> chat_area(router::Router& routes, const CommandContext& c) {
    namespace chat = commands::velk_chat;
    const auto& holder = c.chat;
    const auto open_db = [] { return db::open_app_db(); };
    const auto engine_db = [] { return db::open_korvex_db_ro(); };
    auto composing = std::make_shared<base::BlockingPool>(1);
    auto holdings =
        std::make_shared<velk_chat::devices_chat::holdings::Task>(velk_chat::devices_chat::holdings::Services{.compose = [composing, engine_db] {
            return chat::on_pool<std::string>(*composing, [engine_db] {
                return chat::holdings_text(engine_db, korvex::db::device::current_device_id(),
                                           korvex::places::Volumes::default_roots());
            });
        }});
    auto launches = std::make_shared<chat::Launches>(
        chat::LaunchServices{.holder = holder,
                             .machine_name = [] { return velk_chat::account_link::hosts::this_machine(); },
                             .open_app_db = open_db,
                             .holdings = std::move(holdings)});
    if (auto installed = chat::settings::register_settings_commands(routes); !installed) return installed;
    if (auto installed = chat::register_account_commands(routes, {.holder = holder, .open_db = open_db}); !installed)
        return installed;
    if (auto installed = chat::register_pairing_commands(
            routes, {.holder = holder, .open_db = open_db, .now_ms = [] { return chat::settings::now_ms(); }});
        !installed)
        return installed;
    if (auto installed = commands::account_copy::register_account_copy_commands(
            routes, {.held = [holder] { return holder->held(); }, .downloads = [] { return paths::downloads_dir(); }});
        !installed)
        return installed;
    if (auto installed = chat::register_export_commands(
            routes,
            {.held = [holder] { return holder->held(); },
             .downloads = [] { return paths::downloads_dir(); },
             .emit = [emit = c.emitter()](std::string_view event,
                                          const nlohmann::ordered_json& payload) { (void)emit(event, payload); }});
        !installed)
        return installed;
    if (auto installed = commands::account_delete::register_account_delete_commands(routes, {.holder = holder});
        !installed)
        return installed;
    if (auto installed = chat::register_board_commands(
            routes, {.holder = holder, .open_app_db = open_db, .now_ms = [] { return chat::settings::now_ms(); }});
        !installed)
        return installed;
    if (auto installed = chat::register_people_commands(
            routes, {.holder = holder, .open_db = open_db, .forget_known_devices = velk_chat::devices_chat::known_devices::forget});
        !installed)
        return installed;
    if (auto installed =
            chat::register_devices_chat_commands(routes, {.holder = holder,
                                                          .open_app_db = open_db,
                                                          .open_korvex_db_ro = engine_db,
                                                          .device_id = c.landing->device_id,
                                                          .opened_dir = c.landing->opened_dir,
                                                          .readers = c.landing->readers,
                                                          .now_ms = [] { return chat::settings::now_ms(); }});
        !installed)
        return installed;
    if (auto installed = chat::register_chat_list_commands(
            routes, {.holder = holder, .open_app_db = open_db, .now_ms = [] { return chat::settings::now_ms(); }});
        !installed)
        return installed;
    if (auto installed = chat::register_message_commands(
            routes, {.holder = holder,
                     .open_app_db = open_db,
                     .now_ms = [] { return chat::settings::now_ms(); },
                     .presence = chat::vault_presence(c.core.vault, [] { return constants::step_up_secs(); })});
        !installed)
        return installed;
    if (auto installed = chat::register_file_commands(
            routes,
            {.holder = holder, .downloads = [] { return paths::downloads_dir(); }, .readers = c.landing->readers});
        !installed)
        return installed;
    auto installed = chat::register_signin_commands(routes, {.holder = holder,
                                                             .open_db = open_db,
                                                             .machine_name = [] { return velk_chat::account_link::hosts::this_machine(); },
                                                             .after_sign_in = [launches] { launches->start(); }});
    if (installed) launches->start();
    return installed;
}

// The desktop's tabs lie in its window; served mode answers for them.
base::Result<void> web_tab_area(router::Router& routes, const CommandContext& c) {
    const auto reading_memory = [chat = c.chat] {
        return web_tab::memory::desktop_services([chat] { return tell_activity_now(chat); });
    };
    if (auto memory = web_tab::memory::register_memory_commands(routes, reading_memory()); !memory) return memory;
    if (c.served) return web_tab::served::register_served_commands(routes);
    namespace manager = web_tab::manager;
    // A passage kept as a thought goes into the outbox like any thrown thought.
    auto thought = [chat = c.chat](const std::string& text,
                                   const std::string& came_from) -> std::expected<void, std::string> {
        auto kept =
            commands::velk_chat::keep_thought({.holder = chat,
                                               .open_app_db = [] { return db::open_app_db(); },
                                               .now_ms = [] { return commands::velk_chat::settings::now_ms(); }},
                                              text, came_from);
        if (!kept) return std::unexpected(std::move(kept.error().message));
        return {};
    };
    auto tabs = std::make_shared<manager::Manager>(manager::desktop_services(
        c.shell, [&host = c.host] { return host.main_window(); }, c.runtime, c.core.vault, reading_memory(),
        std::move(thought)));
    if (auto keeping = web_tab::keep::register_keep_commands(
            routes, {.active_view = [tabs] { return tabs->active_view(); }, .store = reading_memory()});
        !keeping)
        return keeping;
    return manager::register_desktop_commands(routes, std::move(tabs));
}

base::Result<void> mail_area(router::Router& routes, const CommandContext& c) {
    return commands::mail::register_mail_commands(routes, mail_services(c));
}

// Received mail is read by its own reader process, as the engine reads files.
std::shared_ptr<mail::receive::Receiver> mail_receiver() {
    const auto reader = reader_program();
    if (!reader) fatal("the application could not be built: the file reader program korvex-reader is not installed");
    return std::make_shared<mail::receive::Receiver>(
        mail::receive::Services{.open_db = [] { return db::open_app_db(); },
                                .mail_dir = [] { return paths::mail_dir(); },
                                .store = &velk_chat::account_link::session::store(),
                                .work = commands::team::mail_work_access,
                                .reader = std::make_shared<mail::reading::ReaderProcess>(*reader),
                                .reach = {}});
}

// Recordings and songs reach the page through the asset scope.
base::Result<void> media_area(router::Router& routes, const CommandContext&) {
    const auto engine_db = [] { return db::open_korvex_db_ro(); };
    const auto admit = [](const fs::path& file) { return asset_route::scope().admit(file); };
    if (auto installed = commands::recording::register_recording_commands(
            routes, {.recorder = &recording::capture::recorder(),
                     .documents = [] { return paths::documents_dir(); },
                     .in_progress = [] { return recording::in_progress_dir(); },
                     .open_korvex_db_ro = engine_db,
                     .admit = admit});
        !installed)
        return installed;
    if (auto installed = commands::music::register_music_commands(routes, {.open_korvex_db_ro = engine_db, .admit = admit});
        !installed)
        return installed;
    if (auto installed = commands::notices::register_notices_commands(routes, [] { return executable_folder(); });
        !installed)
        return installed;
    const auto& saved_pages = web_content_services();
    if (!saved_pages) return std::unexpected(saved_pages.error());
    if (auto installed = commands::web_content::register_web_content_commands(routes, *saved_pages); !installed)
        return installed;
    static commands::content_engine::SharedService streams(commands::content_engine::start_stream_service());
    return commands::content_engine::register_content_engine_commands(routes, streams, stream::scheme::proxy());
}

base::Result<void> peer_area(router::Router& routes, const CommandContext& c) {
    return commands::fleet::register_fleet_commands(
        routes, {.open_app_db = [] { return db::open_app_db(); }, .peers = c.core.peers, .emit = c.emitter()});
}

// The fleet commands and the start-up's resume share it.
std::shared_ptr<commands::fleet_sync::Starter> fleet_starter(const Core& core, platform::shell::Shell& shell,
                                                             platform::SecretStore& secrets) {
    velk_terminal::fleet::fleet_loop::FleetHost host{
        .state = core.state,
        .vault = core.vault,
        .emit =
            [&shell](std::string_view event, const nlohmann::ordered_json& payload) {
                if (auto emitted = shell.emit(event, payload); !emitted)
                    base::log::error(log_target, "emit {}: {}", event, emitted.error().message);
            },
        .secrets = [&secrets] { return std::make_unique<velk_terminal::fleet::KeychainStore>(secrets); }};
    return std::make_shared<commands::fleet_sync::Starter>(commands::fleet_sync::Services{
        .host = std::move(host), .data_root = paths::data_root(), .korvex_db = db::korvex_db_path()});
}

base::Result<void> fleet_area(router::Router& routes, const CommandContext& c) {
    return commands::fleet_sync::register_fleet_sync_commands(routes, c.fleet);
}

using Registration = base::Result<void> (*)(router::Router&, const CommandContext&);

// Every command area, in the order they are installed.
constexpr Registration command_areas[] = {
    shell_area,   vault_area,  file_search_area, data_source_area, box_area,     dashboard_area, home_area,
    browser_area, crash_area,  photos_area,      extension_area,   chat_area,    team_area,      ask_area,
    peer_area,    models_area, llm_area,         mail_area,        web_tab_area, media_area,     fleet_area};

void register_commands(router::Router& routes, const CommandContext& context) {
    for (const Registration area : command_areas) {
        if (auto registered = area(routes, context); !registered) {
            fatal("the application could not be built: " + registered.error().message);
        }
    }
}

// What the shell's handlers reach while it runs; it lives in run()'s frame
// until the process ends.
struct Session {
    platform::shell::Shell& shell;
    shell::PlatformShellHost& host;
    Core& core;
    bool served = false;
    std::optional<std::string> address;  // only when served
    fs::path placement;
    service_bus::BusState bus_state;
    std::optional<base::Receiver<service_bus::Nudge>> nudges;
    std::shared_ptr<mail::receive::Receiver> mail;
    std::shared_ptr<commands::team::DriveMirror> drives;
    std::shared_ptr<commands::velk_chat::Holder> chat;
    std::shared_ptr<commands::fleet_sync::Starter> fleet;
    std::shared_ptr<std::atomic<bool>> main_focused;  // the served page has no window: never focused
    std::atomic<bool> closing{false};
    Running running{};
};

// The first close waits for the companion browsers to go; the close the path
// then asks for passes.
void close_after_browsers(Session& s, platform::shell::WindowEvent& event,
                          std::shared_ptr<platform::shell::Window> window) {
    if (s.closing.exchange(true)) return;
    event.prevent_close = true;
    s.running.close_path = std::jthread([window = std::move(window), browsers = s.core.browsers] {
        base::log::info(log_target, "Window closing, shutting down all browsers...");
        if (auto closed = browsers->close_all(); !closed) {
            base::log::error(log_target, "Error closing browsers on exit: {}", closed.error().text());
        }
        base::log::info(log_target, "Browser cleanup complete, closing window");
        (void)window->close();
    });
}

void on_window_event(Session& s, platform::shell::WindowEvent& event) {
    if (event.label != "main") return;
    const auto window = s.host.main_window();
    if (!window) return;
    using Kind = platform::shell::WindowEventKind;
    if (event.kind == Kind::moved || event.kind == Kind::resized) s.running.keeper->keep_placed(window, s.placement);
    if (event.kind == Kind::resized && s.running.main_webview) {
        const double scale = window->scale_factor().value_or(1.0);
        if (const auto size = window->inner_size()) {
            (void)s.running.main_webview->set_bounds({0, 0, size->width / scale, size->height / scale});
        }
    }
    if (event.kind == Kind::focused || event.kind == Kind::unfocused) {
        s.main_focused->store(event.kind == Kind::focused);
        (void)s.shell.emit("window-focus-changed", {{"focused", event.kind == Kind::focused}});
    }
    if (event.kind == Kind::close_requested) close_after_browsers(s, event, window);
}

void watch_lock_signals(Session& s) {
    s.running.idle_lock = vault_lock_signals::keep_locking_when_idle(s.shell, s.core.vault);
    if (auto signals = vault_lock_signals::install(s.shell, s.core.vault)) {
        s.running.lock_signals.emplace(std::move(*signals));
    } else {
        base::log::warn(log_target, "[vault] lock signals not watched: {}", signals.error().message);
    }
}

void start_bridges(Session& s) {
    auto& engine = s.core.engine;
    auto& bridges = s.running.bridges;
    bridges.push_back(bridges::start_scanner_bridge(s.shell, engine.scanner->subscribe()));
    bridges.push_back(bridges::start_stage_forwarder(s.shell, engine.extractor->subscribe(), "extract"));
    bridges.push_back(bridges::start_stage_forwarder(s.shell, engine.ocr->subscribe(), "ocr"));
    bridges.push_back(bridges::start_stage_forwarder(s.shell, engine.enricher->subscribe(), "enrich"));
    // A finished pass may have changed this device's catalogue: the loop republishes.
    const auto wake_fleet = [state = s.core.state] {
        if (const auto fleet_sync = state->fleet_signal.get()) (void)fleet_sync->send(std::monostate{});
    };
    using korvex::stage::Complete;
    bridges.push_back(bridges::start_pass_signal<Complete>(engine.embedder->subscribe(), wake_fleet));
    bridges.push_back(bridges::start_stage_forwarder(s.shell, engine.embedder->subscribe(), "embed"));
    bridges.push_back(bridges::start_pass_signal<Complete>(engine.extractor->subscribe(), wake_fleet));
    bridges.push_back(bridges::start_pass_signal<Complete>(engine.ocr->subscribe(), wake_fleet));
    bridges.push_back(bridges::start_pass_signal<Complete>(engine.enricher->subscribe(), wake_fleet));
    bridges.push_back(
        bridges::start_pass_signal<korvex::scanner::service::Complete>(engine.scanner->subscribe(), wake_fleet));
}

// Three seconds in, the window and its webview are brought forward once
// more, after the interface had time to paint.
std::jthread show_again_later(shell::PlatformShellHost& host, std::shared_ptr<platform::shell::Webview> webview) {
    return std::jthread([&host, webview = std::move(webview)](std::stop_token stop) {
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

void open_main_window(Session& s) {
    // The menu first, so the window is made with its menu bar in place.
    if (auto menu = s.host.rebuild_menu(menu::builtin_menu_texts); !menu) {
        fatal("the application's setup failed: " + menu.error().cause);
    }
    const auto opening = utils::opening_placement(utils::read_placed(s.placement), s.shell.monitors());
    auto window = s.shell.create_window({.label = "main",
                                         .title = "",
                                         .width = opening.inner.width,
                                         .height = opening.inner.height,
                                         .position = opening.position});
    if (!window) fatal("the application's setup failed: " + window.error().message);
    s.host.set_main_window(*window);
    auto webview = s.shell.create_webview(**window, {.label = "main",
                                                     .url = "velk://localhost/",
                                                     .bounds = {0, 0, opening.inner.width, opening.inner.height},
                                                     .application = true});
    if (!webview) fatal("the application's setup failed: " + webview.error().message);
    s.running.main_webview = *webview;
    s.running.late_show = show_again_later(s.host, *webview);
}

// The vault socket for the browser's native host, then the internal service bus.
void start_services(Session& s) {
    const auto vault_routes = service_bus::vault::routes(s.bus_state);
    if (auto socket = service_bus::socket::VaultSocket::serve(vault_routes, service_bus::socket::socket_path())) {
        s.running.socket.emplace(std::move(*socket));
    } else {
        base::log::error(log_target, "{}", socket.error().message);
    }
    browser_bridge::manifests::install_at_start();
    auto& state = *s.core.state;
    const auto& model_server = ollama::server_from_environment();
    const auto routes = service_bus::build_router(
        service_bus::search::routes(s.bus_state), vault_routes,
        model_server ? service_bus::llm::routes({.server = *model_server}) : service_bus::Router{});
    if (auto bus = service_bus::ServiceBus::start(state.token(), routes)) {
        state.set_service_port(bus->port());
        s.running.bus.emplace(std::move(*bus));
        announce_bus(s.shell, state);
    } else {
        base::log::error(log_target, "{}", bus.error().message);
    }
}

// Before the process ends by a quit or a relaunch. A quit is no death: the
// readings under way are let go and the reading journal emptied, so the next
// start fails none of them. With the engine's writers stopped, the stop is
// recorded as clean and the write-ahead logs go into the databases.
void wind_down(const Core& core) {
    core.engine.scanner->stop();
    core.engine.extractor->stop();
    // The later stages write too, and their reads would keep the log from
    // being emptied.
    core.engine.ocr->stop();
    core.engine.enricher->stop();
    core.engine.embedder->stop();
    if (auto recorded = core.engine.record_clean_stop(); !recorded) {
        base::log::warn(log_target, "the clean stop was not recorded: {}", recorded.error().message);
    }
    for (const auto& path : {korvex::db::get_db_path(), db::get_db_path()}) {
        if (auto done = korvex::db::checkpoint_for_stop(path); !done) {
            base::log::warn(log_target, "the log of {} stays beside it: {}", path.string(), done.error().message);
        }
    }
}

// The trusted peers first, then the node under this installation's identity.
network::Network start_peer_network(Session& s) {
    if (!network::enabled()) {
        base::log::info(log_target, "network: the peer network is off ({}=off)", network::switch_variable);
        return {};
    }
    auto trusted = commands::fleet::load_trusted_peers([] { return db::open_app_db(); });
    if (!trusted) {
        base::log::warn(log_target, "setup: could not load trusted peers: {}", trusted.error());
        trusted.emplace();
    }
    return network::start_network(
        {.signing_key = [] { return identity::get_signing_key(); },
         .node = {.data_folder = paths::data_root() / "peer"},
         .emit = [&shell = s.shell](std::string_view event,
                                    const nlohmann::ordered_json& payload) { return shell.emit(event, payload); }},
        s.core.peers, std::move(*trusted));
}

// What a person needs from the terminal once the application has started,
// apart from its log: the address to open (alone on the first line of
// standard output, for the programs that read it), and the services this
// instance uses, in the form a second instance on another home takes to reach
// the same people.
void tell_where_to_go(const std::optional<std::string>& address) {
    std::string shared;
    for (const char* name : {"VELK_MORVA_HOSTS", "VELK_SYNC_SERVER"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
            shared += fmt::format("{}={}\n", name, value);
    }
    std::fputs(address ? "\nVelk is ready. Open this address in a browser:\n" : "\nVelk is ready.\n", stderr);
    std::fflush(stderr);
    if (address) std::printf("%s\n", address->c_str());
    if (!shared.empty())
        std::printf("A second instance, on another HOME, reaches the same services with:\n%s", shared.c_str());
    std::printf("\n");
    std::fflush(stdout);
}

// The setup step, on the shell's first event; an exit winds down and ends the process.
void on_run_event(Session& s, platform::shell::RunEvent event) {
    if (event == platform::shell::RunEvent::exit) {
        wind_down(s.core);
        exit_now(0);
    }
    s.running.keeper.emplace();
    if (!s.served)
        s.running.summon = summon::register_shortcut(s.shell, [&host = s.host] { return host.main_window(); });
    notify_migration(s.shell);
    watch_lock_signals(s);
    start_bridges(s);
    if (!s.served) open_main_window(s);
    s.running.nudges = start_nudge_thread(s.shell, s.host, std::move(*s.nudges));
    start_services(s);
    s.running.mail_loop = mail::receive::receive_now_and_then(
        s.mail,
        [state = s.core.state](const fs::path& mail_dir) {
            return commands::files::add_root(*state, commands::files::scanner_config_path(), mail_dir);
        },
        base::system_clock());
    s.running.drive_loop = std::jthread(
        [drives = s.drives](std::stop_token stop) { drives->keep_team_drives_fresh(base::system_clock(), stop); });
    s.running.activity_loop.emplace(activity_services(s.chat), base::system_clock());
    s.running.peer_network = start_peer_network(s);
    s.running.fleet_resume = commands::fleet_sync::resume_at_start(s.fleet);
    tell_where_to_go(s.address);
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
            base::log::info(log_target, "OCR Vision binary located at \"{}\"", helper->string());
        }
    }
    if (!set_text("KORVEX_OCR_MODELS_DIR")) {
        const auto shipped = existing_folders_beside_us({"../Resources/ocr-models", "resources/ocr-models"});
        if (!shipped.empty()) ::setenv("KORVEX_OCR_MODELS_DIR", shipped.front().c_str(), 1);
    }
    ::unsetenv("HF_HOME");
    ::setenv("HF_ENDPOINT", model_endpoint().c_str(), 1);
    if (!set_text("KORVEX_MODEL_CACHE")) {
        const fs::path cache = paths::embedder_cache();
        if (paths::adopt_models_folder(paths::data_root())) {
            base::log::info(log_target, "models: the old folder renamed to \"{}\"", cache.string());
        }
        std::error_code error;
        fs::create_directories(cache, error);
        if (error) {
            base::log::error(log_target,
                             "embedder cache dir \"{}\": {}; embeddings will not start until it can be created",
                             cache.string(), error.message());
        } else {
            base::log::info(log_target, "embedder cache at \"{}\"", cache.string());
        }
        ::setenv("KORVEX_MODEL_CACHE", cache.c_str(), 1);
    }
    if (!set_text("KORVEX_OCR_MODELS_DIR")) {
        // Only beside the executable: a folder found from the current
        // directory could hand the recogniser models from anywhere.
        const auto models = existing_folders_beside_us({"../Resources/models", "resources/models", "models"});
        if (models.empty()) {
            base::log::info(log_target,
                            "OCR models not found; ONNX OCR disabled (the recognition helper may still serve)");
        } else {
            ::setenv("KORVEX_OCR_MODELS_DIR", models.front().c_str(), 1);
            base::log::info(log_target, "OCR models directory located at \"{}\"", models.front().string());
        }
    }
}

std::optional<fs::path> reader_program() { return helper_program("korvex-reader", "korvex"); }

// What the chat link's lander reaches: the search service, the databases, the
// person's folders, the notification service and the main window's focus.
velk_chat::devices_chat::landing::Services landing_services(platform::shell::Shell& shell, const std::shared_ptr<AppState>& state,
                                              std::shared_ptr<std::atomic<bool>> focused) {
    return {.emit = [&shell](std::string_view event,
                             const nlohmann::ordered_json& payload) { (void)shell.emit(event, payload); },
            .search = [state] { return state->search.get(); },
            .mail = commands::files::MailTitles::of_this_process(),
            .open_app_db = [] { return db::open_app_db(); },
            .open_korvex_db_ro = [] { return db::open_korvex_db_ro(); },
            .device_id = korvex::db::device::current_device_id,
            .opened_dir = paths::opened_dir(),
            .readers = lazy_readers(),
            .home = paths::home,
            .pictures_dir = paths::pictures_dir,
            .documents_dir = paths::documents_dir,
            .notifier = std::make_shared<platform::notifications::DesktopNotifier>(),
            .any_window_focused = [focused = std::move(focused)] { return focused->load(); },
            .now_ms = [] { return base::unix_millis(); }};
}

int run(const Options& requested) {
    prepare_process();
    // Local answers carry the person's own facts unmasked: a model server
    // anywhere but this machine is refused before anything starts.
    if (const auto& models = ollama::server_from_environment(); !models)
        fatal(fmt::format("{}: {}", ollama::server_variable, ollama::describe_ollama_error(models.error())));
    std::optional<instance::FolderClaim> folder = claim_data_folder();
    if (!folder) return 0;
    open_databases();
    const std::jthread model_adoption = prepare_engine();
    Core core = start_core();
    const StartedShell started = start_shell(requested);
    platform::shell::Shell& shell = *started.shell;
    shell::PlatformShellHost host(shell);
    auto later_starts = answer_later_starts(*folder, shell, host, started);
    // The new instance must find the data folder free, and this one winds
    // down as at a quit.
    host.set_before_relaunch([&] {
        wind_down(core);
        later_starts.reset();
        folder.reset();
    });
    const auto stop_signals = quit_on_signals(shell, host);
    base::Runtime runtime;
    router::Router routes(runtime, host);
    platform::SecretStore& secrets = db::keychain();
    profile::keystore::Keychain profile_keys(secrets);
    profile::Profiles profiles(db::get_db_path(), profile_keys);
    identity::SystemIdentity system_identity(db::get_db_path(), secrets, identity::this_machine_name());
    const auto main_focused = std::make_shared<std::atomic<bool>>(false);
    auto landing =
        std::make_shared<const velk_chat::devices_chat::landing::Services>(landing_services(shell, core.state, main_focused));
    const auto chat = commands::velk_chat::Holder::create(
        {.store = velk_chat::account_link::session::store(),
         .hosts = [] { return commands::velk_chat::settings::morva_hosts(); },
         .client = commands::velk_chat::settings::client_info(),
         .emit = [&shell](std::string_view event,
                          const nlohmann::ordered_json& payload) { (void)shell.emit(event, payload); },
         .piece =
             [&shell](const morva::proto::v0::AnswerPiece& piece) {
                 commands::ask::velk_piece(
                     [&shell](const commands::ask::Answering& answering) {
                         (void)shell.emit(commands::ask::answer_event, answering.to_json());
                     },
                     piece);
             },
         .lander =
             [landing](std::weak_ptr<velk_chat::account_link::live::Held> link, base::Receiver<velk_chat::devices_chat::landing::Job> jobs,
                       std::stop_token stop) {
                 velk_chat::devices_chat::landing::run_lander(*landing, std::move(link), std::move(jobs), std::move(stop));
             }});
    const auto mail_receiving = mail_receiver();
    const auto drives = drive_mirror(core.state, chat);
    const auto fleet = fleet_starter(core, shell, secrets);
    register_commands(routes, {core, shell, host, profiles, system_identity, secrets, runtime, chat, mail_receiving,
                               drives, fleet, started.served, landing});
    asset_route::install(shell, runtime, asset_route::reader_thumbnails(*reader_program()));
    stream::scheme::install(shell, runtime, asset_route::scope(), stream::scheme::proxy());
    const ipc_guard::OriginGuard guard({.served_port = started.port});
    shell_plugins::Context plugin_context{shell, [&host] { return host.main_window(); }, VELK_TERMINAL_VERSION,
                                          std::make_shared<updater::Service>(updater::settings_for_this_build())};
    shell.set_call_handler(ipc::route_calls(ipc_guard::only_from_the_app(
        guard, shell_plugins::handle_shell_commands(std::move(plugin_context), routes.as_handler()))));

    auto [nudge_sender, nudge_receiver] = base::unbounded_channel<service_bus::Nudge>();
    auto nudge_slot =
        std::make_shared<service_bus::NudgeSlot>(std::make_shared<base::Sender<service_bus::Nudge>>(nudge_sender));
    Session session{.shell = shell,
                    .host = host,
                    .core = core,
                    .served = started.served,
                    .address = started.address,
                    .placement = utils::placement_file(paths::data_root()),
                    .bus_state = {.app = core.state, .vault = core.vault, .nudges = std::move(nudge_slot)},
                    .nudges = std::move(nudge_receiver),
                    .mail = mail_receiving,
                    .drives = drives,
                    .chat = chat,
                    .fleet = fleet,
                    .main_focused = main_focused};
    shell.set_window_event_handler(
        [&session](platform::shell::WindowEvent& event) { on_window_event(session, event); });
    const auto menu_hooks = menu::browser_hooks(runtime, core.state);
    shell.set_menu_handler(
        [&shell, &menu_hooks](const std::string& item) { menu::handle_menu_event(shell, item, menu_hooks); });
    return shell.run([&session](platform::shell::RunEvent event) { on_run_event(session, event); });
}

}  // namespace velk_terminal::startup
