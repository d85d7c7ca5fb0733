#pragma once
// The stand-in's answers about what an account does to a chat or a message
// after it was sent: how it lists the chat (pinned, muted, archived, marked
// unread, deleted for it alone), reactions (one per member), deleting a
// message (its sender only) and deciding a bot's approval (the bot's owner
// only; the first decision counts, none after the approval expired). A bot's
// approval request is given its id and expiry here when it is sent. Answers are
// Responses whose error arm is a refusal; a failed Result is the store
// failing. Not thread-safe, like the Service that owns it.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "morva/standin/chat_side.hpp"
#include "morva/standin/store.hpp"
#include "morva/v0/approval.morva.hpp"
#include "morva/v0/chat.morva.hpp"
#include "morva/v0/response.morva.hpp"

namespace morva::standin {

// How long a bot's approval stays open when the bot names no time.
inline constexpr std::uint32_t approval_default_ttl_s = 600;

// A bot's approval about to be stored: the service sets its id and expiry now.
void open_approval(proto::v0::Approval& approval);

class MessageSide {
public:
    MessageSide(Store& store, ChatSide::Publish publish);

    // Answers the account's new ChatState and pushes it to its devices.
    base::Result<proto::v0::Response> set_chat_state(const std::string& account_id, const proto::v0::SetChatState& ask);
    // The account's listing settings written into a chat list it is answered.
    base::Result<proto::v0::Response> stated(const std::string& account_id, base::Result<proto::v0::Response> answer);
    // The caller's reaction replaced; the empty emoji takes it back.
    base::Result<proto::v0::Response> react(const std::string& account_id, const proto::v0::ReactMessage& ask);
    // Deleted for everyone, by its sender.
    base::Result<proto::v0::Response> remove(const std::string& account_id, const proto::v0::DeleteMessage& ask);
    // Posted into the chat as the owner's decision, answering the request.
    base::Result<proto::v0::Response> decide(const std::string& account_id, const proto::v0::DecideApproval& ask);

    // Whether the bot may write into the chat: its own chat with its owner.
    base::Result<bool> bot_may_send(const std::string& bot_id, const std::string& chat_id);
    // The bot's approval was stored as the message at `seq` of `chat_id`; its owner decides it.
    base::Result<void> approval_sent(const std::string& bot_id, const std::string& chat_id, std::uint64_t seq,
                                     const proto::v0::Approval& approval);

private:
    base::Result<void> tables();
    base::Result<proto::v0::ChatState> state_of(const std::string& account_id, const std::string& chat_id);
    base::Result<void> to_members(const std::vector<std::string>& members, const proto::v0::Update& update);

    Store& store_;
    ChatSide::Publish publish_;
    bool tables_made_ = false;
};

}  // namespace morva::standin
