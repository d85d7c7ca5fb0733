#pragma once
// The page's chat-list commands: velk_chat_list (the rows fresh from the
// service, kept under "list", and the waiting thoughts sent into the
// account's own chat in the background) and velk_chat_listing {chatId, what,
// on} (pin, mute, archive or mark unread one chat for this account).

#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"
#include "velk_terminal/commands/velk_chat/keep.hpp"
#include "velk_terminal/commands/velk_chat/outbox.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::velk_chat {

inline constexpr std::string_view list_key = "list";

struct ChatListServices {
    std::shared_ptr<Holder> holder;
    OpenAppDb open_app_db;
    NowMs now_ms;
};

// Installs velk_chat_list and velk_chat_listing.
base::Result<void> register_chat_list_commands(router::Router& router, ChatListServices services);

}  // namespace velk_terminal::commands::velk_chat
