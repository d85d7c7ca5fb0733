/*
 * Pairs this account with another device's account, and undoes it. Pairing needs the link, since
 * it has the service open a direct chat with the other account and then stores that chat's id with
 * the chosen name in the database. Unpairing works on the database alone and so needs no link.
 */
#include "velk_terminal/commands/velk_chat/pairing.hpp"

#include "base/uuid.hpp"
#include "morva/client/answer.hpp"
#include "morva/proto/ids.hpp"
#include "velk_terminal/velk_chat/devices_chat/paired.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::velk_chat {
namespace {

namespace paired = velk_terminal::velk_chat::devices_chat::paired;
namespace v0 = morva::proto::v0;
using router::Answer;
using router::Args;

// The one direct chat with `account_id`, made by the service on first use.
std::expected<std::string, std::string> direct_chat(const morva::client::Client& client, std::string_view account_id) {
    v0::Request::Kind ask;
    ask.set_open_direct_chat(
        {.peer_account_id = std::string(account_id), .client_msg_id = base::uuid_text(morva::proto::ids::new_id())});
    auto answer = client.request(std::move(ask));
    if (!answer) return std::unexpected(link_error_text(answer.error()));
    const auto* opened = answer->chat_opened();
    // A request can succeed and still bring another kind of answer; chat_opened() is then null and
    // must not be followed.
    if (opened == nullptr) return std::unexpected(morva::client::unexpected("ChatOpened", *answer).display());
    return opened->chat_id;
}

class Commands {
public:
    explicit Commands(PairingServices services) : services_(std::move(services)) {}

    Answer pair(const Args& args) {
        router::ArgReader read(args);
        const auto account_id = read.required<std::string>("accountId");
        const auto typed_name = read.required<std::string>("name");
        if (read.failed()) return read.error();
        // The name is trimmed before it is tested and stored: "  Desk " is kept as "Desk", while a
        // name of blanks alone is refused before any link is asked for.
        const std::string name = velk_text::trim_space(typed_name);
        if (name.empty()) return std::unexpected(std::string(unnamed_device_text));
        auto held = services_.holder->held();
        if (!held) return std::unexpected(std::move(held.error()));
        // This test needs the link, because the account's own id is read from it.
        if (account_id == (*held)->principal_id) return std::unexpected(own_account_text);
        // The chat comes first: an account the service does not know is never kept.
        auto chat_id = direct_chat(*(*held)->client, account_id);
        if (!chat_id) return std::unexpected(std::move(chat_id.error()));
        // Opened only once the chat exists, so a refusal by the service leaves the database
        // untouched.
        auto db = services_.open_db();
        if (!db) return router::answer_error(db.error());
        auto device = paired::pair(*db, account_id, *chat_id, name, services_.now_ms());
        if (!device) return router::answer_error(device.error());
        return paired::to_json(*device);
    }

    // Success is answered with null; the direct chat itself is not touched here.
    Answer unpair(const Args& args) {
        router::ArgReader read(args);
        const auto account_id = read.required<std::string>("accountId");
        if (read.failed()) return read.error();
        auto db = services_.open_db();
        if (!db) return router::answer_error(db.error());
        if (auto removed = paired::unpair(*db, account_id); !removed) return router::answer_error(removed.error());
        return nullptr;
    }

private:
    PairingServices services_;
};

}  // namespace

base::Result<void> register_pairing_commands(router::Router& router, PairingServices services) {
    auto commands = std::make_shared<Commands>(std::move(services));
    // The table is static and constexpr, so the names and member pointers in it last for the whole
    // run of the program.
    static constexpr std::pair<std::string_view, Answer (Commands::*)(const Args&)> bindings[] = {
        {"velk_device_pair", &Commands::pair},
        {"velk_device_unpair", &Commands::unpair},
    };
    return router::handle_all(router, commands, bindings);
}

}  // namespace velk_terminal::commands::velk_chat
