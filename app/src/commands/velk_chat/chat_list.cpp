/*
 * Answers the chat list and changes one chat's state in it. Listing loads the rows over the held
 * link, keeps them for the account and, when the account's own chat is among them, starts a
 * background run that sends what is still waiting for that chat. The answer is built before that
 * run starts, so nothing the run does can change it.
 */
#include "velk_terminal/commands/velk_chat/chat_list.hpp"

#include <algorithm>

#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "morva/client/answer.hpp"
#include "morva/proto/ids.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/velk_chat/chats/chats.hpp"

namespace velk_terminal::commands::velk_chat {
namespace {

namespace v0 = morva::proto::v0;
namespace chats = velk_terminal::velk_chat::chats::chats;
using router::Answer;
using router::ArgReader;
using router::Args;
using Json = nlohmann::ordered_json;

class Commands {
public:
    explicit Commands(ChatListServices services) : services_(std::move(services)) {}

    Answer list(const Args& args) {
        // Kept as a named local so that it covers the whole load and is undone only when the
        // command returns.
        const velk_terminal::velk_chat::chats::words::InLanguage in_page(settings::page_language(args));
        auto link = services_.holder->held();
        if (!link) return std::unexpected(std::move(link.error()));
        auto rows = chats::load(*(*link)->client, (*link)->principal_id, services_.now_ms());
        if (!rows) return std::unexpected(std::move(rows.error().message));
        // The JSON is made from the rows without consuming them, as they are searched again below
        // for the own chat.
        Json listed = *rows;
        keep(services_.open_app_db, services_.now_ms(), (*link)->principal_id, list_key, listed);
        const auto own = std::ranges::find(*rows, "self", &chats::Row::kind);
        // The page does not wait for the outbox; the link is held until the run ends.
        if (own != rows->end())
            background_.spawn([services = services_, held = *link, own_chat = own->chat_id] {
                send_waiting(*held->client, own_chat, services.open_app_db, services.now_ms);
            });
        return listed;
    }

    Answer listing(const Args& args) {
        ArgReader read(args);
        const auto chat_id = read.required<std::string>("chatId");
        const auto what = read.required<std::string>("what");
        const auto on = read.required<bool>("on");
        if (read.failed()) return read.error();
        auto link = services_.holder->held();
        if (!link) return std::unexpected(std::move(link.error()));
        // `what` names the kind of change and `on` its direction. A pair that change_of refuses
        // ends here, before a request is sent.
        auto change = chats::change_of(what, on);
        if (!change) return std::unexpected(std::move(change.error().message));
        v0::Request::Kind ask;
        auto& set = ask.set_set_chat_state();
        set.chat_id = chat_id;
        // A new id is made for each call, so repeating the same change sends a separate message.
        set.client_msg_id = base::uuid_text(morva::proto::ids::new_id());
        set.change = std::move(*change);
        auto answer = (*link)->client->request(std::move(ask));
        if (!answer) return std::unexpected(answer.error().display());
        // Only a chat state counts as success. Its content is not passed on: the caller gets null
        // and has to list again to see the new state.
        if (answer->chat_state() == nullptr)
            return std::unexpected(morva::client::unexpected("ChatState", *answer).display());
        return nullptr;
    }

private:
    ChatListServices services_;
    // Last, so a run still sending is finished before the services go.
    base::BlockingPool background_{2};
};

}  // namespace

base::Result<void> register_chat_list_commands(router::Router& router, ChatListServices services) {
    auto commands = std::make_shared<Commands>(std::move(services));
    static constexpr router::Binding<Commands> bindings[] = {
        {"velk_chat_list", &Commands::list},
        {"velk_chat_listing", &Commands::listing},
    };
    return router::handle_all(router, commands, bindings);
}

}  // namespace velk_terminal::commands::velk_chat
