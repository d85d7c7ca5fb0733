/*
 * Keeps a thought in the app database first and then tries to send it, with others still waiting,
 * to the account's own chat. Only a failure to save is reported as an error; without a link, or
 * without that chat, the thought simply goes on waiting.
 */
#include "velk_terminal/commands/velk_chat/outbox.hpp"

#include <algorithm>

#include "velk_terminal/velk_chat/account_link/failure.hpp"
#include "velk_terminal/velk_chat/chats/chats.hpp"
#include "velk_terminal/velk_chat/chats/messages.hpp"
#include "velk_terminal/velk_chat/chats/thoughts.hpp"

namespace velk_terminal::commands::velk_chat {
namespace {

namespace chat = velk_terminal::velk_chat;

// The own chat's id, when the link reaches the chat list and it holds one.
std::optional<std::string> own_chat(const live::Held& link, std::int64_t now_ms) {
    // A failed load and a list without a "self" row look the same to the caller: there is nowhere
    // to send yet.
    auto rows = chat::chats::chats::load(*link.client, link.principal_id, now_ms);
    if (!rows) return std::nullopt;
    const auto own = std::ranges::find(*rows, "self", &chat::chats::chats::Row::kind);
    if (own == rows->end()) return std::nullopt;
    return own->chat_id;
}

}  // namespace

void send_waiting(const morva::client::Client& client, std::string_view own_chat_id, const OpenAppDb& open_app_db,
                  const NowMs& now_ms) {
    auto db = open_app_db();
    if (!db) return;
    auto waiting = chat::chats::thoughts::waiting(*db);
    if (!waiting) return;
    for (const auto& thought : *waiting) {
        const auto message = thought.message();
        // The chat refuses this message every time, before it goes out.
        if (!chat::chats::messages::checked(message)) continue;
        // The thought's own id goes along as the message id, so a repeated send carries the same
        // id as the first.
        auto line = chat::chats::messages::send(client, own_chat_id, message, {}, 0, thought.id);
        if (!line) {
            // A final refusal skips just this thought. Any other failure stops the run: if the
            // second of three fails that way, the first is marked sent and the other two keep
            // waiting.
            if (chat::account_link::failure::refused_for_good(line.error())) continue;
            return;
        }
        (void)chat::chats::thoughts::sent(*db, thought.id, now_ms());
    }
}

nlohmann::ordered_json Thrown::to_json() const { return {{"sent", sent}}; }

base::Result<Thrown> keep_thought(const ThoughtServices& services, std::string_view text, std::string_view came_from) {
    std::string id;
    {
        auto db = services.open_app_db();
        if (!db) return base::failed(db);
        auto thrown = chat::chats::thoughts::throw_thought(*db, text, came_from, services.now_ms());
        if (!thrown) return base::failed(thrown);
        id = std::move(*thrown);
    }
    auto link = services.holder->held();
    if (!link) return Thrown{};
    const auto own = own_chat(**link, services.now_ms());
    if (!own) return Thrown{};
    send_waiting(*(*link)->client, *own, services.open_app_db, services.now_ms);
    auto db = services.open_app_db();
    if (!db) return Thrown{};
    auto still = chat::chats::thoughts::waiting(*db);
    if (!still) return Thrown{};
    // Sent means that the id is no longer among the waiting thoughts, so a message that went out
    // but could not be marked still counts as waiting.
    return Thrown{.sent = std::ranges::find(*still, id, &chat::chats::thoughts::Waiting::id) == still->end()};
}

}  // namespace velk_terminal::commands::velk_chat
