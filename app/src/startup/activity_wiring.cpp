/*
 * Builds the callbacks that activity sending works with from a chat holder, and uses them for one
 * immediate send.
 */
#include "velk_terminal/startup/activity_wiring.hpp"

#include "velk_terminal/commands/socket/choice.hpp"
#include "velk_terminal/core/db.hpp"

namespace velk_terminal::startup {

activity::sending::Services activity_services(std::shared_ptr<commands::velk_chat::Holder> chat) {
    // The callbacks look things up when called, so a later sign-in is seen; their shared_ptr
    // copies keep the holder alive.
    return {.open_app_db = [] { return db::open_app_db(); },
            .open_engine_ro = [] { return db::open_korvex_db_ro(); },
            .signed_in = [chat] { return commands::socket::signed_in(chat->services().store); },
            .held = [chat] { return chat->held(); }};
}

base::Result<void> tell_activity_now(const std::shared_ptr<commands::velk_chat::Holder>& chat) {
    // A failure is reported as a network error whatever its cause.
    if (auto told = activity::sending::tell_now(activity_services(chat)); !told)
        return base::fail(base::ErrorKind::network, told.error());
    return {};
}

}  // namespace velk_terminal::startup
