#include "velk_terminal/startup/velk_chat_wiring.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "korvex/db/device.hpp"
#include "korvex/places.hpp"
#include "platform/notifications.hpp"
#include "velk_terminal/commands/account_copy.hpp"
#include "velk_terminal/commands/account_delete.hpp"
#include "velk_terminal/commands/ask/answer.hpp"
#include "velk_terminal/commands/crash.hpp"
#include "velk_terminal/commands/files/search.hpp"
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
#include "velk_terminal/core/constants.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_terminal/startup/command_areas.hpp"
#include "velk_terminal/startup/engine_wiring.hpp"
#include "velk_terminal/velk_chat/devices_chat/holdings.hpp"
#include "velk_terminal/velk_chat/account_link/hosts.hpp"
#include "velk_terminal/velk_chat/devices_chat/known_devices.hpp"
#include "velk_terminal/velk_chat/account_link/session.hpp"

namespace velk_terminal::startup {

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

std::shared_ptr<commands::velk_chat::Holder> chat_holder(platform::shell::Shell& shell,
                                                         std::shared_ptr<const velk_chat::devices_chat::landing::Services> landing) {
    return commands::velk_chat::Holder::create(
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
}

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

base::Result<void> crash_area(router::Router& routes, const CommandContext& c) {
    return commands::crash::register_crash_commands(
        routes, {.send = commands::crash::over_account([chat = c.chat] { return chat->held(); })});
}

}  // namespace velk_terminal::startup
