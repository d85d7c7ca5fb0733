/*
 * Turns the one work access kept in the secret store into a fresh access token for Google,
 * Microsoft or Feishu. work_access_for reads the kept item and picks the road: Feishu is renewed
 * over the signed-in client link, the other two at the provider's token endpoint, where outcome_of
 * judges the reply. A new refresh token is written back before the caller gets the access token. A
 * refusal removes the item and marks the team's access as ended, while a passing failure leaves
 * the item for a later try. Callers get a status text, and the detailed reason goes to the log.
 */
#include "velk_terminal/commands/team/work_access.hpp"

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "morva/proto/wire.hpp"
#include "morva/v0/response.morva.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/mail/accounts.hpp"

namespace velk_terminal::commands::team {

namespace {

namespace http = base::http;
namespace v0 = morva::proto::v0;
using korvex::connectors::percent_encoded;

constexpr std::chrono::seconds token_limit{15};
// 1 << 20 is 1,048,576 bytes, the most a token answer may fill before the fetch stops taking it.
constexpr std::uint64_t token_answer_cap = 1 << 20;
// Microsoft's Outlook scopes for IMAP and SMTP, and offline access.
constexpr std::string_view outlook_mail_scope =
    "https://outlook.office.com/IMAP.AccessAsUser.All https://outlook.office.com/SMTP.Send offline_access";

// What one renewal came to.
struct Outcome {
    // The kinds differ in what happens to the kept access: refused makes work_access_for forget
    // it, failed leaves it in place, and renewed may replace its refresh token.
    enum class Kind { renewed, refused, failed } kind;
    std::string access_token{};
    std::string refresh_token{};  // empty: none given
    std::string why{};            // failed: for the log
};

std::unexpected<std::string> word(std::string_view status) { return std::unexpected(std::string(status)); }

// The result of the removal is dropped, so callers go on to report the access as gone even if the
// store could not delete the item.
void forget_access(SecretStore& store) { (void)store.remove(drive_access_item); }

// Joins the fields in the order given, so {"a", "1"} and {"b", "2"} become "a=1&b=2". Only values
// are percent-encoded; keys go in as they stand and must need no encoding.
std::string form_of(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
    std::string form;
    for (const auto& [key, value] : fields) {
        if (!form.empty()) form += '&';
        form += std::string(key) + "=" + percent_encoded(value);
    }
    return form;
}

// The OAuth error code of a refusal's body, if it names one.
std::string oauth_error(std::string_view body) {
    // A body that is not JSON, is not an object or has no string under "error" gives an empty
    // string, which outcome_of reads as no code named.
    const auto parsed = base::parse_json(body);
    if (!parsed || !parsed->is_object()) return {};
    const auto error = parsed->find("error");
    return error != parsed->end() && error->is_string() ? error->get<std::string>() : std::string{};
}

// Sorts a reply by going from the outside in: transport, status, JSON shape, then the token
// itself. A 500, or a 400 whose code is "invalid_scope", comes out as failed, so the kept access
// survives it.
Outcome outcome_of(const base::Result<http::Response>& response, const std::string& body) {
    using Kind = Outcome::Kind;
    if (!response) return {.kind = Kind::failed, .why = response.error().message};
    const long status = response->status;
    // Only the kept token's own refusal ends the access; a refused scope or
    // client is this build's trouble, not the person's.
    if (status == 401 || (status == 400 && oauth_error(body) == "invalid_grant")) return {.kind = Kind::refused};
    if (status < 200 || status > 299) {
        std::string code = oauth_error(body);
        return {.kind = Kind::failed,
                .why = "the provider did not renew (" + http::status_text(status) + (code.empty() ? "" : ": " + code) + ")"};
    }
    const auto parsed = base::parse_json(body);
    if (!parsed || !parsed->is_object()) return {.kind = Kind::failed, .why = "the provider's answer was not JSON"};
    const auto access = parsed->find("access_token");
    // An empty token counts as missing; otherwise it would be handed on as a successful renewal.
    if (access == parsed->end() || !access->is_string() || access->get<std::string>().empty())
        return {.kind = Kind::failed, .why = "the provider's answer held no access token"};
    Outcome renewed{.kind = Kind::renewed, .access_token = access->get<std::string>()};
    // The refresh token is optional in an answer. When it is absent the field stays empty and
    // work_access_for keeps the one it has.
    if (const auto refresh = parsed->find("refresh_token"); refresh != parsed->end() && refresh->is_string())
        renewed.refresh_token = refresh->get<std::string>();
    return renewed;
}

Outcome renew_at_provider(const WorkAccessServices& services, const DriveAccess& access, const AppId& app,
                          WorkProvider provider, bool mail) {
    // The fields are views into app and access, so both must outlive the form_of call that copies
    // them into the request body.
    std::vector<std::pair<std::string_view, std::string_view>> fields = {
        {"client_id", app.client_id}, {"refresh_token", access.refresh_token}, {"grant_type", "refresh_token"}};
    // A Microsoft access token serves one resource at a time, so a token for mail has to name the
    // Outlook scopes. Without mail no scope is sent, and the provider falls back on what was first
    // granted.
    if (provider == WorkProvider::microsoft && mail) fields.emplace_back("scope", outlook_mail_scope);
    if (app.client_secret) fields.emplace_back("client_secret", *app.client_secret);
    std::string body;
    const auto response = http::fetch(
        http::Request{.method = http::Method::post,
                      .url = services.registrations.endpoints_of(provider).token,
                      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                      .body = form_of(fields),
                      .max_body_bytes = token_answer_cap,
                      .time_limit = token_limit,
                      .connect_to = services.reach.connect_to,
                      .trusted_roots = services.reach.trusted_roots},
        [&](std::string_view bytes) -> base::Result<void> {
            // The body arrives in pieces and is gathered here; outcome_of needs it whole, for
            // refusals as well as for successes.
            body += bytes;
            return {};
        });
    return outcome_of(response, body);
}

// The name of the answer's arm, never its fields: they may carry tokens.
std::string arm_of(const v0::Response::Kind& kind) {
    const auto& oneof = v0::Response::wire_table.oneofs[0];
    // Arm 0 means nothing is set, so real arms count from 1 while field_by_arm counts from 0: arm
    // 1 is found at field_by_arm[0].
    const auto arm = static_cast<std::size_t>(kind.which());
    if (arm == 0) return "an empty answer";
    return std::string("an answer ") + v0::Response::wire_table.fields[oneof.field_by_arm[arm - 1]].case_name;
}

// Renews through the service instead of a token endpoint, so it needs a held link and a signed-in
// client. Without the first it answers failed_text, without the second not_signed_in_text, and
// neither touches the kept access.
std::expected<Renewed, std::string> renew_feishu(const WorkAccessServices& services, const DriveAccess& access) {
    if (!services.held) return word(failed_text);
    auto link = services.held();
    if (!link || !*link) return word(not_signed_in_text);
    v0::Request::Kind ask;
    ask.set_renew_work_access() = {.provider = "feishu", .refresh_token = access.refresh_token};
    auto answer = (*link)->client->request(std::move(ask));
    if (answer && answer->work_access_renewed()) {
        const auto& renewed = *answer->work_access_renewed();
        // Stored without comparing it to the old token, unlike the Google and Microsoft road. The
        // Renewed below still carries the access as it was read, with the earlier refresh token.
        keep_access_as(*services.store, "feishu", access.email, renewed.refresh_token);
        return Renewed{access, renewed.access_token};
    }
    // Only the service's not-found status ends the access here. Every other error, and an answer
    // of another kind, is logged and leaves the item for the next try.
    if (!answer && answer.error().service_status() &&
        answer.error().service_status()->code == v0::Status::Code::CODE_NOT_FOUND) {
        forget_access(*services.store);
        if (services.team) set_access_ended(*services.team, true);
        return word(no_drive_text);
    }
    base::log::info(log_target, "[team] Feishu access not renewed: {}",
                    answer ? arm_of(*answer) : answer.error().display());
    return word(failed_text);
}

}  // namespace

std::string DriveAccess::to_json() const {
    nlohmann::ordered_json value{{"provider", provider}, {"email", email}, {"refresh_token", refresh_token}};
    // Compact output on one line. The replace handler swaps invalid UTF-8 for the replacement
    // character, where the default handler would throw.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// All three keys must be present as strings or the whole text is refused. Extra keys are ignored
// and empty strings are accepted.
std::optional<DriveAccess> DriveAccess::from_json(std::string_view text) {
    const auto parsed = base::parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    DriveAccess access;
    for (auto [key, into] : {std::pair{"provider", &access.provider}, {"email", &access.email},
                             {"refresh_token", &access.refresh_token}}) {
        const auto found = parsed->find(key);
        if (found == parsed->end() || !found->is_string()) return std::nullopt;
        *into = found->get<std::string>();
    }
    return access;
}

std::optional<DriveAccess> drive_access(SecretStore& store) {
    auto text = store.get(drive_access_item);
    // A store that cannot be read and a store without the item look the same to callers: both give
    // nullopt, as does text that from_json refuses.
    if (!text || !*text) return std::nullopt;
    return DriveAccess::from_json(**text);
}

void keep_access_as(SecretStore& store, std::string_view provider, std::string_view email,
                    std::string_view refresh_token) {
    // The store has a single item for this, so keeping an access replaces the previous one,
    // whichever provider it came from. A failed write is only logged, and the caller carries on.
    const DriveAccess access{std::string(provider), std::string(email), std::string(refresh_token)};
    if (auto kept = store.put(drive_access_item, access.to_json()); !kept)
        base::log::warn(log_target, "[team] the drive access was not kept: {}", kept.error());
}

void keep_drive_access(SecretStore& store, bool microsoft, std::string_view email, std::string_view refresh_token) {
    keep_access_as(store, microsoft ? "microsoft" : "google", email, refresh_token);
}

void set_access_ended(Team& team, bool ended) {
    // A flag that was never kept counts as false. Stopping when nothing changes spares a repeated
    // log line and a repeated apply_never_read; the new flag is kept before that call runs.
    if (team.kept_flag(access_ended_key).value_or(false) == ended) return;
    team.keep(access_ended_key, ended);
    base::log::info(log_target, "[team] {}",
                    ended ? "the work access ended: the team's copied drives are held" : "the work access is back");
    team.apply_never_read(team.in_force());
}

// Answers false when the database or the account list cannot be read, so false means "not found",
// not "surely absent". Addresses are compared without regard to ASCII case.
bool mail_kept(const std::function<base::Result<base::sqlite::Connection>()>& open_app_db, std::string_view email) {
    auto connection = open_app_db();
    if (!connection) return false;
    const auto accounts = mail::accounts::list(*connection);
    if (!accounts) return false;
    const std::string wanted = base::ascii_lower(email);
    for (const auto& account : *accounts)
        if (account.address.size() == email.size() && base::ascii_lower(account.address) == wanted) return true;
    return false;
}

std::expected<Renewed, std::string> work_access_for(const WorkAccessServices& services, bool mail) {
    const auto access = drive_access(*services.store);
    if (!access) return word(no_drive_text);
    if (access->provider == "feishu") return renew_feishu(services, *access);
    // A provider name that no road here can renew would fail on every try, so the item is dropped
    // like a refused one.
    if (access->provider != "google" && access->provider != "microsoft") {
        forget_access(*services.store);
        if (services.team) set_access_ended(*services.team, true);
        return word(no_drive_text);
    }
    const WorkProvider provider = access->provider == "microsoft" ? WorkProvider::microsoft : WorkProvider::google;
    const auto app = services.registrations.app_id_of(provider);
    // Without an app id nothing was asked of the provider, so the access stays kept.
    if (!app) return word(not_offered_text);
    Outcome outcome = renew_at_provider(services, *access, *app, provider, mail);
    switch (outcome.kind) {
        case Outcome::Kind::failed:
            base::log::info(log_target, "[team] work access not renewed: {}", outcome.why);
            return word(failed_text);
        case Outcome::Kind::refused:
            forget_access(*services.store);
            if (services.team) set_access_ended(*services.team, true);
            return word(no_drive_text);
        // An empty token must not overwrite the kept one, or the next renewal would have nothing
        // to send; an equal one needs no write.
        case Outcome::Kind::renewed:
            // A provider that rotates renewal tokens ends the old one soon after.
            if (!outcome.refresh_token.empty() && outcome.refresh_token != access->refresh_token)
                keep_access_as(*services.store, access->provider, access->email, outcome.refresh_token);
            return Renewed{*access, std::move(outcome.access_token)};
    }
    return word(failed_text);
}

std::expected<velk_terminal::mail::accounts::WorkAccess, std::string> mail_work_access() {
    // The held link is not set here, and renew_feishu answers failed_text without one. Passing
    // true asks for the mail scopes.
    const WorkAccessServices services{.store = &velk_terminal::velk_chat::account_link::session::store(),
                                      .team = &Team::here(),
                                      .registrations = Registrations::of_this_process()};
    auto renewed = work_access_for(services, true);
    if (!renewed) return std::unexpected(std::move(renewed.error()));
    return velk_terminal::mail::accounts::WorkAccess{renewed->access.provider, renewed->access.email, std::move(renewed->access_token)};
}

}  // namespace velk_terminal::commands::team
