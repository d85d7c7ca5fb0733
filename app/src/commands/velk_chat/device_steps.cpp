/*
 * Answers small questions about paired devices, each by opening a database through the given
 * opener and reducing a failure to its message text. The check for a device's chat builds on the
 * device list, while the holdings text reads another database. The calls block on the database, so
 * the caller chooses the thread.
 */
#include "velk_terminal/commands/velk_chat/device_steps.hpp"

#include <algorithm>

#include "velk_terminal/velk_chat/devices_chat/summary.hpp"

namespace velk_terminal::commands::velk_chat {

namespace summary = velk_terminal::velk_chat::devices_chat::summary;

std::expected<std::vector<paired::Device>, std::string> listed_devices(const OpenAppDb& open_app_db) {
    auto db = open_app_db();
    if (!db) return std::unexpected(std::move(db.error().message));
    auto devices = paired::list(*db);
    if (!devices) return std::unexpected(std::move(devices.error().message));
    return std::move(*devices);
}

// A list that cannot be read is an error and not false, so a caller can tell a chat that belongs
// to no paired device from a database that did not open.
std::expected<bool, std::string> is_device_chat(const OpenAppDb& open_app_db, std::string_view chat_id) {
    auto devices = listed_devices(open_app_db);
    if (!devices) return std::unexpected(std::move(devices.error()));
    return std::ranges::find(*devices, chat_id, &paired::Device::chat_id) != devices->end();
}

std::expected<std::string, std::string> holdings_text(const OpenAppDb& open_korvex_db_ro, std::string_view device,
                                                      const std::vector<std::filesystem::path>& volume_roots) {
    auto db = open_korvex_db_ro();
    if (!db) return std::unexpected(std::move(db.error().message));
    auto counted = summary::of(*db, device, volume_roots);
    if (!counted) return std::unexpected(std::move(counted.error().message));
    return summary::text(*counted);
}

}  // namespace velk_terminal::commands::velk_chat
