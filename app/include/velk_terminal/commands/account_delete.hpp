#pragma once
// velk_account_delete: deletes the account at the messaging service once the
// person typed its number (and its two-step password, if one is set), then
// forgets the session kept here, lets the live link go and tells the page
// with "velk-chat-signed-out" "deleted". A retry carries the same key, so
// the service answers a deletion whose answer was lost with its first answer.
//
// A deletion the service answers as signed out (UNAUTHENTICATED) is not
// reported as done, since an ended session says nothing of the account: the
// session is forgotten and let go all the same, the page is told it was
// signed out, and the command says the deletion was not confirmed.

#include <memory>
#include <string>
#include <string_view>

#include "base/device_words.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::account_delete {

inline constexpr std::string_view deleted_payload = "deleted";
inline const std::string unconfirmed_text =
    std::string(base::device_words::this_device_title) +
    " was signed out before the service confirmed the deletion; sign in again to see whether the account is still "
    "there.";

// The number as the service compares it: Unicode white space and "-" taken
// out, and "+" in front unless it is there already.
std::string confirmation_of(std::string_view typed);

struct Services {
    std::shared_ptr<velk_chat::Holder> holder;
};

// Installs velk_account_delete.
base::Result<void> register_account_delete_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::account_delete
