#pragma once
// Delivering the thoughts outbox, and throwing a thought through it. A thought
// is stored before anything is sent, so once it is stored throwing no longer
// fails: without the link, the chat list or the account's own chat it waits
// for the next throw or chat-list load, which send every waiting thought in
// the order thrown, each under its own id as the message's client id.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "morva/client/client.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"
#include "velk_terminal/commands/velk_chat/keep.hpp"

namespace velk_terminal::commands::velk_chat {

using NowMs = std::function<std::int64_t()>;

// Sends the waiting thoughts, oldest first, to the own chat and marks each
// sent. A refusal for good (failure::refused_for_good: its length, or the
// service calling it invalid or too large) passes over that thought, which
// stays waiting, rather than holding back the ones thrown after it; any other
// failure ends the run, the rest waiting behind it. Never fails.
void send_waiting(const morva::client::Client& client, std::string_view own_chat_id, const OpenAppDb& open_app_db,
                  const NowMs& now_ms);

struct Thrown {
    bool sent = false;  // known to be delivered; false also when the outbox cannot be read to tell
    nlohmann::ordered_json to_json() const;
};

struct ThoughtServices {
    std::shared_ptr<Holder> holder;
    OpenAppDb open_app_db;
    NowMs now_ms;
};

// Stores the thought, then delivers what waits; fails only before it is stored.
base::Result<Thrown> keep_thought(const ThoughtServices& services, std::string_view text, std::string_view came_from);

}  // namespace velk_terminal::commands::velk_chat
