/*
 * Answers three JSON POST routes against a shared vault: listing the logins that fit a page,
 * handing one over with its password, and saving a new one. Each handler checks the request body
 * first, does its vault work inside a single state.vault->with call, and maps the result to a
 * status code. An unreachable vault gives 500 and a locked one 423. Fill and save also nudge the
 * app when the user has to act, and save does so when entries changed. Handlers log the host of a
 * page instead of its URL.
 */
#include "velk_terminal/service_bus/vault.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/url.hpp"
#include "drusk/save.hpp"
#include "velk_terminal/core/constants.hpp"
#include "velk_terminal/web_tab/fill.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::service_bus::vault {

namespace {

using drusk::manager::VaultManager;
using drusk::vault::VaultError;
using drusk::vault::VaultErrorKind;
using nlohmann::ordered_json;

constexpr std::string_view log_target = "velk_terminal::service_bus::vault";
constexpr auto nudge_gap = std::chrono::seconds(20);

Response locked() {
    return text_response(http::status::locked, "vault is locked");
}

Response bad_request(std::string text) {
    return text_response(http::status::bad_request, std::move(text));
}

// A text field of the body: missing or null is the empty text.
std::expected<std::string, Response> text_field(const nlohmann::json& body, std::string_view key) {
    // The error is already a finished Response, so handlers return it unchanged. A missing "url"
    // or "id" arrives as "" and is turned away by the handler's own empty check.
    auto value = optional_string(body, key);
    if (!value) return std::unexpected(std::move(value.error()));
    return value->value_or("");
}

// The answers every route gives when the vault could not be reached at all.
Response unavailable(std::string_view route, const SharedVault::Unavailable& why) {
    // The cause goes to the log only; the client gets the same 500 body in both cases.
    if (why.broken_before) {
        base::log::error(log_target, "{}: vault lock poisoned by an earlier panic", route);
    } else {
        base::log::error(log_target, "{}: blocking task failed: {}", route, why.failure);
    }
    return text_response(http::status::internal_server_error, "vault unavailable");
}

// Callers sort out VaultErrorKind::locked first, since it has its own 423 answer. Whatever is left
// ends here as a 500 whose detail stays in the log.
Response vault_error(std::string_view route, const VaultError& error) {
    base::log::error(log_target, "{}: vault error: {}", route, error.text());
    return text_response(http::status::internal_server_error, "vault error");
}

// Carries no password, so match replies and both the 201 and 409 answers of save can share it.
// ordered_json keeps insertion order, so the order of these assignments is the key order clients
// see.
ordered_json match_dto(const drusk::entries::EntrySummary& entry, std::string_view kind) {
    ordered_json dto;
    dto["id"] = entry.id;
    dto["name"] = entry.name;
    dto["username"] = entry.username;
    dto["urls"] = entry.urls;
    dto["kind"] = kind;
    return dto;
}

std::string_view unsaveable_body(drusk::save::Unsaveable reason) {
    using drusk::save::Unsaveable;
    switch (reason) {
        case Unsaveable::not_an_origin: return "url is not an origin a login can be filed under";
        case Unsaveable::credential_in_url: return "url must not carry a credential";
        case Unsaveable::no_username: return "username is required";
        case Unsaveable::no_password: return "password is required";
    }
    // There is no default label, so a compiler can warn when an enumerator is added. This line
    // answers for a value that none of the cases name.
    return "not saved";
}

// Filled holds the finished reply, password included. The two empty types next to it only mark
// which answer fill_handler has to give.
struct Filled {
    ordered_json dto;
};
struct StepUpNeeded {};
struct NoSuchLogin {};
using FillOutcome = std::variant<Filled, StepUpNeeded, NoSuchLogin, VaultError>;

// Applies its gates in order: the id must fit the page, then the proof must be recent, and only
// then is the login read. An id that exists but belongs to another site gets the same NoSuchLogin
// as an unknown id.
FillOutcome fill_from(VaultManager& manager, const std::string& id, const std::string& url) {
    // The logins that fit the page are a subset of all logins, so one look
    // answers "no such login" before the proof is looked at.
    auto matches = manager.match_origin(url);
    if (!matches) return matches.error();
    if (std::ranges::none_of(*matches, [&](const auto& match) { return match.entry.id == id; })) {
        return NoSuchLogin{};
    }
    // A failed test has two causes. If the vault is still unlocked the user only has to confirm
    // again, which becomes 428; otherwise it is locked, which becomes 423.
    if (!manager.authenticated_within(constants::step_up_secs())) {
        if (manager.is_unlocked()) return StepUpNeeded{};
        return VaultError(VaultErrorKind::locked);
    }
    auto login = manager.get_login(id);
    if (!login) {
        // An entry that get_login doesn't find is answered like an id that never matched, so the
        // client sees 404 and not 500.
        if (login.error().kind() == VaultErrorKind::entry_not_found) return NoSuchLogin{};
        return login.error();
    }
    ordered_json dto;
    dto["id"] = id;
    dto["name"] = login->name;
    dto["username"] = login->username;
    // Of the three routes, only fill puts the password in its reply, and it gets here only after
    // the origin match and the proof check.
    dto["password"] = login->password;
    dto["urls"] = login->urls;
    return Filled{std::move(dto)};
}

void wake_fleet_sync(const BusState& state) {
    // Without an app or a sender this does nothing, and the result of try_send is dropped, so
    // trouble in waking the sync can't turn a finished save into an error.
    if (!state.app) return;
    if (auto sender = state.app->fleet_signal.get()) (void)sender->try_send(std::monostate{});
}

}  // namespace

// Reduces a URL to its host, so paths and query strings, which may hold private data, stay out of
// the log. A URL that doesn't parse or has no host gives "(no host)".
std::string site_for_log(std::string_view url) {
    const auto parsed = base::Url::parse(url);
    if (!parsed || parsed->hostname().empty()) return "(no host)";
    return parsed->hostname();
}

// Best effort: with no channel, no sender or a failed try_send the request is dropped, and the
// HTTP answer stays the same.
void nudge(const BusState& state, Nudge request) {
    if (!state.nudges) return;
    if (auto sender = state.nudges->get()) (void)sender->try_send(request);
}

// Returns true and records now for the first nudge, or once 20 whole seconds have passed. With
// last at 100 s, a call at 119.9 s truncates to 19 and is refused; one at 120 s is allowed and
// moves last to 120. A refusal leaves last alone, so repeated requests don't push the next nudge
// further away.
bool nudge_due(std::optional<Instant>& last, Instant now) {
    // Whole seconds; a reading earlier than the last counts as none passed.
    const auto passed = last && now > *last ? std::chrono::duration_cast<std::chrono::seconds>(now - *last)
                                            : std::chrono::seconds(0);
    if (last && passed < nudge_gap) return false;
    last = now;
    return true;
}

ordered_json to_match_dtos(const std::vector<drusk::entries::OriginMatch>& matches) {
    // Starting from an explicit array makes an empty result serialize as [] and not as null.
    ordered_json dtos = ordered_json::array();
    for (const auto& match : matches) {
        dtos.push_back(match_dto(match.entry, match.kind == drusk::entries::MatchKind::exact ? "exact" : "domain"));
    }
    return dtos;
}

// Unlike fill and save, a locked vault here is only reported, with no nudge to the app. A page
// with no logins is a 200 with an empty list.
Response match_handler(const BusState& state, const nlohmann::json& body) {
    constexpr std::string_view route = "/v1/vault/match";
    auto field = text_field(body, "url");
    if (!field) return std::move(field.error());
    const std::string url = velk_text::trim_space(*field);
    if (url.empty()) {
        base::log::info(log_target, "{}: 400, no url", route);
        return bad_request("url is required");
    }
    const std::string site = site_for_log(url);
    auto outcome = state.vault->with([&](VaultManager& manager) { return manager.match_origin(url); });
    if (!outcome) return unavailable(route, outcome.error());
    // The result has two layers: the outer one fails when the vault could not be reached, the
    // inner one when the vault itself returned an error.
    if (!*outcome) {
        if (outcome->error().kind() != VaultErrorKind::locked) return vault_error(route, outcome->error());
        base::log::info(log_target, "{}: 423, locked ({})", route, site);
        return locked();
    }
    base::log::info(log_target, "{}: 200, {} for {}", route, (*outcome)->size(), site);
    return json_response(http::status::ok, to_match_dtos(**outcome).dump());
}

Response fill_handler(const BusState& state, const nlohmann::json& body) {
    constexpr std::string_view route = "/v1/vault/fill";
    auto id_field = text_field(body, "id");
    if (!id_field) return std::move(id_field.error());
    auto url_field = text_field(body, "url");
    if (!url_field) return std::move(url_field.error());
    const std::string id = velk_text::trim_space(*id_field);
    if (id.empty()) {
        base::log::info(log_target, "{}: 400, no id", route);
        return bad_request("id is required");
    }
    const std::string url = velk_text::trim_space(*url_field);
    if (url.empty()) {
        base::log::info(log_target, "{}: 400, no url", route);
        return bad_request("url is required");
    }
    // Tested before the vault is touched, so an unsuitable page gets 400 whether the vault is
    // locked or not.
    if (!web_tab::fill::fillable(url)) {
        base::log::info(log_target, "{}: 400, not a page logins are filled on ({})", route, site_for_log(url));
        return bad_request("url is not a page a login can be filled on");
    }

    auto outcome = state.vault->with([&](VaultManager& manager) { return fill_from(manager, id, url); });
    if (!outcome) return unavailable(route, outcome.error());
    if (auto* filled = std::get_if<Filled>(&*outcome)) {
        base::log::info(log_target, "{}: 200, {} handed over", route, id);
        return json_response(http::status::ok, filled->dto.dump());
    }
    if (std::holds_alternative<StepUpNeeded>(*outcome)) {
        base::log::info(log_target, "{}: 428, the proof is stale; the app is asked to step up", route);
        // The request isn't held open while the user confirms; the client gets 428 at once and has
        // to send it again.
        nudge(state, Nudge::step_up);
        return text_response(http::status::precondition_required,
                             "step-up required: confirm in Velk Terminal, then retry");
    }
    if (std::holds_alternative<NoSuchLogin>(*outcome)) {
        base::log::info(log_target, "{}: 404, no such login", route);
        return text_response(http::status::not_found, "no such login");
    }
    // The other three alternatives have been ruled out above, so this get can't throw.
    const auto& error = std::get<VaultError>(*outcome);
    if (error.kind() != VaultErrorKind::locked) return vault_error(route, error);
    base::log::info(log_target, "{}: 423, locked; the app is asked to unlock", route);
    nudge(state, Nudge::unlock);
    return locked();
}

Response save_handler(const BusState& state, const nlohmann::json& body) {
    constexpr std::string_view route = "/v1/vault/save";
    auto url_field = text_field(body, "url");
    if (!url_field) return std::move(url_field.error());
    auto username = text_field(body, "username");
    if (!username) return std::move(username.error());
    auto password = text_field(body, "password");
    if (!password) return std::move(password.error());
    // Read with optional_string and not text_field, so that a missing name stays distinct from an
    // empty one.
    auto name = optional_string(body, "name");
    if (!name) return std::move(name.error());

    const std::string url = velk_text::trim_space(*url_field);
    if (url.empty()) {
        base::log::info(log_target, "{}: 400, no url", route);
        return bad_request("url is required");
    }
    const std::string site = site_for_log(url);
    // A view into name, which lives until the handler returns and so outlasts the vault call that
    // uses it.
    const std::optional<std::string_view> given_name =
        *name ? std::optional<std::string_view>(**name) : std::nullopt;
    // Gets the username and password exactly as sent; only the url has been trimmed. Refusing here
    // keeps bad input from reaching the vault.
    if (auto checked = drusk::save::check(url, *username, *password, given_name); !checked) {
        base::log::info(log_target, "{}: 400, {} ({})", route, drusk::save::to_text(checked.error()), site);
        return bad_request(std::string(unsaveable_body(checked.error())));
    }

    auto outcome = state.vault->with(
        [&](VaultManager& manager) { return manager.save_login(url, *username, *password, given_name); });
    if (!outcome) return unavailable(route, outcome.error());
    if (!*outcome) {
        if (outcome->error().kind() != VaultErrorKind::locked) return vault_error(route, outcome->error());
        base::log::info(log_target, "{}: 423, locked; the app is asked to unlock ({})", route, site);
        nudge(state, Nudge::unlock);
        return locked();
    }
    // An existing login is a successful vault result, not a VaultError, so it is sorted out here.
    // The client gets that entry as a single object, hence the [0] on a one-element list.
    if (const auto* held = std::get_if<drusk::manager::AlreadyHeld>(&**outcome)) {
        base::log::info(log_target, "{}: 409, {} already holds it ({})", route, held->match.entry.id, site);
        return json_response(http::status::conflict, to_match_dtos({held->match})[0].dump());
    }
    const auto& added = std::get<drusk::manager::Added>(**outcome);
    // Built from the new id and name plus the request's own url and username, without reading the
    // entry back.
    const ordered_json dto = match_dto({added.id, added.name, velk_text::trim_space(*username), {url}}, "exact");
    base::log::info(log_target, "{}: 201, {} saved for {}", route, added.id, site);
    // Reached only after a real addition; a 409 changes nothing, so it neither wakes the sync nor
    // nudges.
    wake_fleet_sync(state);
    nudge(state, Nudge::entries_changed);
    return json_response(http::status::created, dto.dump());
}

Router routes(const BusState& state) {
    Router set;
    // The state is captured by value, and each route's lambda holds its own copy, so the routes
    // don't depend on the caller's BusState object staying alive.
    const auto with_state = [state](Response (*handler)(const BusState&, const nlohmann::json&)) {
        return [state, handler](const Call& call) { return handler(state, call.body); };
    };
    set.route(http::verb::post, "/match", Router::Body::json, with_state(match_handler));
    set.route(http::verb::post, "/fill", Router::Body::json, with_state(fill_handler));
    set.route(http::verb::post, "/save", Router::Body::json, with_state(save_handler));
    return set;
}

}  // namespace velk_terminal::service_bus::vault
