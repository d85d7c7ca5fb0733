/*
 * Registers groups of commands on a router and hands each group the callbacks and handles it works
 * with. Each area function stops at the first registration that fails and returns its error,
 * without undoing the ones before it. Most callbacks look up databases, sign-in and team state
 * when they are called, so they follow changes made after startup. models_area and llm_area also
 * need a valid Ollama server from the environment and fail without one.
 */
#include "velk_terminal/startup/ask_wiring.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "korvex/db/database.hpp"
#include "korvex/scanner/refused.hpp"
#include "velk_terminal/commands/access.hpp"
#include "velk_terminal/commands/activity.hpp"
#include "velk_terminal/commands/ask/answer.hpp"
#include "velk_terminal/commands/ask/facts.hpp"
#include "velk_terminal/commands/history.hpp"
#include "velk_terminal/commands/llm.hpp"
#include "velk_terminal/commands/model_threads.hpp"
#include "velk_terminal/commands/searches.hpp"
#include "velk_terminal/commands/socket/choice.hpp"
#include "velk_terminal/commands/socket/endpoints.hpp"
#include "velk_terminal/commands/team/in_force.hpp"
#include "velk_terminal/commands/thoughts.hpp"
#include "velk_terminal/commands/world.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/core/ollama.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_terminal/startup/activity_wiring.hpp"
#include "velk_terminal/startup/command_areas.hpp"
#include "velk_terminal/velk_chat/account_link/session.hpp"

namespace velk_terminal::startup {

base::Result<void> ask_area(router::Router& routes, const CommandContext& c) {
    namespace ask = commands::ask;
    // Captures a copy of c.chat instead of the context reference, so the callback stays valid
    // after this function returns. Several of the groups below share it.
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
                             // The cycle takes its language from loop_lang and not from lang
                             // directly, which is why remember_lang has to run first.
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
                         // Keeps three cases apart: a failed read is an error, no linked account
                         // is an empty optional, and otherwise the account id is returned. Being
                         // signed out is therefore not a failure.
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
    // Given to both the team gate and the ask commands, so the two resolve the database path in
    // the same way.
    const auto korvex_db = [] { return korvex::db::get_db_path(); };
    // Registered last, so its result is the result of the whole area. The runtime is passed as a
    // plain pointer and has to outlive the registered commands. The result of emit is dropped, so
    // an event that can't be delivered doesn't fail the command that sent it.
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

// The endpoint commands don't need the local server and are registered before it is checked, so
// they are already in routes when a bad server setting makes this area fail.
base::Result<void> models_area(router::Router& routes, const CommandContext& c) {
    namespace socket = commands::socket;
    const socket::OpenDb open_db = [] { return db::open_app_db(); };
    if (auto installed = socket::register_endpoint_commands(
            routes, {.vault = c.core.vault, .app = c.core.state, .open_db = open_db});
        !installed)
        return installed;
    const auto& server = ollama::server_from_environment();
    // A bad setting is reported as invalid input at registration, not at the first command that
    // would use the server.
    if (!server) return base::fail(base::ErrorKind::invalid_input, ollama::describe_ollama_error(server.error()));
    const auto local = commands::ask::LocalModels::of_this_process();
    // local_names and local_base are fixed at registration, while the database, sign-in and held
    // callbacks run anew on each call. Ollama serves its OpenAI-compatible API under /v1. The
    // suffix is appended as is, so a base_url ending in a slash would produce a double slash.
    return socket::register_choice_commands(
        routes, {.local_names = local.names,
                 .local_base = server->base_url() + "/v1",
                 .open_db = open_db,
                 .signed_in = [chat = c.chat] { return socket::signed_in(chat->services().store); },
                 .held = [chat = c.chat] { return chat->held(); },
                 .vault = c.core.vault});
}

// Makes the same server check as models_area, because either area can be registered without the
// other having run.
base::Result<void> llm_area(router::Router& routes, const CommandContext& c) {
    const auto& server = ollama::server_from_environment();
    if (!server) return base::fail(base::ErrorKind::invalid_input, ollama::describe_ollama_error(server.error()));
    // The server value is handed over here, so the commands keep the one found at registration.
    // The emitter is obtained once and captured, and its result is ignored as in ask_area.
    return commands::llm::register_llm_commands(
        routes, {.server = *server,
                 .emit = [emit = c.emitter()](std::string_view event, const nlohmann::ordered_json& payload) {
                     (void)emit(event, payload);
                 }});
}

}  // namespace velk_terminal::startup
