#pragma once
// Searching the messages of every chat of the account on the service: the
// typed text checked, the hits turned into rows that name the chat, who wrote
// and a one-line preview, one page at a time with the service's own cursor.
// Only `load` talks to the service; the rest is pure, worded in the current
// language.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "morva/client/client.hpp"
#include "morva/v0/chat.morva.hpp"
#include "velk_terminal/velk_chat/chats/chats.hpp"

namespace velk_terminal::velk_chat::chats::search {

inline constexpr std::size_t longest_search = 64;  // characters, not bytes
inline constexpr std::string_view nothing_typed = "Type something to search for.";

struct Found {
    std::string chat_id;
    std::string chat_name;  // empty when the chat is not in the list
    std::string chat_kind;  // "other" when the chat is not in the list
    std::uint64_t seq = 0;
    std::string who;
    std::string line;
    std::int64_t at_ms = 0;
    bool operator==(const Found&) const = default;
};
void to_json(nlohmann::ordered_json& out, const Found& found);

struct Page {
    std::vector<Found> hits;  // newest first, as the service gave them
    std::string cursor;       // passed back as given; empty on the last page
    bool operator==(const Page&) const = default;
};
void to_json(nlohmann::ordered_json& out, const Page& page);

// The text trimmed, or why it is not searched.
base::Result<std::string> checked(std::string_view text);

// One row per hit that carries a message, in the hits' order.
std::vector<Found> found(const std::vector<morva::proto::v0::Hit>& hits, const std::vector<chats::Row>& rows,
                         std::string_view me, const chats::Names& names);

// Checks the text, asks the service, then the chat rows and contacts, and
// each group with an unnamed writer once for its bots; one request at a time.
base::Result<Page> load(const morva::client::Client& client, std::string_view me, std::int64_t now_ms,
                        std::string_view text, std::string_view cursor);

}  // namespace velk_terminal::velk_chat::chats::search
