#pragma once
// The page's commands on one chat's messages: velk_chat_history (the lines,
// kept for the newest page and marked read while the person looks),
// velk_chat_send, velk_chat_typing, velk_chat_tap, velk_chat_decide,
// velk_chat_react, velk_chat_edit and velk_chat_delete. Each obtains the live
// link first, so without one every command answers the link's text.
//
// Approving a bot's approval that asks for a presence check needs one here
// first: on Linux the fresh step-up proof of the vault. Denying never does.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"
#include "velk_terminal/commands/velk_chat/keep.hpp"
#include "velk_terminal/commands/velk_chat/outbox.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/core/shared_vault.hpp"

namespace velk_terminal::commands::velk_chat {

inline constexpr std::string_view not_a_reaction_text = "That is not a reaction Velk offers.";
inline constexpr std::string_view no_vault_presence_text =
    "Approving this needs a presence check: set up Passwords so your master password can confirm it.";

// Whether the person is present now: nothing, or the text to refuse with.
using PresenceCheck = std::function<std::expected<void, std::string>()>;

// The vault's step-up proof within `window_secs`: "step_up_required" while
// unlocked without one (the page proves and asks again), the vault's locked
// text while locked, the no-vault text when Passwords is not set up.
PresenceCheck vault_presence(std::shared_ptr<SharedVault> vault, std::function<std::uint64_t()> window_secs);

// The empty text (a reaction taken back) and the six offered, byte for byte.
bool offered_reaction(std::string_view emoji);

struct MessageServices {
    std::shared_ptr<Holder> holder;
    OpenAppDb open_app_db;
    NowMs now_ms;
    PresenceCheck presence;
};

// Installs the eight message commands.
base::Result<void> register_message_commands(router::Router& router, MessageServices services);

}  // namespace velk_terminal::commands::velk_chat
