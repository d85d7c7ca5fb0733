/*
 * Carries out the mail commands: finding servers, adding and listing accounts, listing and reading
 * messages, and sending. The handlers reach the database, the secret store, the reader and the
 * mail folder through the receiver's services, and open a connection per call. An account is tried
 * on its server before anything is stored, and a receiving pass is started afterwards. Sending
 * works the other way round: the message goes out first, and the copies here and on the server are
 * made after it. Refusals travel as JSON text inside the error string, while bad arguments and
 * some other failures are plain text.
 */
#include "velk_terminal/commands/mail.hpp"

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "velk_text/chars.hpp"
#include "velk_terminal/mail/accounts.hpp"
#include "velk_terminal/mail/attachments.hpp"
#include "velk_terminal/mail/fetch.hpp"
#include "velk_terminal/mail/imap.hpp"
#include "velk_terminal/mail/messages.hpp"
#include "velk_terminal/mail/providers.hpp"
#include "velk_terminal/mail/send.hpp"
#include "velk_terminal/mail/sent.hpp"

namespace velk_terminal::commands::mail {
namespace {

namespace vm = velk_terminal::mail;
using nlohmann::ordered_json;
using router::Answer;
using router::Args;
using vm::accounts::Account;
using vm::imap::Refused;

// The router's error is a string, so the kind and the text are packed into it as JSON. A caller
// can then act on a kind such as "servers" without reading the wording.
Answer refusal(const Refused& refused) { return std::unexpected(refused.to_json().dump()); }

// The servers the person typed: four keys, ports that fit 16 bits.
std::expected<vm::providers::Servers, std::string> typed_servers(const nlohmann::json& servers) {
    const auto invalid = [](std::string_view why) {
        return std::unexpected(fmt::format("invalid args `servers` for command `mail_add_account`: {}", why));
    };
    // Every type is checked before it is read, because get() throws on a wrong type and reading a
    // missing key of a const object is not allowed.
    if (!servers.is_object()) return invalid("not an object");
    for (const char* key : {"imap_host", "smtp_host"}) {
        if (!servers.contains(key) || !servers[key].is_string()) return invalid(fmt::format("{} must be a string", key));
    }
    for (const char* key : {"imap_port", "smtp_port"}) {
        // The value is compared as 64 bits, so 65536 is refused rather than wrapped to 0 by the
        // later 16-bit read. A negative number or one written as 993.0 is not an unsigned number
        // and fails as well.
        if (!servers.contains(key) || !servers[key].is_number_unsigned() || servers[key].get<std::uint64_t>() > 65535)
            return invalid(fmt::format("{} must be a port number", key));
    }
    // The port alone decides on STARTTLS: 587 turns it on, while 465 or any other port leaves it
    // off.
    const auto smtp_port = servers["smtp_port"].get<std::uint16_t>();
    return vm::providers::Servers{.imap_host = velk_text::trim_space(servers["imap_host"].get<std::string>()),
                                  .imap_port = servers["imap_port"].get<std::uint16_t>(),
                                  .smtp_host = velk_text::trim_space(servers["smtp_host"].get<std::string>()),
                                  .smtp_port = smtp_port,
                                  .smtp_starttls = smtp_port == 587,
                                  .code_hint = std::nullopt};
}

class Commands {
public:
    explicit Commands(Services services) : s_(std::move(services)) {}

    Answer mail_servers(const Args& args) const {
        router::ArgReader read(args);
        const auto address = read.required<std::string>("address");
        if (read.failed()) return read.error();
        const auto servers = vm::providers::for_address(address);
        // An address without known servers is not an error; the answer is null.
        return servers ? servers->to_json() : ordered_json(nullptr);
    }

    Answer mail_accounts(const Args&) const {
        auto connection = mail().open_db();
        if (!connection) return router::answer_error(connection.error());
        auto listed = vm::accounts::list(*connection);
        if (!listed) return std::unexpected(std::move(listed.error()));
        ordered_json out = ordered_json::array();
        for (const Account& account : *listed) out.push_back(account.to_json());
        return out;
    }

    Answer mail_add_account(const Args& args) const {
        router::ArgReader read(args);
        const auto address = read.required<std::string>("address");
        const auto password = read.required<std::string>("password");
        const auto name = read.required<std::string>("name");
        const auto typed = read.optional<nlohmann::json>("servers");
        if (read.failed()) return read.error();
        // The marker stands for a work sign-in; kept as a password it would
        // hand the work token to whatever servers were typed.
        if (password == vm::accounts::work_marker)
            return refusal({"refused", "this password cannot be kept for a mail account"});
        // Typed servers win even when the address has known ones. The lookup by address is used
        // only if none were typed.
        std::optional<vm::providers::Servers> servers;
        if (typed) {
            auto given = typed_servers(*typed);
            if (!given) return std::unexpected(std::move(given.error()));
            servers = std::move(*given);
        } else {
            servers = vm::providers::for_address(address);
        }
        // Can happen only when nothing was typed and the address is not known. The kind alone
        // carries the message, and the caller can ask for the servers.
        if (!servers) return refusal({"servers", ""});
        const Account account = Account::make(address, name, *servers);
        // The password goes in twice: as the sign-in to try now, and as the secret to store if
        // that works.
        auto reached = test_and_keep(account, {vm::accounts::SignIn::By::password, password}, password);
        if (!reached) return refusal(reached.error());
        base::log::info(log_target, "[mail] {} added: {} messages in its inbox", account.address, reached->inbox);
        // Comes after the account is stored, as the pass is meant to fetch the new account's mail
        // too.
        s_.receiver->start_pass();
        return reached->to_json();
    }

    Answer mail_add_work_account(const Args&) const {
        auto reached = add_work_account();
        if (!reached) return refusal(reached.error());
        return reached->to_json();
    }

    // Returns the typed outcome instead of an Answer because two callers word it differently: the
    // command as JSON, add_work_mailbox() as one line of text.
    vm::imap::Outcome<vm::imap::Reached> add_work_account() const {
        auto access = mail().work();
        if (!access) return std::unexpected(Refused{"refused", std::move(access.error())});
        const auto servers = vm::providers::work_servers(access->provider);
        if (!servers) return std::unexpected(Refused{"servers", ""});
        const Account account = Account::make(access->address, "", *servers);
        // The token is used only to try the server. What gets stored is the marker, so no token is
        // written down, and a later sign-in has to obtain a current one from the work callback.
        auto reached = test_and_keep(account, {vm::accounts::SignIn::By::token, access->token},
                                     vm::accounts::work_marker);
        if (!reached) return reached;
        base::log::info(log_target, "[mail] {} added by the work account: {} messages in its inbox", account.address,
                        reached->inbox);
        s_.receiver->start_pass();
        return reached;
    }

    Answer mail_messages(const Args& args) const {
        router::ArgReader read(args);
        const auto address = vm::accounts::normalised(read.required<std::string>("address"));
        const auto offset = read.required<std::uint32_t>("offset");
        const auto limit = read.required<std::uint32_t>("limit");
        if (read.failed()) return read.error();
        // The address also names a folder below the mail directory, so an unusable one is turned
        // down before any file or database work.
        if (!vm::accounts::usable_address(address)) return std::unexpected(vm::accounts::unusable_address(address).text);
        auto connection = mail().open_db();
        if (!connection) return router::answer_error(connection.error());
        // Has to run before the query, so that the list is taken from the database as catch_up()
        // leaves it.
        if (auto caught = vm::messages::catch_up(*connection, *mail().reader, mail().mail_dir(), address); !caught)
            return router::answer_error(caught.error());
        // A limit of 500 is cut to 200 without notice, while 50 stays 50. A caller that pages
        // should therefore move its offset by the number of lines received, not by the limit it
        // asked for.
        auto lines = vm::messages::list(*connection, address, offset, std::min(limit, most_lines));
        if (!lines) return router::answer_error(lines.error());
        ordered_json out = ordered_json::array();
        for (const auto& line : *lines) out.push_back(line.to_json());
        return out;
    }

    Answer mail_message(const Args& args) const {
        router::ArgReader read(args);
        const std::filesystem::path path = read.required<std::string>("path");
        if (read.failed()) return read.error();
        const auto parsed = vm::messages::read(*mail().reader, mail().mail_dir(), path);
        // Whatever went wrong in reading, the caller gets this one sentence, and the cause is not
        // logged here.
        if (!parsed) return std::unexpected(std::string(not_here));
        ordered_json attachments = ordered_json::array();
        for (const auto& [name, file, unreadable] : vm::attachments::kept(*mail().reader, path)) {
            // An attachment without a file keeps its entry, with a null path. The path is made
            // valid UTF-8 first because writing out JSON throws on other bytes.
            ordered_json attachment{
                {"name", name}, {"path", file ? ordered_json(base::to_valid_utf8(file->string())) : ordered_json()}};
            // The key is present only when it is true, so its absence means readable.
            if (unreadable) attachment["unreadable"] = true;
            attachments.push_back(std::move(attachment));
        }
        const auto optional = [](const std::optional<std::string>& text) {
            return text ? ordered_json(*text) : ordered_json();
        };
        // A message without a date gets 0 for "sent_s", whereas a missing message id or reply
        // address becomes null.
        return ordered_json{{"subject", parsed->subject},
                            {"from", parsed->from},
                            {"to", parsed->to},
                            {"sent_s", parsed->date.value_or(0)},
                            {"text", parsed->text},
                            {"attachments", std::move(attachments)},
                            {"message_id", optional(parsed->message_id)},
                            {"reply_to", optional(parsed->reply_to)},
                            {"references", parsed->references}};
    }

    // Once the server took the message the answer is null: a copy that could
    // not be kept or recorded is logged, and the server's copy is still made
    // from the bytes in hand, so the person is never led to send it twice.
    Answer mail_send(const Args& args) const {
        router::ArgReader read(args);
        const auto address = read.required<std::string>("address");
        const auto given = read.required<nlohmann::json>("draft");
        if (read.failed()) return read.error();
        auto draft = vm::send::Draft::from_json(given);
        if (!draft) return std::unexpected(std::move(draft.error()));

        // Up to here errors were plain text about the arguments or the draft. From here on each
        // refusal is JSON with a kind and a text.
        auto connection = mail().open_db();
        if (!connection) return refusal({"other", connection.error().message});
        auto found = vm::accounts::get(*connection, address);
        if (!found) return refusal({"other", std::move(found.error())});
        if (!*found) return refusal({"other", "no such account"});
        const Account& account = **found;
        // Checked before sending because keep_sent_copy() later uses the address as a folder name,
        // when the message is already out and can no longer be refused.
        if (!vm::accounts::usable_address(account.address)) return refusal(vm::accounts::unusable_address(account.address));
        auto sign_in = vm::accounts::sign_in_of(account, *mail().store, mail().work);
        if (!sign_in) return refusal(sign_in.error());

        // The clock is read once, so the id and the date of the message stem from the same
        // instant. The message takes whole seconds: 1700000000123 ms gives 1700000000.
        const std::int64_t now_ms = s_.now_ms();
        const std::string id = vm::send::new_id(account.address, now_ms);
        auto built = vm::send::message(account, *draft, id, now_ms / 1000);
        if (!built) return refusal(built.error());
        // The last step that can refuse. An error after this point must not reach the caller, who
        // would take the message for unsent.
        if (auto sent = vm::send::send(vm::send::transport(account, *sign_in, mail().reach), account, *built); !sent)
            return refusal(sent.error());

        // Has to come before the task below, which moves the bytes out of the built message.
        keep_sent_copy(*connection, account.address, id, built->bytes);
        base::log::info(log_target, "[mail] {}: a message sent to {} people", account.address,
                        draft->to.size() + draft->cc.size());
        // Some servers file a sent message themselves; copying it there as well would show it
        // twice.
        if (!vm::sent::server_keeps_sent(account.smtp_host)) {
            // The task may run after this handler has returned, so it owns all it uses: copies of
            // the account and of reach, and the moved sign-in and bytes. A captured reference to
            // the account would dangle.
            s_.tasks->spawn([account, sign_in = std::move(*sign_in), bytes = std::move(built->bytes),
                             reach = mail().reach] { vm::sent::copy_to_server(account, sign_in, bytes, reach); });
        }
        return ordered_json(nullptr);
    }

private:
    static constexpr std::uint32_t most_lines = 200;
    static constexpr std::string_view not_here = "That message is not here.";

    // mail/{address}/Sent/{id before its at sign}.eml, written once, then
    // recorded when the reader takes it for a mail.
    void keep_sent_copy(base::sqlite::Connection& connection, const std::string& address, std::string_view id,
                        std::string_view bytes) const {
        // An id such as "17-ab@host" gives the file "17-ab.eml". Without an at sign the search
        // finds nothing and the whole id is used.
        const auto file = mail().mail_dir() / address / "Sent" / (std::string(id.substr(0, id.find('@'))) + ".eml");
        if (auto kept = vm::fetch::keep_once(file, bytes); !kept) {
            base::log::warn(log_target, "[mail] {}: the sent message was not kept here: {}", address,
                            kept.error().message);
            return;
        }
        const auto parsed = mail().reader->parse(file);
        // The file stays on disk in this case, but it is not recorded in the database.
        if (!parsed) return;
        if (auto recorded = vm::messages::record(connection, address, "Sent", file, *parsed); !recorded)
            base::log::warn(log_target, "[mail] {}: the sent message was not listed: {}", address,
                            recorded.error().message);
    }

    // A reference into the receiver, which s_ keeps reachable; code that outlives the handler has
    // to copy what it needs, as the sending task does.
    const vm::receive::Services& mail() const { return s_.receiver->services(); }

    // Nothing is kept unless the server lets the account in and has an INBOX.
    vm::imap::Outcome<vm::imap::Reached> test_and_keep(const Account& account, const vm::accounts::SignIn& sign_in,
                                                       std::string_view secret) const {
        // The order carries the promise above: address, sign-in, inbox check, and only then the
        // database. The connection is opened late, so none is held during the slow talk with the
        // server.
        if (!vm::accounts::usable_address(account.address))
            return std::unexpected(vm::accounts::unusable_address(account.address));
        auto session = vm::receive::open(account, sign_in, mail().reach);
        if (!session) return std::unexpected(std::move(session.error()));
        auto reached = vm::imap::check_over(*session);
        if (!reached) return reached;
        auto connection = mail().open_db();
        if (!connection) return std::unexpected(Refused{"other", connection.error().message});
        // The secret is separate from the sign-in because they differ for a work account, which
        // signs in with a token and stores the marker. If storing fails the account counts as
        // refused, even though the server let it in.
        if (auto kept = vm::accounts::keep(*connection, *mail().store, account, secret, s_.now_ms()); !kept)
            return std::unexpected(Refused{"other", std::move(kept.error())});
        return reached;
    }

    Services s_;
};

}  // namespace

// The receiver is tested first because the later tests look inside it. The handlers use the store,
// the reader, the clock and the task pool without further checks, so they rely on this one.
base::Result<void> register_mail_commands(router::Router& router, Services services) {
    if (!services.receiver || !services.now_ms || !services.tasks || !services.receiver->services().store ||
        !services.receiver->services().reader)
        return base::fail(base::ErrorKind::invalid_input,
                          "the mail commands need the receiver, a store, a reader, a clock and a task pool");
    using Body = Answer (Commands::*)(const Args&) const;
    static constexpr std::pair<std::string_view, Body> bindings[] = {
        {"mail_servers", &Commands::mail_servers},
        {"mail_accounts", &Commands::mail_accounts},
        {"mail_add_account", &Commands::mail_add_account},
        {"mail_add_work_account", &Commands::mail_add_work_account},
        {"mail_messages", &Commands::mail_messages},
        {"mail_message", &Commands::mail_message},
        {"mail_send", &Commands::mail_send},
    };
    return router::handle_all(router, std::make_shared<Commands>(std::move(services)), bindings);
}

// Adds the work account without going through the router, using a short-lived Commands object. The
// services are not checked here, so the caller must pass ones that registration would accept. A
// refusal becomes one line, for example "refused: no work account" from the kind "refused" and
// that text.
std::expected<void, std::string> add_work_mailbox(const Services& services) {
    auto reached = Commands(services).add_work_account();
    if (!reached) return std::unexpected(fmt::format("{}: {}", reached.error().kind, reached.error().text));
    return {};
}

}  // namespace velk_terminal::commands::mail
