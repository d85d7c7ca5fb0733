#pragma once
// Pairing another account as a device of this computer, so the two may ask
// each other for facts, searches and files in the device chat:
// velk_device_pair {accountId, name} opens the direct chat with that account
// and keeps it under the trimmed name (pairing again renames it and moves it
// to the chat, keeping what it told); velk_device_unpair {accountId} forgets
// it, answering null whether or not it was paired. This account itself is
// never one of its own paired devices.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::velk_chat {

inline constexpr std::string_view unnamed_device_text = "A paired device needs a name.";
inline const std::string own_account_text =
    std::string(base::device_words::this_device_title) + "'s own account cannot be one of its paired devices.";

struct PairingServices {
    std::shared_ptr<Holder> holder;
    std::function<base::Result<base::sqlite::Connection>()> open_db;
    std::function<std::int64_t()> now_ms;
};

// Installs velk_device_pair and velk_device_unpair.
base::Result<void> register_pairing_commands(router::Router& router, PairingServices services);

}  // namespace velk_terminal::commands::velk_chat
