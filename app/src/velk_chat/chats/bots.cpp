/*
 * Asks the service to create, list, pause, reset and revoke bots, and shapes its answers for
 * display. Names and descriptions are checked before a request is built, so bad input never
 * reaches the service. A listing goes through rows(), which words each bot's status and sorts the
 * result. Failed requests and answers of the wrong kind are converted by account_link::failure, so
 * callers handle one error type. Requests that change something carry a fresh message id; the
 * listing has none.
 */
#include "velk_terminal/velk_chat/chats/bots.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "base/uuid.hpp"
#include "morva/client/answer.hpp"
#include "morva/proto/ids.hpp"
#include "velk_terminal/velk_chat/account_link/failure.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::velk_chat::chats::bots {
namespace {

namespace v0 = morva::proto::v0;

constexpr std::int64_t minute_ms = 60'000;
constexpr std::int64_t hour_ms = 3'600'000;
constexpr std::int64_t day_ms = 86'400'000;

// now - then, held at the int64 ends instead of wrapping.
std::int64_t since(std::int64_t then, std::int64_t now) {
    std::int64_t d = 0;
    if (!__builtin_sub_overflow(now, then, &d)) return d;
    return now > then ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// `one` is a complete phrase that already ends in "ago", while `unit` is a plural noun: 1 gives
// "Last seen a minute ago" and 5 gives "Last seen 5 minutes ago".
std::string ago(std::int64_t count, std::string_view one, std::string_view unit) {
    if (count == 1) return fmt::format("Last seen {}", one);
    return fmt::format("Last seen {} {} ago", count, unit);
}

// The last two values are Unicode's line and paragraph separators. They are not control characters
// by category, but they would break a name over two lines.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

std::string fresh_id() { return base::uuid_text(morva::proto::ids::new_id()); }

}  // namespace

void to_json(nlohmann::ordered_json& out, const BotRow& row) {
    out = nlohmann::ordered_json::object();
    out["bot_id"] = row.bot_id;
    out["name"] = row.name;
    out["about"] = row.about;
    out["chat_id"] = row.chat_id;
    out["online"] = row.online;
    out["status"] = row.status;
    out["paused"] = row.paused;
    // Set before the loop so that a bot without commands still has an empty array under this key.
    out["commands"] = nlohmann::ordered_json::array();
    for (const auto& command : row.commands) out["commands"].push_back(command);
}

void to_json(nlohmann::ordered_json& out, const Issued& issued) {
    out = {{"bot_id", issued.bot_id}, {"name", issued.name}, {"token", issued.token}};
}

// The order of the tests decides: a paused bot says so even while online, and a last-seen time of
// 0 means it has never run, not that it ran in 1970.
std::string status(bool online, std::int64_t last_seen_at_ms, bool paused, std::int64_t now_ms) {
    if (paused) return "Paused";
    if (online) return "Online";
    if (last_seen_at_ms == 0) return "Never run";
    const auto d = since(last_seen_at_ms, now_ms);
    // A last-seen time later than now gives a negative difference and also ends up here. Beyond
    // this, division rounds down, so 90 seconds is 1 minute and reads "a minute ago".
    if (d < minute_ms) return "Last seen just now";
    if (d < hour_ms) return ago(d / minute_ms, "a minute ago", "minutes");
    if (d < day_ms) return ago(d / hour_ms, "an hour ago", "hours");
    // Counts elapsed time, not calendar days: 24 hours up to just under 48 is "yesterday", and 50
    // hours gives "2 days ago".
    if (d < 2 * day_ms) return "Last seen yesterday";
    return fmt::format("Last seen {} days ago", d / day_ms);
}

std::vector<BotRow> rows(const std::vector<v0::Bot>& bots, std::int64_t now_ms) {
    std::vector<std::pair<std::string, BotRow>> keyed;
    keyed.reserve(bots.size());
    for (const auto& bot : bots) {
        // A paused bot is shown as not online whatever the service reports, so the sort below
        // places it among the offline ones.
        BotRow row{.bot_id = bot.bot_id,
                   .name = bot.name,
                   .about = bot.about,
                   .chat_id = bot.chat_id,
                   .online = bot.online && !bot.paused,
                   .status = status(bot.online, bot.last_seen_at_ms, bot.paused, now_ms),
                   .paused = bot.paused,
                   .commands = {}};
        for (const auto& command : bot.commands)
            row.commands.push_back(fmt::format("/{} \u2014 {}", command.command, command.about));
        // std::move is only a cast here. The row is emptied inside emplace_back, after the lowered
        // name has been worked out from it.
        keyed.emplace_back(velk_text::lower_text(row.name), std::move(row));
    }
    // False sorts before true, so online bots lead, then names ignoring case. The bot id settles
    // equal names, so their order does not depend on how the service listed them.
    std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) {
        const bool a_off = !a.second.online;
        const bool b_off = !b.second.online;
        return std::tie(a_off, a.first, a.second.bot_id) < std::tie(b_off, b.first, b.second.bot_id);
    });
    std::vector<BotRow> out;
    out.reserve(keyed.size());
    for (auto& entry : keyed) out.push_back(std::move(entry.second));
    return out;
}

base::Result<std::string> checked_name(std::string_view typed) {
    auto name = velk_text::trim_space(typed);
    if (name.empty()) return base::fail(base::ErrorKind::invalid_input, "Give the bot a name.");
    // The limit counts characters, not bytes, so accented letters do not shorten what may be
    // typed. Surrounding spaces are already gone and do not count.
    const auto chars = velk_text::to_chars(name);
    if (chars.size() > max_name_chars || std::ranges::any_of(chars, is_control))
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("A bot's name is one line of up to {} characters.", max_name_chars));
    return name;
}

// Unlike a name, this may be empty and may contain line breaks; only its length is limited.
base::Result<std::string> checked_about(std::string_view typed) {
    auto about = velk_text::trim_space(typed);
    if (velk_text::to_chars(about).size() > max_about_chars)
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("What a bot is about is up to {} characters.", max_about_chars));
    return about;
}

base::Result<Issued> make(const morva::client::Client& client, std::string_view name, std::string_view about) {
    auto checked = checked_name(name);
    if (!checked) return base::failed(checked);
    auto described = checked_about(about);
    if (!described) return base::failed(described);
    v0::Request::Kind ask;
    ask.set_create_bot({.name = std::move(*checked), .about = std::move(*described), .client_msg_id = fresh_id()});
    auto answer = client.request(std::move(ask));
    if (!answer) return account_link::failure::failed(answer);
    auto* created = answer->bot_created();
    if (created == nullptr)
        return std::unexpected(account_link::failure::of(morva::client::unexpected("BotCreated", *answer)));
    // The token is returned even when the answer leaves out the bot itself; the id and name are
    // then empty.
    Issued issued{.bot_id = {}, .name = {}, .token = std::move(created->token)};
    if (created->bot) {
        issued.bot_id = std::move(created->bot->bot_id);
        issued.name = std::move(created->bot->name);
    }
    return issued;
}

// Nothing is read from the answer, so only success or failure is passed on.
base::Result<void> remove(const morva::client::Client& client, std::string_view bot_id) {
    v0::Request::Kind ask;
    ask.set_revoke_bot({.bot_id = std::string(bot_id), .client_msg_id = fresh_id()});
    if (auto done = client.ok(std::move(ask)); !done) return account_link::failure::failed(done);
    return {};
}

base::Result<std::vector<BotRow>> load(const morva::client::Client& client, std::int64_t now_ms) {
    v0::Request::Kind ask;
    ask.set_list_bots();
    auto answer = client.request(std::move(ask));
    if (!answer) return account_link::failure::failed(answer);
    const auto* listed = answer->bot_list();
    if (listed == nullptr)
        return std::unexpected(account_link::failure::of(morva::client::unexpected("BotList", *answer)));
    return rows(listed->bots, now_ms);
}

// Also resumes a bot, when `paused` is false. Any successful answer is accepted without looking at
// its kind.
base::Result<void> pause(const morva::client::Client& client, std::string_view bot_id, bool paused) {
    v0::Request::Kind ask;
    ask.set_pause_bot({.bot_id = std::string(bot_id), .paused = paused, .client_msg_id = fresh_id()});
    if (auto answer = client.request(std::move(ask)); !answer) return account_link::failure::failed(answer);
    return {};
}

// The answer is of the same kind as for a new bot, but only its token is used. The id and name are
// the caller's own, so the name is not checked against the service.
base::Result<Issued> reset_token(const morva::client::Client& client, std::string_view bot_id, std::string_view name) {
    v0::Request::Kind ask;
    ask.set_reset_bot_token({.bot_id = std::string(bot_id), .client_msg_id = fresh_id()});
    auto answer = client.request(std::move(ask));
    if (!answer) return account_link::failure::failed(answer);
    auto* created = answer->bot_created();
    if (created == nullptr)
        return std::unexpected(account_link::failure::of(morva::client::unexpected("BotCreated", *answer)));
    return Issued{.bot_id = std::string(bot_id), .name = std::string(name), .token = std::move(created->token)};
}

}  // namespace velk_terminal::velk_chat::chats::bots
