/*
 * Decides which sign-in endpoints, app ids and API bases this process uses for the work providers.
 * Registrations::of_this_process reads the environment and picks either the shipped set, with the
 * providers' public endpoints, or a development set in which everything points at one loopback
 * origin.
 */
#include "velk_terminal/commands/team/registrations.hpp"

#include <cstdlib>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "morva/client/work.hpp"
#include "velk_terminal/commands/team/in_force.hpp"

namespace velk_terminal::commands::team {

namespace {

Endpoints public_endpoints(WorkProvider provider) {
    auto published =
        morva::client::work::endpoints(provider == WorkProvider::google ? morva::client::work::Provider::google
                                                                        : morva::client::work::Provider::microsoft);
    return {std::move(published.authorization), std::move(published.token)};
}

}  // namespace

// Accepts a bare origin: callers append their own paths, so user info, a path other than /, a
// query or a fragment is refused. Localhost on port 8080 with path / passes; with path /idp it
// gives nullopt.
std::optional<std::string> loopback_origin(std::string_view value) {
    const auto url = base::Url::parse(value);
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->has_loopback_host()) return std::nullopt;
    if (!url->username().empty() || !url->password().empty() || (url->pathname() != "/" && !url->pathname().empty()) ||
        !url->search().empty() || !url->hash().empty())
        return std::nullopt;
    return url->origin();
}

// Case and outer spaces do not matter, so " Feishu " gives feishu. Anything unknown, the empty
// text included, means google.
DevRole dev_role_of(std::string_view value) {
    const auto role = base::ascii_lower(base::trim_ascii(value));
    if (role == "email") return DevRole::email;
    if (role == "microsoft") return DevRole::microsoft;
    if (role == "feishu") return DevRole::feishu;
    return DevRole::google;
}

// Names no app id for any provider and leaves dev_idp unset, so api_base falls back to the public
// hosts.
Registrations Registrations::shipped() {
    return {.app_id_of = [](WorkProvider) -> std::optional<AppId> { return std::nullopt; },
            .endpoints_of = public_endpoints};
}

// The same client id answers for each provider. The lambdas copy origin and client_id, since they
// outlive this call.
Registrations Registrations::development(std::string origin, std::string client_id, DevRole role) {
    return {.app_id_of = [client_id](WorkProvider) -> std::optional<AppId> { return AppId{client_id}; },
            .endpoints_of =
                [origin](WorkProvider provider) {
                    if (provider == WorkProvider::google) return Endpoints{origin + "/authorize", origin + "/token"};
                    return Endpoints{origin + "/organizations/oauth2/v2.0/authorize",
                                     origin + "/organizations/oauth2/v2.0/token"};
                },
            .dev_idp = origin,
            .dev_role = role,
            .feishu = FeishuRegistration{client_id, origin + "/open-apis/authen/v1/authorize"}};
}

Registrations Registrations::of_this_process() {
    const char* configured = std::getenv("VELK_WORK_DEV_IDP");
    if (configured == nullptr || *configured == '\0') return shipped();
    const auto origin = loopback_origin(configured);
    // A value that is set but refused falls back to the shipped set, so a development provider has
    // to be on this computer.
    if (!origin) {
        base::log::warn(log_target, "[team] VELK_WORK_DEV_IDP is not a loopback origin; the providers' own are used");
        return shipped();
    }
    const char* client_id = std::getenv("VELK_WORK_DEV_CLIENT_ID");
    const char* role = std::getenv("VELK_WORK_DEV_PROVIDER");
    return development(*origin, client_id != nullptr && *client_id != '\0' ? client_id : "velk-dev",
                       dev_role_of(role != nullptr ? role : ""));
}

// Any name other than feishu and microsoft gets the Google Drive base.
std::string Registrations::api_base(std::string_view provider) const {
    if (provider == "feishu") return dev_idp.value_or("https://open.feishu.cn") + "/open-apis";
    if (provider == "microsoft") return dev_idp.value_or("https://graph.microsoft.com") + "/v1.0";
    return dev_idp.value_or("https://www.googleapis.com") + "/drive/v3";
}

}  // namespace velk_terminal::commands::team
