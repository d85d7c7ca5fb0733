#pragma once
// The page's sign-in by mobile number: velk_signin_send asks the service to
// text a code, velk_signin_code checks it (or links the number to the
// account this machine's key already holds), velk_signin_password answers
// the two-step password. Every refusal is the page's {kind, wait_ms, text}.
// One sign-in is in progress at a time, in memory only; the commands wait
// for one another.

#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "morva/client/transport.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::velk_chat {

inline constexpr std::string_view log_target = "velk_terminal::commands::velk_chat";

struct SignInServices {
    std::shared_ptr<Holder> holder;
    std::function<base::Result<base::sqlite::Connection>()> open_db;
    std::function<std::string()> machine_name;
    // Started after every sign-in: brings the live link up in the background.
    std::function<void()> after_sign_in;
    morva::client::Timings timings{.handshake_timeout = std::chrono::seconds(10),
                                   .answer_timeout = std::chrono::seconds(15),
                                   .ping_every = std::chrono::seconds(25)};
};

// Installs velk_signin_send, velk_signin_code and velk_signin_password.
base::Result<void> register_signin_commands(router::Router& router, SignInServices services);

}  // namespace velk_terminal::commands::velk_chat
