#pragma once
// The database work of the commands that talk to the person's devices, each
// step on a connection of its own, run off the runtime's threads by the
// caller: the paired devices listed, whether a chat id is exactly one paired
// device's chat, and the summary text of what this computer holds. Every
// failure is the text of the error that caused it.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "velk_terminal/commands/velk_chat/keep.hpp"
#include "velk_terminal/velk_chat/devices_chat/paired.hpp"

namespace velk_terminal::commands::velk_chat {

namespace paired = velk_terminal::velk_chat::devices_chat::paired;

inline constexpr std::string_view unanswered_text = "the blocking work ended without an answer";

// The paired devices, the most recently heard first.
std::expected<std::vector<paired::Device>, std::string> listed_devices(const OpenAppDb& open_app_db);
// True when a paired device's chat is `chat_id`, byte for byte.
std::expected<bool, std::string> is_device_chat(const OpenAppDb& open_app_db, std::string_view chat_id);
// The summary of `device`'s files in korvex.db, as its text.
std::expected<std::string, std::string> holdings_text(const OpenAppDb& open_korvex_db_ro, std::string_view device,
                                                      const std::vector<std::filesystem::path>& volume_roots);

// `step` on `pool`, waited for; unanswered_text when it ended without an answer.
template <class T>
std::expected<T, std::string> on_pool(base::TaskPool& pool, std::function<std::expected<T, std::string>()> step) {
    auto done = pool.submit(std::move(step)).wait();
    if (!done) return std::unexpected(std::string(unanswered_text));
    return std::move(*done);
}

}  // namespace velk_terminal::commands::velk_chat
