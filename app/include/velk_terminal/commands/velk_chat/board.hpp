#pragma once
// The page's board, thought, chat-search and kept-list commands:
// board_get (the board fresh from the service, kept under "board", with the
// titles of the stories that gained thoughts since the board the page shows),
// board_kept and velk_chat_kept (what velk.db keeps for the signed-in
// account, without the network), thought_keep (the outbox) and
// velk_chat_search (every chat's messages, a page at a time).

#include <memory>

#include "base/error.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"
#include "velk_terminal/commands/velk_chat/keep.hpp"
#include "velk_terminal/commands/velk_chat/outbox.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::velk_chat {

inline constexpr std::string_view board_key = "board";

struct BoardServices {
    std::shared_ptr<Holder> holder;
    OpenAppDb open_app_db;
    NowMs now_ms;
};

// Installs board_get, board_kept, thought_keep, velk_chat_search and velk_chat_kept.
base::Result<void> register_board_commands(router::Router& router, BoardServices services);

}  // namespace velk_terminal::commands::velk_chat
