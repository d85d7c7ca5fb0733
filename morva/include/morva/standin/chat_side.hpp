#pragma once
// The stand-in's chat-side requests beside sending and reading: the paged chat
// and contact lists, contacts, groups, the account's devices chat and message
// edits. Each answer is a Response whose error arm is a refusal; a failed
// Result is the store failing. Changes go out through `publish`, which keeps
// them in an account's update log and pushes them. The answer builders and the
// membership check the Service shares live here too. Not thread-safe, like the
// Service that owns it.

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "morva/standin/store.hpp"
#include "morva/v0/chat.morva.hpp"
#include "morva/v0/group.morva.hpp"
#include "morva/v0/people.morva.hpp"
#include "morva/v0/response.morva.hpp"
#include "morva/v0/rpc.morva.hpp"
#include "morva/v0/update.morva.hpp"

namespace morva::standin {

proto::v0::Response refusal(proto::v0::Status::Code code, std::string message);
proto::v0::Response ok();
// Members of the chat, or a not_found error when the account is not one of them.
base::Result<std::vector<std::string>> members_for(Store& store, const std::string& account_id,
                                                   const std::string& chat_id);

class ChatSide {
public:
    using Publish = std::function<base::Result<void>(const std::string& account_id, proto::v0::Update update)>;

    ChatSide(Store& store, Publish publish);

    // Pages of at most 100; an unknown cursor is refused as invalid.
    base::Result<proto::v0::Response> list_chats(const std::string& account_id, const proto::v0::ListChats& ask);
    base::Result<proto::v0::Response> list_contacts(const std::string& account_id, const proto::v0::ListContacts& ask);
    base::Result<proto::v0::Response> add_contact(const std::string& account_id, const proto::v0::AddContact& ask);
    base::Result<proto::v0::Response> remove_contact(const std::string& account_id,
                                                     const proto::v0::RemoveContact& ask);
    // Answers the new group's chat id.
    base::Result<proto::v0::Response> create_group(const std::string& account_id, const proto::v0::CreateGroup& ask);
    base::Result<proto::v0::Response> get_group(const std::string& account_id, const proto::v0::GetGroup& ask);
    base::Result<proto::v0::Response> open_devices_chat(const std::string& account_id);
    // The writer's own text message only.
    base::Result<proto::v0::Response> edit_message(const std::string& account_id, const proto::v0::EditMessage& ask);

    // Tells each member of a chat just made about it, in their own summary.
    base::Result<void> announce(const std::string& chat_id);

private:
    Store& store_;
    Publish publish_;
};

}  // namespace morva::standin
