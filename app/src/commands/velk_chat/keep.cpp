/*
 * Stores a value under an account and key in the app database, so that callers can keep what they
 * have just loaded. The short form supplies the real database and clock to the full one, which
 * takes both as arguments.
 */
#include "velk_terminal/commands/velk_chat/keep.hpp"

#include "base/log.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/commands/velk_chat/signin.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/velk_chat/account_link/kept.hpp"

namespace velk_terminal::commands::velk_chat {

void keep(std::string_view account, std::string_view key, const nlohmann::ordered_json& value) {
    keep([] { return db::open_app_db(); }, settings::now_ms(), account, key, value);
}

// Nothing is returned: a database that does not open or a put that fails ends as a warning in the
// log, so the caller's own work goes on.
void keep(const OpenAppDb& open_app_db, std::int64_t at_ms, std::string_view account, std::string_view key,
          const nlohmann::ordered_json& value) {
    auto app = open_app_db();
    if (!app) {
        base::log::warn(log_target, "[velk] {} not kept: {}", key, app.error().message);
        return;
    }
    if (auto put = velk_terminal::velk_chat::account_link::kept::put(*app, account, key, value, at_ms); !put)
        base::log::warn(log_target, "[velk] {} not kept: {}", key, put.error());
}

}  // namespace velk_terminal::commands::velk_chat
