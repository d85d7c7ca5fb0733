#pragma once
// The application's own commands: local profiles, the device's identity and
// alias, the menu, the main window and relaunch. Each reads its arguments,
// calls one operation of the module that owns the matter and passes that
// operation's error text through unchanged.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "velk_terminal/core/app_state.hpp"
#include "velk_terminal/core/identity.hpp"
#include "velk_terminal/core/profile.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/core/shell_host.hpp"

namespace velk_terminal::commands {

namespace identity {

// What both identity commands answer.
struct IdentityInfo {
    std::string fingerprint;
    std::string alias;

    nlohmann::ordered_json to_json() const { return {{"fingerprint", fingerprint}, {"alias", alias}}; }
};

}  // namespace identity

namespace shell {

// What the commands work on; all of it outlives the router.
struct Services {
    velk_terminal::profile::Profiles& profiles;
    velk_terminal::identity::SystemIdentity& identity;
    velk_terminal::shell::ShellHost& shell;
    std::shared_ptr<AppState> state;
};

// Installs the thirteen commands in the router.
base::Result<void> register_shell_commands(router::Router& router, Services services);

}  // namespace shell

}  // namespace velk_terminal::commands
