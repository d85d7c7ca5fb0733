#include "velk_terminal/commands/account_delete.hpp"

#include "morva/v0/account.morva.hpp"
#include "morva/v0/request.morva.hpp"
#include "morva/v0/response.morva.hpp"
#include "velk_terminal/velk_chat/account_link/live.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::account_delete {
namespace {

namespace v0 = morva::proto::v0;
namespace live = velk_terminal::velk_chat::account_link::live;
namespace session = velk_terminal::velk_chat::account_link::session;
using router::Answer;
using router::Args;

class Commands {
public:
    explicit Commands(Services services) : services_(std::move(services)) {}

    Answer remove(const Args& args) {
        router::ArgReader read(args);
        const auto number = read.required<std::string>("number");
        const auto password = read.required<std::string>("password");
        const auto key = read.required<std::string>("key");
        if (read.failed()) return read.error();

        auto link = services_.holder->held();
        if (!link) return std::unexpected(std::move(link.error()));
        v0::Request::Kind ask;
        ask.set_delete_account(
            v0::DeleteAccount{.confirmation = confirmation_of(number), .password = password, .client_msg_id = key});
        auto answered = (*link)->client->request(std::move(ask));
        link->reset();
        if (answered && answered->ok()) return ended(Told::always, std::string(deleted_payload), nullptr);
        // The live loop may have seen the session end too and told the page already.
        if (!answered && live::refused_session(answered.error()))
            return ended(Told::once, velk_chat::signed_out_text, std::unexpected(unconfirmed_text));
        if (!answered) return std::unexpected(error_text(answered.error()));
        if (const auto* status = answered->error()) return std::unexpected(status->message);
        return std::unexpected("unexpected answer: " + v0::debug_string(*answered));
    }

private:
    static std::string error_text(const morva::client::Error& error) {
        if (const auto* status = error.service_status()) return status->message;
        return error.display();
    }

    enum class Told { always, once };

    // This device is out of the account: nothing of the session stays here.
    // Told::once tells the page only when the session was still kept.
    Answer ended(Told told, const std::string& payload, Answer answer) {
        const auto& chat = services_.holder->services();
        auto forgotten = session::forget(chat.store);
        if (!forgotten) return std::unexpected(std::move(forgotten.error()));
        live::let_go();
        if (told == Told::always || *forgotten) chat.emit(velk_chat::signed_out_event, nlohmann::ordered_json(payload));
        return answer;
    }

    Services services_;
};

}  // namespace

std::string confirmation_of(std::string_view typed) {
    std::string kept;
    for (std::size_t at = 0; at < typed.size();) {
        const auto start = at;
        const char32_t c = velk_text::next_char(typed, at);
        if (c == U'-' || velk_text::is_space(c)) continue;
        kept.append(typed.substr(start, at - start));
    }
    if (!kept.starts_with('+')) kept.insert(kept.begin(), '+');
    return kept;
}

base::Result<void> register_account_delete_commands(router::Router& router, Services services) {
    return router.handle("velk_account_delete", [commands = std::make_shared<Commands>(std::move(services))](
                                                    const Args& args) { return commands->remove(args); });
}

}  // namespace velk_terminal::commands::account_delete
