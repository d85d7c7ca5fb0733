#pragma once
// The activity record as the start-up hands it out: its databases and the
// account link it is sent over.

#include <memory>

#include "base/error.hpp"
#include "velk_terminal/activity/sending.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"

namespace velk_terminal::startup {

activity::sending::Services activity_services(std::shared_ptr<commands::velk_chat::Holder> chat);
// A deletion told at once; an error text becomes the caller's error.
base::Result<void> tell_activity_now(const std::shared_ptr<commands::velk_chat::Holder>& chat);

}  // namespace velk_terminal::startup
