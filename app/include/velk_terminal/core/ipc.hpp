#pragma once
// Page calls from the shell into the router: each call of the shell becomes a
// router call (label, current URL, name, arguments) whose answer settles the
// page's promise. The handler given is the guarded router; a name it declines
// is answered "Command X not found".

#include "platform/shell.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::ipc {

platform::shell::CallHandler route_calls(router::CallHandler handler);

}  // namespace velk_terminal::ipc
