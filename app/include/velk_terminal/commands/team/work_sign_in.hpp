#pragma once
// Signing in with a work address: team_work_sign_in decides from the
// domain's mail exchangers whether the address is proved by a code the
// account service mails, or at the company's identity provider, and
// team_work_sign_in_code finishes with the code the person read. Every
// outcome but WorkLinked is the command's error text: a status word
// ("work:code-sent", "work:not-offered" and the others below) or, for a
// local failure, a plain sentence. Codes never reach a log line.
//
// A domain at Google, Microsoft or Feishu is proved in the person's browser
// at the provider with the registration's client id (none is shipped: then
// "work:not-offered"), the browser coming back to a loopback listener. The
// browser is /usr/bin/xdg-open (which honours $BROWSER), given https or
// loopback addresses only. A Google or Microsoft sign-in keeps the refresh
// token as the drive access and, when the provider runs the mail and no
// account holds the address yet, adds the work mailbox in the background.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/discover/mail.hpp"
#include "morva/client/answer.hpp"
#include "morva/client/work.hpp"
#include "velk_terminal/commands/team/finish.hpp"
#include "velk_terminal/commands/team/registrations.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::team {

inline constexpr std::string_view no_provider_text = "work:no-provider";
inline constexpr std::string_view code_sent_text = "work:code-sent";
inline constexpr std::string_view personal_mail_text = "work:personal-mail";
inline constexpr std::string_view too_many_codes_text = "work:too-many-codes";

// Trimmed at both ends and lower-cased: the form every step uses.
std::string normalised_email(std::string_view typed);

// Whether the exchangers' address is proved by a mailed code: unless some
// exchanger is Feishu's or the first one naming a provider names Google
// Workspace or Microsoft 365. A development role decides alone.
bool needs_code(const std::vector<std::string>& exchangers, std::optional<DevRole> role);
// Some exchanger is Feishu's.
bool is_feishu(const std::vector<std::string>& exchangers);
// By the first exchanger whose provider has a name; another name gives none.
std::optional<WorkProvider> provider_of(const std::vector<std::string>& exchangers);

// The status word for a refused code request.
std::string code_refusal(const morva::client::Error& error);

// The ASCII digits of `typed` in order when there are exactly six.
std::optional<std::string> code_digits(std::string_view typed);

// The flow id of the last pair entered when it is this pair, else a new
// UUID kept with the pair; process-wide.
std::string flow_for(std::string_view email, std::string_view code);

// The scopes asked beyond "openid email profile": drive and mail.
std::vector<std::string> scopes_of(WorkProvider provider);

// xdg-open of an https or loopback address, not waited for; a failure is logged.
void open_in_browser(const std::string& address);

struct WorkSignInServices {
    FinishServices finish;
    Registrations registrations = Registrations::shipped();
    std::function<base::Result<base::sqlite::Connection>()> open_db;
    // Blocking, run on a pool of the commands' own: the domain's
    // exchangers, nothing when the lookup fails.
    std::function<std::vector<std::string>(std::string_view domain)> exchangers_of = [](std::string_view domain) {
        return korvex::discover::mail::mx_of(domain);
    };
    morva::client::work::Opener open = open_in_browser;
    morva::client::work::Waits waits{};
    morva::client::work::Reach reach{};  // tests route and trust their own provider
    // Adds the work mailbox from the drive access just kept; its failure's
    // kind and text. Empty: no mailbox is added.
    std::function<std::expected<void, std::string>()> add_work_mailbox{};
};

// Asks the account service to mail a code to the address: "work:code-sent",
// a refusal's word, or the text of what could not be had.
std::string ask_work_code(const WorkSignInServices& services, std::string_view email);

// team_work_sign_in ({"email"}) and team_work_sign_in_code ({"email", "code"}).
base::Result<void> register_work_sign_in_commands(router::Router& router, WorkSignInServices services);

}  // namespace velk_terminal::commands::team
