#pragma once
// The page's account commands: who is signed in (velk_chat_account) and
// signing out (velk_chat_sign_out), which forgets the session here first and
// then tells the service, as far as it can be reached, that this device is out.

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::velk_chat {

struct SignedOut {
    bool was_signed_in = false;  // a session was kept just before it was forgotten
    bool told_server = false;    // the service knows: this device was revoked, or its session was already refused

    nlohmann::ordered_json to_json() const;
};

// How long signing out waits for the service before giving up on telling it.
inline constexpr std::chrono::seconds sign_out_deadline{5};

// Revokes the session's own device with a client of its own; true when the
// service knows the device is out (revoked now, or the session already refused).
bool tell_server(const Services& services, const std::vector<std::string>& hosts, const session::Session& session);

struct AccountServices {
    std::shared_ptr<Holder> holder;
    std::function<base::Result<base::sqlite::Connection>()> open_db;
};

// Installs velk_chat_account and velk_chat_sign_out.
base::Result<void> register_account_commands(router::Router& router, AccountServices services);

}  // namespace velk_terminal::commands::velk_chat
