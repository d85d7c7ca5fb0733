#pragma once
// One chat's messages as the page draws them: a Line per service Entry, with
// its quote, picture or file, approval card, buttons, reactions and what the
// account may do with it; and the three operations that make a line of their
// own (sending a text, pressing a bot's button, editing a text). The rest is
// pure and keeps no state, worded in the current language of chat words.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "morva/client/client.hpp"
#include "morva/v0/entry.morva.hpp"
#include "velk_terminal/velk_chat/chats/chats.hpp"

namespace velk_terminal::velk_chat::chats::messages {

// Own messages older than this can be neither edited nor deleted.
inline constexpr std::int64_t edit_window_ms = 172'800'000;
inline constexpr std::size_t longest_message = 8192;
inline constexpr std::size_t quote_line_chars = 80;
inline constexpr std::uint32_t history_page = 50;
inline constexpr int most_pages = 20;

struct Quote {
    std::uint64_t seq = 0;
    std::string who;
    std::string line;
    bool operator==(const Quote&) const = default;
};

struct Attached {
    std::string kind;  // "picture" or "file"
    std::string name;
    std::uint64_t bytes = 0;
    std::string thumbnail;  // a JPEG data URL, or empty
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Attached&) const = default;
};

struct Card {
    std::string approval_id;
    std::string state;  // "pending", "expired", "approved" or "denied"
    std::int64_t expires_at_ms = 0;
    bool needs_biometric = false;
    bool operator==(const Card&) const = default;
};

struct Tappable {
    std::string label;
    std::string data;
    bool operator==(const Tappable&) const = default;
};

struct Chip {
    std::string emoji;
    std::uint32_t count = 0;
    bool mine = false;
    bool operator==(const Chip&) const = default;
};

struct Line {
    std::uint64_t seq = 0;
    bool mine = false;
    std::string from;
    std::string text;
    std::int64_t at_ms = 0;
    bool notice = false;
    bool edited = false;
    std::vector<Tappable> buttons;
    std::string tapped;
    std::optional<Card> approval;
    std::optional<Attached> attachment;
    std::optional<Quote> quote;
    bool can_edit = false;
    bool can_delete = false;
    std::vector<Chip> reactions;
    bool can_react = false;
    bool names_me = false;
    bool operator==(const Line&) const = default;
};
// Every key always written, in field order; absent records as null.
void to_json(nlohmann::ordered_json& out, const Line& line);

// A mention the page marks in a text it sends: offset and length in
// characters of the text as typed; an empty account id names everyone.
struct Named {
    std::string account_id;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    bool operator==(const Named&) const = default;
};
// All three keys required; `repeated` are the object's keys met twice
// (base::record::parse lists them). Other keys are ignored.
std::expected<Named, std::string> read_named(const nlohmann::json& value, std::span<const std::string> repeated = {});

// A file this machine has just sent into a chat.
struct SentFile {
    std::string name;
    std::optional<std::vector<std::uint8_t>> thumbnail;  // present: sent as a picture
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t bytes = 0;
    std::uint64_t seq = 0;
    std::int64_t at_ms = 0;
};

// One line per entry, in seq order (equal seqs keep the given order).
std::vector<Line> lines(const std::vector<morva::proto::v0::Entry>& entries, std::string_view me,
                        const chats::Names& names, bool bot_chat, std::int64_t now_ms);
std::vector<Chip> chips(const morva::proto::v0::Entry& entry, std::string_view me);
std::optional<Attached> attached(const morva::proto::v0::Entry& entry);
// The mentions moved onto the trimmed text; ones outside it are dropped.
std::vector<morva::proto::v0::Mention> mentions_of(std::string_view typed, std::span<const Named> named);
// The text trimmed, or why it cannot be sent.
base::Result<std::string> checked(std::string_view text);
// Whether the history pager may stop after a page.
bool reaches(bool any, std::uint64_t smallest, std::uint64_t wanted, std::size_t last_page, int pages);
std::vector<std::string> speakers(const std::vector<morva::proto::v0::Entry>& entries, std::string_view me);
// The seq to mark read up to; none when the newest line is the account's own.
std::optional<std::uint64_t> read_up_to(std::span<const Line> lines);
Line sent_file(const SentFile& file);

// The chat's entries from the newest back to `since` (0: the newest page
// only), in pages of 50, at most 20 pages; newest page first.
base::Result<std::vector<morva::proto::v0::Entry>> entries(const morva::client::Client& client,
                                                           std::string_view chat_id, std::uint64_t since);
// The chat's lines, with the names of who speaks in them.
base::Result<std::vector<Line>> load(const morva::client::Client& client, std::string_view me, std::string_view chat_id,
                                     std::uint64_t since, std::int64_t now_ms, bool bot_chat);

// Sends a text under the caller's client_msg_id when one is given (a retry),
// else a new one; answers the new message's line.
base::Result<Line> send(const morva::client::Client& client, std::string_view chat_id, std::string_view text,
                        std::span<const Named> named, std::uint64_t reply_to,
                        std::optional<std::string> client_msg_id = std::nullopt);
// Presses a bot's button under the message at `seq`.
base::Result<Line> tap(const morva::client::Client& client, std::string_view chat_id, std::uint64_t seq,
                       std::string_view label, std::string_view data);
// Replaces an own text; answers the text as stored. Its mentions are not kept.
base::Result<std::string> edit(const morva::client::Client& client, std::string_view chat_id, std::uint64_t seq,
                               std::string_view text);

}  // namespace velk_terminal::velk_chat::chats::messages
