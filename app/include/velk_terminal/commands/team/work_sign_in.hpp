#pragma once
// Signing in with a work address: team_work_sign_in decides from the
// domain's mail exchangers whether the address is proved by a code the
// account service mails, or at the company's identity provider, and
// team_work_sign_in_code finishes with the code the person read. Every
// outcome but WorkLinked is the command's error text: a status word
// ("work:code-sent", "work:not-offered" and the others below) or, for a
// local failure, a plain sentence. Codes never reach a log line.
//
// This build proves addresses by mailed codes only: a domain at Google,
// Microsoft or Feishu answers "work:not-offered" without a registration,
// and "work:failed" with one, as the browser sign-in is not built.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/discover/mail.hpp"
#include "morva/client/answer.hpp"
#include "velk_terminal/commands/team/finish.hpp"
#include "velk_terminal/commands/team/registrations.hpp"
#include "velk_terminal/router.hpp"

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

struct WorkSignInServices {
    FinishServices finish;
    Registrations registrations = Registrations::shipped();
    std::function<base::Result<base::sqlite::Connection>()> open_db;
    // Blocking, run on a pool of the commands' own: the domain's
    // exchangers, nothing when the lookup fails.
    std::function<std::vector<std::string>(std::string_view domain)> exchangers_of = [](std::string_view domain) {
        return korvex::discover::mail::mx_of(domain);
    };
};

// Asks the account service to mail a code to the address: "work:code-sent",
// a refusal's word, or the text of what could not be had.
std::string ask_work_code(const WorkSignInServices& services, std::string_view email);

// team_work_sign_in ({"email"}) and team_work_sign_in_code ({"email", "code"}).
base::Result<void> register_work_sign_in_commands(router::Router& router, WorkSignInServices services);

}  // namespace velk_terminal::commands::team
