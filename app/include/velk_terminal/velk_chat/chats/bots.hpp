#pragma once
// The account's bots as the page lists them, with a status phrase and their
// commands as text; the checks of a new bot's name and description; and
// making and removing bots through the messaging client. A bot's token lives
// only in the Issued handed back to the page: nothing here logs or keeps it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "morva/client/client.hpp"
#include "morva/v0/bot.morva.hpp"

namespace velk_terminal::velk_chat::chats::bots {

inline constexpr std::size_t max_name_chars = 64;
inline constexpr std::size_t max_about_chars = 200;

struct BotRow {
    std::string bot_id;
    std::string name;
    std::string about;
    std::string chat_id;
    bool online = false;  // online and not paused
    std::string status;
    bool paused = false;
    std::vector<std::string> commands;  // "/{command} — {about}"
    bool operator==(const BotRow&) const = default;
};
void to_json(nlohmann::ordered_json& out, const BotRow& row);

struct Issued {
    std::string bot_id;
    std::string name;
    std::string token;
    bool operator==(const Issued&) const = default;
};
void to_json(nlohmann::ordered_json& out, const Issued& issued);

// In English whatever the chat words' language. Time differences saturate.
std::string status(bool online, std::int64_t last_seen_at_ms, bool paused, std::int64_t now_ms);
// Online first, then by lower-cased name, then id; ties keep the given order.
std::vector<BotRow> rows(const std::vector<morva::proto::v0::Bot>& bots, std::int64_t now_ms);

base::Result<std::string> checked_name(std::string_view typed);
base::Result<std::string> checked_about(std::string_view typed);

// Checks the name, then the description, then asks the service.
base::Result<Issued> make(const morva::client::Client& client, std::string_view name, std::string_view about);
base::Result<void> remove(const morva::client::Client& client, std::string_view bot_id);
// The account's bots as rows, as of `now_ms`.
base::Result<std::vector<BotRow>> load(const morva::client::Client& client, std::int64_t now_ms);
// Pauses or resumes; any answer that is not an error counts as done.
base::Result<void> pause(const morva::client::Client& client, std::string_view bot_id, bool paused);
// A new token for the bot, named as the caller gives it (the answer's bot
// is not read); the service refuses the old token from then on.
base::Result<Issued> reset_token(const morva::client::Client& client, std::string_view bot_id, std::string_view name);

}  // namespace velk_terminal::velk_chat::chats::bots
