#pragma once
// The work drive access this machine keeps, and fresh access tokens made
// from it for the team-drive copies and for work mail (XOAUTH2).
//
// At most one drive access is kept: the provider, the work address and the
// provider's refresh token, as compact JSON {"provider", "email",
// "refresh_token"} under "work-drive-access" in the chat session's secret
// store. Access tokens are never kept; every call renews. Google and
// Microsoft renew at their token endpoint (one POST, 15 s, no retry);
// Feishu through the account service (RenewWorkAccess). A renewal token the
// answer carries replaces the kept one. Only a refusal of the kept token
// itself ends the access (400 invalid_grant or 401; for Feishu NOT_FOUND):
// the entry is deleted and "team:access-ended" set, which holds the copied
// drives. Anything else is "work:failed" and keeps the access. Tokens never
// reach a log line or an answer.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvex/connectors/bearer.hpp"
#include "velk_terminal/commands/team/in_force.hpp"
#include "velk_terminal/commands/team/registrations.hpp"
#include "velk_terminal/mail/accounts.hpp"
#include "velk_terminal/velk_chat/account_link/session.hpp"

namespace velk_terminal::commands::team {

inline constexpr std::string_view drive_access_item = "work-drive-access";

inline constexpr std::string_view no_drive_text = "work:no-drive";
inline constexpr std::string_view not_offered_text = "work:not-offered";
inline constexpr std::string_view failed_text = "work:failed";
inline constexpr std::string_view not_signed_in_text = "work:not-signed-in";

struct DriveAccess {
    std::string provider;  // "google", "microsoft" or "feishu"
    std::string email;
    std::string refresh_token;  // a secret

    std::string to_json() const;
    // None unless an object with the three texts.
    static std::optional<DriveAccess> from_json(std::string_view text);
    bool operator==(const DriveAccess&) const = default;
};

using SecretStore = velk_terminal::velk_chat::account_link::session::SecretStore;

// None when absent, unreadable or the store fails; nothing is logged.
std::optional<DriveAccess> drive_access(SecretStore& store);
// A failure to keep it is logged and otherwise ignored.
void keep_access_as(SecretStore& store, std::string_view provider, std::string_view email,
                    std::string_view refresh_token);
void keep_drive_access(SecretStore& store, bool microsoft, std::string_view email, std::string_view refresh_token);

// Records whether the work access has ended; a change is logged once and
// re-applies the never-read places (the copied drives are held meanwhile).
void set_access_ended(Team& team, bool ended);

// Whether a mail account with this address is kept (ASCII letters in any
// case); false on any failure.
bool mail_kept(const std::function<base::Result<base::sqlite::Connection>()>& open_app_db, std::string_view email);

struct WorkAccessServices {
    SecretStore* store = nullptr;
    Team* team = nullptr;
    Registrations registrations = Registrations::shipped();
    // The live account link, for Feishu; empty for a caller without one.
    HeldLink held{};
    korvex::connectors::Reach reach{};  // tests route and trust their own servers
};

struct Renewed {
    DriveAccess access;  // as it was read
    std::string access_token;
};

// A fresh access token for the kept drive access, or a status word. The
// mail flag asks Microsoft for the Outlook IMAP and SMTP scopes too.
std::expected<Renewed, std::string> work_access_for(const WorkAccessServices& services, bool mail);

// work_access_for with the mail flag for this process's store, team and
// registrations, without the account link (so Feishu answers "work:failed").
std::expected<velk_terminal::mail::accounts::WorkAccess, std::string> mail_work_access();

}  // namespace velk_terminal::commands::team
