#pragma once
// The page's commands about who is around the account: its groups (make,
// members, addable, add, remove, admin, rename, leave), its bots (list,
// pause, make, new token, remove), its contacts (list, find, add, open a
// chat) and its devices (list, sign another out). Each obtains the live link
// first, so without one every command answers the link's text and keeps
// nothing. The contact, bot and device lists are kept under "contacts",
// "bots" and "devices"; a bot's token goes back to the page only.

#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"
#include "velk_terminal/commands/velk_chat/keep.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::velk_chat {

inline const std::string own_device_text =
    "That is " + std::string(base::device_words::this_device) + ": sign it out from its own row.";

struct PeopleServices {
    std::shared_ptr<Holder> holder;
    OpenAppDb open_db;
    // After another device is signed out: the known devices are read afresh.
    std::function<void()> forget_known_devices = [] {};
};

base::Result<void> register_people_commands(router::Router& router, PeopleServices services);

}  // namespace velk_terminal::commands::velk_chat
