/*
 * Links a person's work email by obtaining a proof and handing it to finish_work_sign_in. sign_in
 * looks up the mail servers of the address's domain and picks a road from them: a mailed code,
 * Feishu, or a Google or Microsoft sign-in. A development role in the registrations overrides that
 * choice. The code road takes two commands: sign_in has the code mailed, and enter_code later
 * turns the typed digits into the proof. Between tries of a code, a process-wide record keeps the
 * flow id steady.
 */
#include "velk_terminal/commands/team/work_sign_in.hpp"

#include <mutex>
#include <utility>

#include "base/ascii.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "korvex/discover/source.hpp"
#include "korvex/discover/team_fetch.hpp"
#include "morva/client/signin.hpp"
#include "velk_terminal/commands/team/work_access.hpp"
#include "velk_terminal/mail/providers.hpp"
#include "velk_terminal/velk_chat/account_link/session.hpp"

namespace velk_terminal::commands::team {
namespace {

namespace v0 = morva::proto::v0;
using Code = v0::Status::Code;

// These names are compared with the names the provider lookup returns, so they must match its
// spelling exactly. A mismatch would send that provider's users to the mailed code.
constexpr std::string_view google_name = "Google Workspace";
constexpr std::string_view microsoft_name = "Microsoft 365";
constexpr std::string_view feishu_name = "Feishu";

// The name of the first exchanger whose provider has one.
std::optional<std::string_view> first_named(const std::vector<std::string>& exchangers) {
    // Hosts that no provider claims are skipped. With an unknown relay first and a Google host
    // second, the answer is Google's name.
    for (const auto& host : exchangers)
        if (const auto* provider = korvex::discover::mail::provider_of(host)) return provider->name;
    return std::nullopt;
}

// Remembers just the latest email and code with the flow id made for them. The three strings
// belong together, so they are read and changed under the lock.
struct LastFlow {
    std::mutex lock;
    std::string email;
    std::string code;
    std::string flow_id;
};

LastFlow& last_flow() {
    // Built on first use and shared by the whole process, so the flow id does not depend on which
    // WorkSignIn object asks.
    static LastFlow flow;
    return flow;
}

namespace work = morva::client::work;

constexpr std::string_view outlook = "https://outlook.office.com/";

std::unexpected<std::string> word(std::string_view status) { return std::unexpected(std::string(status)); }

router::Answer answer_of(std::expected<WorkLinked, std::string> linked) {
    if (!linked) return std::unexpected(std::move(linked.error()));
    return linked->to_json();
}

// Serves both commands from one shared instance. The public methods check the input and choose the
// road; the private ones run a road and give back a WorkLinked or a status text.
class WorkSignIn {
public:
    explicit WorkSignIn(WorkSignInServices services) : services_(std::move(services)) {}

    router::Answer sign_in(const router::Args& args) {
        router::ArgReader read(args);
        const auto typed = read.required<std::string>("email");
        if (read.failed()) return read.error();
        const auto email = normalised_email(typed);
        const auto domain = korvex::discover::domain_of(email);
        if (!domain) return std::unexpected(std::string(no_provider_text));
        const auto exchangers = exchangers_of(*domain);
        if (!exchangers) return std::unexpected(std::string("the mail servers of the domain were not looked up"));
        const auto role = services_.registrations.dev_role;
        // This comes first because it also covers domains without a known provider. The text goes
        // back as the error even when the code was mailed, since no account is linked yet; success
        // here is code_sent_text.
        if (needs_code(*exchangers, role)) return std::unexpected(ask_work_code(services_, email));
        // A role decides alone, whatever the mail servers say. Without one, a Feishu host among
        // the exchangers is enough.
        if (role ? *role == DevRole::feishu : is_feishu(*exchangers)) {
            if (!services_.registrations.feishu) return word(not_offered_text);
            return answer_of(at_feishu(*services_.registrations.feishu, email));
        }
        // Without a role, needs_code has already let through only domains whose first named
        // provider is Google or Microsoft, so provider_of finds one of the two.
        const auto provider =
            role ? std::optional(*role == DevRole::microsoft ? WorkProvider::microsoft : WorkProvider::google)
                 : provider_of(*exchangers);
        if (!provider) return std::unexpected(std::string(no_provider_text));
        const auto app = services_.registrations.app_id_of(*provider);
        if (!app) return word(not_offered_text);
        return answer_of(at_provider(*provider, *app, email));
    }

    router::Answer enter_code(const router::Args& args) {
        router::ArgReader read(args);
        const auto typed_email = read.required<std::string>("email");
        const auto typed_code = read.required<std::string>("code");
        if (read.failed()) return read.error();
        const auto email = normalised_email(typed_email);
        // The digits are checked before anything is sent, so a code of the wrong length costs no
        // request.
        const auto digits = code_digits(typed_code);
        if (!digits) return std::unexpected(std::string(wrong_code_text));
        auto linked =
            finish_work_sign_in(services_.finish, email,
                                {MailedProof{.email = email, .code = *digits, .flow_id = flow_for(email, *digits)}});
        if (!linked) return std::unexpected(std::move(linked.error()));
        return linked->to_json();
    }

private:
    std::expected<WorkLinked, std::string> at_provider(WorkProvider provider, const AppId& app,
                                                       const std::string& email) {
        const auto endpoints = services_.registrations.endpoints_of(provider);
        const bool microsoft = provider == WorkProvider::microsoft;
        auto proved = work::sign_in_for({.provider = microsoft ? work::Provider::microsoft : work::Provider::google,
                                         .endpoints = {endpoints.authorization, endpoints.token},
                                         .client_id = app.client_id,
                                         .client_secret = app.client_secret,
                                         .email = email,
                                         .scopes = scopes_of(provider)},
                                        services_.open, services_.reach, services_.waits);
        if (!proved) {
            base::log::info(log_target, "[team] a work sign-in did not finish: {}", proved.error());
            return word(failed_text);
        }
        // The access is kept before the account is linked, so it stays in the store even if
        // finish_work_sign_in fails afterwards. Without a refresh token there is nothing to renew
        // later, and neither the access nor the mailbox is set up.
        if (const auto& refresh = proved->tokens.refresh_token) {
            keep_drive_access(services_.finish.holder->services().store, microsoft, email, *refresh);
            add_mailbox(microsoft ? "microsoft" : "google", email);
        }
        // The nonce must come from the same sign-in as the id token, because the token is bound to
        // it.
        return finish_work_sign_in(
            services_.finish, email,
            {IdTokenProof{.id_token = std::move(proved->id_token), .nonce = proved->nonce, .microsoft = microsoft}});
    }

    std::expected<WorkLinked, std::string> at_feishu(const FeishuRegistration& registration, const std::string& email) {
        auto proved =
            work::feishu_sign_in(registration.authorization, registration.client_id, services_.open, services_.waits);
        if (!proved) {
            base::log::info(log_target, "[team] a Feishu sign-in did not finish: {}", proved.error());
            return word(failed_text);
        }
        // Code, verifier and redirect address belong to one sign-in and are only of use together.
        // Unlike at_provider, this road has no refresh token at hand and keeps no access itself.
        return finish_work_sign_in(services_.finish, email,
                                   {FeishuProof{.code = std::move(proved->code),
                                                .code_verifier = std::move(proved->code_verifier),
                                                .redirect_uri = std::move(proved->redirect_uri)}});
    }

    // Once, in the background, when the provider runs the mail and no account has the address.
    void add_mailbox(std::string_view provider, const std::string& email) {
        // The cheap checks run before mail_kept, which opens the database. If the accounts cannot
        // be read, mail_kept says false and the mailbox is still submitted.
        if (!services_.add_work_mailbox || !velk_terminal::mail::providers::work_servers(provider) ||
            mail_kept(services_.open_db, email) || services_.finish.tasks == nullptr)
            return;
        (void)services_.finish.tasks->submit([add = services_.add_work_mailbox] {
            // A failure ends in the log; the sign-in has its own answer and does not wait for this
            // task.
            if (auto added = add(); !added)
                base::log::info(log_target, "[team] the work mail was not added: {}", added.error());
        });
    }

    // A domain that is not plain is never handed to a resolver: no servers.
    std::optional<std::vector<std::string>> exchangers_of(const std::string& domain) {
        // The empty list is an answer, not a failure: without a role, needs_code is true for it
        // and the person gets a mailed code. A nullopt from the lookup makes sign_in report that
        // the servers were not looked up.
        if (!korvex::discover::team::is_plain_domain(domain)) return std::vector<std::string>{};
        // The job borrows domain and this by reference, which holds only because wait() blocks
        // until it is done.
        return lookups_.submit([&] { return services_.exchangers_of(domain); }).wait();
    }

    WorkSignInServices services_;
    // Declared after services_ and so destroyed before it, because its jobs call into services_.
    base::BlockingPool lookups_{4};
};

}  // namespace

std::vector<std::string> scopes_of(WorkProvider provider) {
    // Google needs no offline scope in this list. For Microsoft, offline_access is what brings a
    // refresh token, and at_provider keeps no access without one. The names without a prefix are
    // for files, the prefixed ones for Outlook mail.
    if (provider == WorkProvider::google)
        return {"https://www.googleapis.com/auth/drive.readonly", "https://mail.google.com/"};
    return {"offline_access", "Files.Read.All", "Sites.Read.All", std::string(outlook) + "IMAP.AccessAsUser.All",
            std::string(outlook) + "SMTP.Send"};
}

void open_in_browser(const std::string& address) {
    // Only where a sign-in page can be: never a file, a command or a plain remote page.
    auto allowed = base::http::check_address(address);
    if (allowed) {
        // The address goes as an argument of its own, with no shell to interpret it. A failed
        // start is folded into allowed, so both kinds of failure reach the one warning below; the
        // caller is not told.
        if (auto started = base::process::spawn_reaped("/usr/bin/xdg-open", {address}); !started)
            allowed = std::unexpected(std::move(started.error()));
    }
    if (!allowed) base::log::warn(log_target, "[team] the browser could not be opened: {}", allowed.error().message);
}

// Trims, then lowers ASCII letters only. flow_for compares emails byte by byte and relies on
// callers having done this first.
std::string normalised_email(std::string_view typed) { return base::ascii_lower(base::trim_ascii(typed)); }

bool needs_code(const std::vector<std::string>& exchangers, std::optional<DevRole> role) {
    if (role) return *role == DevRole::email;
    if (is_feishu(exchangers)) return false;
    const auto named = first_named(exchangers);
    // An empty optional differs from both names, so no servers or only unknown ones give true. A
    // first named provider other than these two also gives true.
    return named != google_name && named != microsoft_name;
}

bool is_feishu(const std::vector<std::string>& exchangers) {
    // Looks at every host, not just the first named one: a Google host followed by a Feishu host
    // still counts as Feishu, and needs_code and sign_in ask this before provider_of.
    for (const auto& host : exchangers) {
        const auto* provider = korvex::discover::mail::provider_of(host);
        if (provider && provider->name == feishu_name) return true;
    }
    return false;
}

std::optional<WorkProvider> provider_of(const std::vector<std::string>& exchangers) {
    const auto named = first_named(exchangers);
    if (named == microsoft_name) return WorkProvider::microsoft;
    if (named == google_name) return WorkProvider::google;
    return std::nullopt;
}

// Maps an error to a text for the person. An error without a service status, such as a broken
// connection, becomes failed_text.
std::string code_refusal(const morva::client::Error& error) {
    const auto* status = error.service_status();
    if (!status) return std::string(failed_text);
    if (status->code == Code::CODE_UNAVAILABLE) return std::string(not_offered_text);
    if (status->code == Code::CODE_RATE_LIMITED) return std::string(too_many_codes_text);
    // The code alone does not tell this case from other invalid requests, so it is known by words
    // in the service's message. If that wording changes, the answer becomes failed_text.
    if (status->code == Code::CODE_INVALID && status->message.find("company's own domain") != std::string::npos)
        return std::string(personal_mail_text);
    return std::string(failed_text);
}

// Drops everything but digits and then counts: "012 345" gives "012345", while "12345" gives
// nullopt. The result stays text so that leading zeros survive.
std::optional<std::string> code_digits(std::string_view typed) {
    std::string digits;
    for (const char c : typed)
        if (c >= '0' && c <= '9') digits.push_back(c);
    if (digits.size() != 6) return std::nullopt;
    return digits;
}

std::string flow_for(std::string_view email, std::string_view code) {
    auto& flow = last_flow();
    std::lock_guard lock(flow.lock);
    // The same email and code again get the same id, so a retry counts as the same flow; a
    // corrected code gets a new one. Only the last pair is remembered, so going back to an earlier
    // code also makes a new id.
    if (flow.flow_id.empty() || flow.email != email || flow.code != code) {
        flow.email = std::string(email);
        flow.code = std::string(code);
        flow.flow_id = base::uuid_v4();
    }
    return flow.flow_id;
}

std::string ask_work_code(const WorkSignInServices& services, std::string_view email) {
    std::string install_id;
    {
        // The inner block closes the database connection before the network call, which may take
        // long.
        auto db = services.open_db();
        if (!db) return db.error().message;
        auto id = velk_terminal::velk_chat::account_link::session::install_id(*db);
        if (!id) return std::move(id.error());
        install_id = std::move(*id);
    }
    const auto& chat = services.finish.holder->services();
    auto hosts = chat.hosts();
    if (!hosts) return std::move(hosts.error());
    // Declared before flow, so it outlives the sign-in that runs on its executor.
    Network network;
    auto flow = morva::client::signin::PhoneSignIn::create(network.executor(), std::move(*hosts), chat.client,
                                                           services.finish.timings, chat.trust);
    // A placeholder, since the variable needs a value; both branches below replace it before it is
    // read.
    morva::client::Error refused = morva::client::Error::closed();
    if (!flow) {
        refused = std::move(flow.error());
    } else {
        v0::Request::Kind kind;
        kind.set_request_work_code(v0::RequestWorkCode{.email = std::string(email), .install_id = install_id});
        auto answer = flow->call(std::move(kind), 1);
        // Only a code_sent answer is success. An answer of another kind is turned into an error
        // and goes through code_refusal like the rest.
        if (answer && answer->code_sent()) return std::string(code_sent_text);
        refused = answer ? morva::client::unexpected("CodeSent", *answer) : std::move(answer.error());
    }
    base::log::info(log_target, "[team] a work code was not mailed: {}", refused.display());
    return code_refusal(refused);
}

base::Result<void> register_work_sign_in_commands(router::Router& router, WorkSignInServices services) {
    // Both handlers share ownership, so the object lives as long as the router holds either of
    // them. If the first cannot be installed, the second is not tried.
    auto commands = std::make_shared<WorkSignIn>(std::move(services));
    if (auto installed = router.handle("team_work_sign_in",
                                       [commands](const router::Args& args) { return commands->sign_in(args); });
        !installed)
        return installed;
    return router.handle("team_work_sign_in_code",
                         [commands](const router::Args& args) { return commands->enter_code(args); });
}

}  // namespace velk_terminal::commands::team
