#pragma once
// The page's commands on the account's devices chat and the paired devices:
// velk_devices_chat (the chat's id), velk_devices_history (its lines by
// device, the newest page kept under "devices:chat"), velk_device_send,
// velk_device_send_file and velk_device_send_known (a text or file for one
// device of the account; the last only a file of this computer's own
// catalogue that holds no secret), velk_search_devices (every paired device
// asked to search; answers how many were reached), velk_fetch_from_device
// (a paired device asked for a file) and velk_devices_seen (how far the chat
// was seen, kept under "devices:seen", never going down). The answers of the
// devices arrive later over the live link.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/device_words.hpp"
#include "base/error.hpp"
#include "korvex/extractor/reader_pool.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"
#include "velk_terminal/commands/velk_chat/keep.hpp"
#include "velk_terminal/commands/velk_chat/outbox.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::velk_chat {

inline constexpr std::string_view devices_chat_key = "devices:chat";
inline constexpr std::string_view devices_seen_key = "devices:seen";
inline constexpr std::string_view holds_secret_text = "secret";
inline constexpr std::string_view not_indexed_text = "unknown";
inline constexpr std::string_view no_file_named_text = "no file named";
inline const std::string not_device_chat_text =
    "not a chat with a device of " + std::string(base::device_words::this_device);

struct DevicesChatServices {
    std::shared_ptr<Holder> holder;
    OpenAppDb open_app_db;
    OpenAppDb open_korvex_db_ro;
    std::function<std::string()> device_id;  // this device's catalogue id
    std::filesystem::path opened_dir;        // where an archive member is copied to be read
    // Makes previews of pictures sent; none when no reader can be started.
    std::function<korvex::extractor::reader_pool::ReaderPool*()> readers;
    NowMs now_ms;
};

base::Result<void> register_devices_chat_commands(router::Router& router, DevicesChatServices services);

}  // namespace velk_terminal::commands::velk_chat
