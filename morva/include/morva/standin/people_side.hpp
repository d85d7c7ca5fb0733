#pragma once
// The stand-in's answers about who is around an account: the bots it owns
// (made, listed, paused, re-keyed, ended, seated in its groups), the roles
// its groups' members hold, and when each of its devices was last seen and
// what it last said it holds. A bot's token is handed out once and kept only
// as its BLAKE3 digest. Answers are Responses whose error arm is a refusal; a
// failed Result is the store failing. Not thread-safe, like the Service that
// owns it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "morva/standin/chat_side.hpp"
#include "morva/standin/store.hpp"
#include "morva/v0/account.morva.hpp"
#include "morva/v0/bot.morva.hpp"
#include "morva/v0/group.morva.hpp"
#include "morva/v0/response.morva.hpp"

namespace morva::standin {

inline constexpr std::size_t most_summary_bytes = 4096;

class PeopleSide {
public:
    PeopleSide(Store& store, ChatSide::Publish publish);

    base::Result<proto::v0::Response> list_bots(const std::string& owner_id);
    // A repeated client_msg_id answers the same bot without a token: only
    // its digest was kept.
    base::Result<proto::v0::Response> create_bot(const std::string& owner_id, const proto::v0::CreateBot& ask);
    // Ends the bot, its seats in groups and its connections (through `ended`).
    base::Result<proto::v0::Response> revoke_bot(const std::string& owner_id, const proto::v0::RevokeBot& ask);
    base::Result<proto::v0::Response> pause_bot(const std::string& owner_id, const proto::v0::PauseBot& ask);
    // A new token; the old one is refused from then on.
    base::Result<proto::v0::Response> reset_bot_token(const std::string& owner_id, const proto::v0::ResetBotToken& ask);
    // A group made with ids of the maker's own bots among its members seats
    // those bots; the people go to `chats` as asked.
    base::Result<proto::v0::Response> create_group(const std::string& owner_id, proto::v0::CreateGroup ask,
                                                   ChatSide& chats);
    // An owner or admin of the group seats a bot of their own there.
    base::Result<proto::v0::Response> add_bot(const std::string& account_id, const proto::v0::AddBot& ask);

    // The group changes. Each leaves its notice in the group's stream and
    // pushes it to the members; the rights are the member rows' own: the
    // owner and admins add and rename, the owner makes and unmakes admins and
    // removes anyone but the owner, an admin removes plain members only.
    base::Result<proto::v0::Response> add_members(const std::string& account_id, const proto::v0::AddMembers& ask);
    base::Result<proto::v0::Response> remove_member(const std::string& account_id, const proto::v0::RemoveMember& ask);
    base::Result<proto::v0::Response> change_role(const std::string& account_id, const proto::v0::SetRole& ask);
    base::Result<proto::v0::Response> set_title(const std::string& account_id, const proto::v0::SetTitle& ask);
    // An owner who leaves hands the group to its earliest member.
    base::Result<proto::v0::Response> leave_chat(const std::string& account_id, const proto::v0::LeaveChat& ask);

    // Handles: 3 to 32 of a-z, 0-9 and "_", unique, a leading "@" dropped;
    // empty removes the account's.
    base::Result<proto::v0::Response> set_handle(const std::string& account_id, const proto::v0::SetHandle& ask);
    // The account holding the handle, or none; the handle is matched as set.
    base::Result<std::optional<std::string>> by_handle(const std::string& handle);
    base::Result<std::string> handle_of(const std::string& account_id);

    // The bot a token belongs to, or none.
    struct BotSignIn {
        std::string bot_id;
        std::string owner_id;
        bool paused = false;
    };
    base::Result<std::optional<BotSignIn>> bot_by_token(const std::string& token);
    // While at least one connection of the bot is open it shows online; each
    // sign-in and each going updates its last sighting.
    base::Result<void> bot_online(const std::string& bot_id, bool connected);

    // The group as the service knows it: roles from SetRole, bots seated.
    // Owner first, then admins, then members, each by joining order (bots
    // after people, as the store keeps them apart).
    base::Result<void> complete(proto::v0::Group& group);
    // Roles: what `account_id` holds in the chat; GROUP_ROLE_UNSPECIFIED
    // when not a member.
    base::Result<proto::v0::GroupRole> role_of(const std::string& chat_id, const std::string& account_id);
    base::Result<void> set_role(const std::string& chat_id, const std::string& account_id, proto::v0::GroupRole role);
    // Drops everything the chat keeps here about the member (role or seat).
    base::Result<void> forget_member(const std::string& chat_id, const std::string& member_id);
    // True when the id is a bot seated in the chat.
    base::Result<bool> seated(const std::string& chat_id, const std::string& bot_id);

    // Fills each device's last sighting and summary.
    base::Result<void> mark(std::vector<proto::v0::Device>& devices);
    // The device connected now: seen at this hour.
    base::Result<void> seen(const std::string& device_id, std::int64_t now_ms);
    // A JSON object of at most 4 KiB.
    base::Result<proto::v0::Response> set_device_summary(const std::string& device_id,
                                                         const proto::v0::SetDeviceSummary& ask);

private:
    base::Result<void> tables();
    base::Result<std::optional<proto::v0::Bot>> owned(const std::string& owner_id, const std::string& bot_id);
    base::Result<proto::v0::Response> issued(proto::v0::Bot bot, std::string token);
    // The group as `account_id` finds it, or the refusal to answer instead.
    struct Seen {
        proto::v0::Group group;
        proto::v0::GroupRole role = proto::v0::GroupRole::GROUP_ROLE_UNSPECIFIED;
    };
    base::Result<std::variant<Seen, proto::v0::Response>> group_for(const std::string& account_id,
                                                                    const std::string& chat_id);
    // Keeps the notice in the chat's stream and hands it to every member.
    base::Result<void> notice(const std::string& chat_id, proto::v0::Notice notice);

    Store& store_;
    ChatSide::Publish publish_;
    bool tables_made_ = false;
    std::map<std::string, int> connections_;  // by bot id
};

}  // namespace morva::standin
