#pragma once
// The team: its file in force and kept fresh, its drive mirrored with the
// kept work access, and its commands (receipts, work sign-in, people, the
// team map, the team file).

#include <memory>
#include <thread>

#include "base/error.hpp"
#include "velk_terminal/core/app_state.hpp"
#include "velk_terminal/commands/team/drive_mirror.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::startup {

// Reads the team file in force, which sets the team's never-read places.
void log_team_in_force();
// The team file fetched again and again until the thread is stopped.
std::jthread keep_team_file_fresh();
// The team's drive copied with the kept work access, then catalogued.
std::shared_ptr<commands::team::DriveMirror> drive_mirror(std::shared_ptr<AppState> state,
                                                          std::shared_ptr<commands::velk_chat::Holder> chat);
// The team's drives copied again and again until the thread is stopped.
std::jthread keep_team_drives_fresh(std::shared_ptr<commands::team::DriveMirror> drives);

struct CommandContext;
base::Result<void> team_area(router::Router& routes, const CommandContext& c);

}  // namespace velk_terminal::startup
