#pragma once
// The page's two file commands of a chat: velk_chat_save {chatId, seq,
// folder?} writes a received message's picture or file into `folder` when
// given, else the person's Downloads folder, and answers the saved path; velk_chat_send_file sends a file of this computer to the
// whole chat and answers the sent message's line. Neither emits an event or
// keeps anything; every failure is the failing step's own text.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "korvex/extractor/reader_pool.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::velk_chat {

struct FileServices {
    std::shared_ptr<Holder> holder;
    // The person's Downloads folder; none when the platform names none.
    std::function<std::optional<std::filesystem::path>()> downloads;
    // The reader processes that make a picture's preview; null when none can start.
    std::function<korvex::extractor::reader_pool::ReaderPool*()> readers;
};

// Installs velk_chat_save and velk_chat_send_file.
base::Result<void> register_file_commands(router::Router& router, FileServices services);

}  // namespace velk_terminal::commands::velk_chat
