#pragma once
// The chat list as the page shows it: one Row per chat of the account on the
// messaging service, with its kind, shown name, one-line preview, time,
// unread count and flags, sorted pinned first, then newest. Also the pieces
// other chat views share: the names table, the shown name of an account, the
// preview of any message and the check of a listing change. Only `load`
// talks to the service; the rest is pure, worded in the current language.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "morva/client/client.hpp"
#include "morva/v0/chat.morva.hpp"
#include "morva/v0/entry.morva.hpp"
#include "morva/v0/group.morva.hpp"
#include "morva/v0/people.morva.hpp"
#include "morva/v0/profile.morva.hpp"

namespace velk_terminal::velk_chat::chats::chats {

// The title of the account's own chat, the same in every language.
inline constexpr std::string_view self_title = "Notes to myself";
// How a deleted account's profile is entered among the names.
inline constexpr std::string_view deleted_name = "Deleted account";

struct Row {
    std::string chat_id;
    std::string kind;  // "direct", "group", "self", "bot" or "other"
    std::string name;
    std::string line;
    std::int64_t at_ms = 0;
    std::uint64_t unread = 0;
    bool pinned = false;
    std::int64_t pinned_at_ms = 0;
    bool muted = false;
    bool archived = false;
    bool mentioned = false;
    bool operator==(const Row&) const = default;
};
// The eleven keys in field order.
void to_json(nlohmann::ordered_json& out, const Row& row);

// Account id to shown name.
using Names = std::unordered_map<std::string, std::string>;

std::vector<Row> all_rows(const std::vector<morva::proto::v0::ChatSummary>& chats, std::string_view me,
                          const Names& names, std::int64_t now_ms);
// Who the listing mentions besides `me`: peers, last speakers and the people
// their notices name; sorted, no repeats.
std::vector<std::string> people(const std::vector<morva::proto::v0::ChatSummary>& chats, std::string_view me);
// Profiles first, then contacts (remark over display name) over them.
Names names(const std::vector<morva::proto::v0::Contact>& contacts,
            const std::vector<morva::proto::v0::Profile>& profiles);
// A group's named bots.
Names bot_names(const morva::proto::v0::Group& group);
// Group chats whose last speaker (not `me`) has no entry in `names`.
std::vector<std::string> groups_with_a_stranger(const std::vector<morva::proto::v0::ChatSummary>& chats,
                                                std::string_view me, const Names& names);
std::string named(const Names& names, std::string_view account_id);
std::string preview(const morva::proto::v0::Entry& entry, std::string_view me, const Names& names);
// White-space runs, line breaks included, as one space; none at the ends.
std::string one_line(std::string_view text);
// The SetChatState change a listing word asks for ("pin", "mute", "archive",
// "unread"), or the refusal naming the word.
base::Result<morva::proto::v0::SetChatState::Change> change_of(std::string_view what, bool on);

// The rows from the service: chats, contacts, then profiles of strangers and
// the groups whose last speaker is unnamed, one request at a time. Only the
// chat and contact lists can fail the load.
base::Result<std::vector<Row>> load(const morva::client::Client& client, std::string_view me, std::int64_t now_ms);

}  // namespace velk_terminal::velk_chat::chats::chats
