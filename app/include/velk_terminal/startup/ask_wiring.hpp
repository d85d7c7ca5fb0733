#pragma once
// Asking: facts found here, kept searches, model threads, history, activity,
// thoughts, the world view and the answer itself through the team's rules in
// force; the answerers (added model servers, the ones running here) and the
// simple chat with the local model server.

#include "base/error.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::startup {

struct CommandContext;
// Questions: facts found here, then an answer from the chosen answerer, through
// the team's rules in force.
base::Result<void> ask_area(router::Router& routes, const CommandContext& c);
// The answerers: added model servers with their keys in the vault, the
// servers running here, and the list the interface chooses from.
base::Result<void> models_area(router::Router& routes, const CommandContext& c);
// The simple chat with the local model server, streamed as window events.
base::Result<void> llm_area(router::Router& routes, const CommandContext& c);

}  // namespace velk_terminal::startup
