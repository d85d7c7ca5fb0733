#pragma once
// The application's registrations with work identity providers, their
// endpoints and the drive API roots, behind one seam that the work sign-in
// fills. This build ships no registration: Google and Microsoft answer none,
// so renewing their tokens is "work:not-offered", and every address is the
// provider's public one.
//
// A development identity provider may stand in for all of them through
// VELK_WORK_DEV_IDP, a loopback origin only (http or https to 127.0.0.1,
// [::1] or localhost, no path); any other value is refused and logged, so a
// setting can never send work tokens to another host. With it the client
// id is VELK_WORK_DEV_CLIENT_ID ("velk-dev" when unset), the token
// endpoints are <origin>/token (Google) and
// <origin>/organizations/oauth2/v2.0/token (Microsoft), and the API roots
// <origin>/drive/v3, /v1.0 and /open-apis. VELK_WORK_DEV_PROVIDER names the
// role the development provider plays for every domain, and the Feishu
// registration authorizes at <origin>/open-apis/authen/v1/authorize.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velk_terminal::commands::team {

enum class WorkProvider { google, microsoft };

struct AppId {
    std::string client_id;
    std::optional<std::string> client_secret{};
};

struct Endpoints {
    std::string authorization;
    std::string token;
};

// How the development provider proves every work address.
enum class DevRole { email, google, microsoft, feishu };

// The trimmed, lower-cased value: "email", "microsoft", "feishu"; anything
// else, empty too, is google.
DevRole dev_role_of(std::string_view value);

struct FeishuRegistration {
    std::string client_id;
    std::string authorization;  // the full authorization address
};

struct Registrations {
    std::function<std::optional<AppId>(WorkProvider)> app_id_of;
    std::function<Endpoints(WorkProvider)> endpoints_of;
    std::optional<std::string> dev_idp{};
    std::optional<DevRole> dev_role{};
    std::optional<FeishuRegistration> feishu{};

    // No registration, the providers' public endpoints.
    static Registrations shipped();
    // The development provider at `origin` for everything.
    static Registrations development(std::string origin, std::string client_id = "velk-dev",
                                     DevRole role = DevRole::google);
    // shipped(), or development() when VELK_WORK_DEV_IDP names a loopback origin.
    static Registrations of_this_process();

    // The drive API root of a provider id ("google" for any id not known).
    std::string api_base(std::string_view provider) const;
};

// The origin itself when `value` is a loopback origin; none otherwise.
std::optional<std::string> loopback_origin(std::string_view value);

}  // namespace velk_terminal::commands::team
