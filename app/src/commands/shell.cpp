/*
 * Connects the router's commands for profiles, the local identity, the menu and the main window to
 * the services that do the work. A handler reads its arguments, stops at the first problem, calls
 * one service and turns the result into JSON or an error. The answer template and the to_answer
 * overloads do that last step for the profile commands, and the other handlers build their answers
 * themselves. Nothing is stored here; state stays in the services, which the handlers reach by
 * reference or through a copied Services.
 */
#include "velk_terminal/commands/shell.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace velk_terminal::commands::shell {
namespace {

using router::Answer;
using router::Args;
using velk_terminal::profile::ProfileSummary;

constexpr std::string_view menu_log_target = "velk_terminal::commands::menu";

// The to_answer overloads must stand above the answer template. Their argument types belong to
// other namespaces, so a version declared further down would not be found when the template is
// used.
nlohmann::ordered_json to_answer(const ProfileSummary& summary) { return summary.to_json(); }

// No profile is a normal answer and goes out as null, not as an error.
nlohmann::ordered_json to_answer(const std::optional<ProfileSummary>& summary) {
    return summary ? summary->to_json() : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json to_answer(const std::vector<ProfileSummary>& summaries) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& summary : summaries) array.push_back(summary.to_json());
    return array;
}

nlohmann::ordered_json to_answer(const std::string& text) { return text; }

// Picks the to_answer overload by the type inside the result. A new result type needs an overload
// of its own before a command can return it.
template <class T>
Answer answer(base::Result<T> result) {
    if (!result) return router::answer_error(result.error());
    // Decided at compile time, because a void result has no value to pass to to_answer; success is
    // then answered as null.
    if constexpr (std::is_void_v<T>) {
        return nullptr;
    } else {
        return to_answer(*result);
    }
}

// The commands that take only the profile's key.
template <class Operation>
router::Handler with_pubkey(Operation operation) {
    // The operation may return any result type that answer accepts, so switch, delete and avatar
    // all share this wrapper. It is moved into the handler, which outlives this call.
    return [operation = std::move(operation)](const Args& args) -> Answer {
        router::ArgReader read(args);
        auto pubkey = read.required<std::string>("pubkey");
        if (read.failed()) return read.error();
        return answer(operation(pubkey));
    };
}

// Reads both values from the identity service on each call, so an answer given after an alias
// change shows what was stored. If either read fails, there is no partial answer.
Answer identity_info(velk_terminal::identity::SystemIdentity& identity) {
    auto fingerprint = identity.get_public_fingerprint();
    if (!fingerprint) return router::answer_error(fingerprint.error());
    auto alias = identity.get_device_alias();
    if (!alias) return router::answer_error(alias.error());
    return identity::IdentityInfo{std::move(*fingerprint), std::move(*alias)}.to_json();
}

std::string menu_failure_text(const velk_terminal::shell::MenuFailure& failure) {
    // There is no default case, so a compiler with switch warnings on can point out a new step
    // that has no text. The return below handles a value outside the named steps by giving the
    // bare cause.
    switch (failure.step) {
        case velk_terminal::shell::MenuStep::parse_translations:
            return "Failed to parse translations: " + failure.cause;
        case velk_terminal::shell::MenuStep::build_menu: return "Failed to build menu: " + failure.cause;
        case velk_terminal::shell::MenuStep::set_menu: return "Failed to set menu: " + failure.cause;
    }
    return failure.cause;
}

// The language lands in the state before the menu is rebuilt and stays there
// when rebuilding fails; the previous menu stays too.
Answer update_menu(const Services& services, const Args& args) {
    router::ArgReader read(args);
    auto language = read.required<std::string>("language");
    auto translations = read.required<std::string>("translationsJson");
    if (read.failed()) return read.error();

    base::log::info(menu_log_target, "Updating menu for language: {}", language);
    services.state->set_menu_language(language);
    base::log::info(menu_log_target, "Updated AppState language to: {}", language);
    // The error goes out as text that names the failed step, followed by its cause.
    if (auto rebuilt = services.shell.rebuild_menu(translations); !rebuilt)
        return std::unexpected(menu_failure_text(rebuilt.error()));
    base::log::info(menu_log_target, "Menu updated successfully for language: {}", language);
    return nullptr;
}

// Unlike the summon shortcut, this does not un-minimise the window first.
Answer show_main_window(velk_terminal::shell::ShellHost& shell) {
    // A missing window is answered as success, the same null as when it was shown, so the caller
    // cannot tell the two apart.
    if (!shell.has_window("main")) return nullptr;
    shell.show_and_focus_window("main");
    shell.show_and_focus_webview("main");
    return nullptr;
}

// Answers only when the new instance did not start; this one then keeps
// running rather than leaving the person with no application at all.
Answer relaunch(velk_terminal::shell::ShellHost& shell) { return router::answer_error(shell.relaunch()); }

}  // namespace

// Builds the whole table of handlers first and then installs it in order.
base::Result<void> register_shell_commands(router::Router& router, Services services) {
    // Handlers capture these three by reference, so the objects behind them must live as long as
    // the router can call a handler.
    auto& profiles = services.profiles;
    auto& identity = services.identity;
    auto& shell = services.shell;
    const std::pair<std::string_view, router::Handler> handlers[] = {
        {"create_profile",
         [&profiles](const Args& args) -> Answer {
             router::ArgReader read(args);
             auto name = read.optional<std::string>("displayName");
             if (read.failed()) return read.error();
             // A missing displayName is allowed and reaches the service as an empty optional.
             return answer(profiles.create_profile(name));
         }},
        {"list_profiles", [&profiles](const Args&) { return answer(profiles.list_profiles()); }},
        {"get_active_profile", [&profiles](const Args&) { return answer(profiles.get_active_profile()); }},
        {"switch_profile", with_pubkey([&profiles](const std::string& key) { return profiles.switch_profile(key); })},
        {"update_profile",
         [&profiles](const Args& args) -> Answer {
             router::ArgReader read(args);
             auto pubkey = read.required<std::string>("pubkey");
             auto name = read.optional<std::string>("displayName");
             auto email = read.optional<std::string>("email");
             auto phone = read.optional<std::string>("phone");
             if (read.failed()) return read.error();
             // Only pubkey is required. Fields that were not sent are passed on as empty
             // optionals, so the service can tell them from empty text.
             return answer(profiles.update_profile(pubkey, name, email, phone));
         }},
        {"delete_profile", with_pubkey([&profiles](const std::string& key) { return profiles.delete_profile(key); })},
        {"get_profile_avatar",
         with_pubkey([&profiles](const std::string& key) { return profiles.get_profile_avatar(key); })},
        {"get_local_identity", [&identity](const Args&) { return identity_info(identity); }},
        {"set_local_identity_alias",
         [&identity](const Args& args) -> Answer {
             router::ArgReader read(args);
             auto alias = read.required<std::string>("alias");
             if (read.failed()) return read.error();
             // Runs before anything is stored, so an alias that is refused leaves the old one in
             // place. The normalized form is what gets saved, and the answer is the full identity
             // read back, not the text that was sent.
             auto trimmed = velk_terminal::identity::normalize_alias(alias);
             if (!trimmed) return router::answer_error(trimmed.error());
             auto stored = identity.set_device_alias(*trimmed);
             if (!stored) return router::answer_error(stored.error());
             return identity_info(identity);
         }},
        {"update_menu", [services](const Args& args) { return update_menu(services, args); }},
        // The interface reads its language from its own settings; this stays "en".
        {"get_app_menu_language", [](const Args&) -> Answer { return "en"; }},
        {"show_main_window", [&shell](const Args&) { return show_main_window(shell); }},
        {"velk_relaunch", [&shell](const Args&) { return relaunch(shell); }},
    };
    for (const auto& [name, handler] : handlers) {
        // The first command the router refuses ends the registration with its error. Commands
        // installed before it are not taken back here.
        if (auto installed = router.handle(name, handler); !installed) return installed;
    }
    return {};
}

}  // namespace velk_terminal::commands::shell
