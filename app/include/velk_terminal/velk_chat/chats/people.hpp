#pragma once
// The people rows the page shows: contacts, accounts a people search found,
// and a group's members with what the signed-in account may do to each; and
// the checks of a typed people search and group name. Pure functions of
// their arguments and the current chat-words language.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "morva/client/client.hpp"
#include "morva/v0/group.morva.hpp"
#include "morva/v0/people.morva.hpp"
#include "morva/v0/profile.morva.hpp"
#include "velk_terminal/velk_chat/chats/chats.hpp"

namespace velk_terminal::velk_chat::chats::people {

// What a row is named when the service gives no name; English in every
// language.
inline constexpr std::string_view nameless = "Someone on Velk";
inline constexpr std::size_t max_title_chars = 64;

struct Person {
    std::string account_id;
    std::string name;
    std::string handle;
    bool starred = false;
    bool operator==(const Person&) const = default;
};
void to_json(nlohmann::ordered_json& out, const Person& person);

struct FoundPerson {
    std::string account_id;
    std::string name;
    std::string handle;
    bool contact = false;
    bool me = false;
    bool operator==(const FoundPerson&) const = default;
};
void to_json(nlohmann::ordered_json& out, const FoundPerson& found);

struct Member {
    std::string account_id;
    std::string name;
    std::string role;  // "owner", "admin" or "member"
    bool bot = false;
    bool me = false;
    bool can_remove = false;
    std::string admin_change;  // "", "make-admin" or "remove-admin"
    bool operator==(const Member&) const = default;
};
void to_json(nlohmann::ordered_json& out, const Member& member);

// One row per contact: starred first, then by lower-cased name, then id.
std::vector<Person> listed(const std::vector<morva::proto::v0::Contact>& contacts);
// The listed contacts that are not members of the group, bots counted.
std::vector<Person> addable(const std::vector<morva::proto::v0::Contact>& contacts,
                            const morva::proto::v0::Group& group);
FoundPerson found_person(const morva::proto::v0::Found& found, std::string_view me,
                         const std::vector<morva::proto::v0::Contact>& contacts);
// One row per member: owners, admins, then the rest, each by lower-cased
// name, then id. `names` maps non-bot members to their shown names.
std::vector<Member> members_of(const morva::proto::v0::Group& group, std::string_view me, const chats::Names& names);
// The members that are neither bots nor among `contacts`: whose profiles
// the member rows need.
std::vector<std::string> strangers(const morva::proto::v0::Group& group,
                                   const std::vector<morva::proto::v0::Contact>& contacts);

// The group's member rows: the group, the contacts, then the profiles of
// the members `strangers` names, when there are any. A failed profile
// request leaves those members unnamed rather than failing the rows.
base::Result<std::vector<Member>> members(const morva::client::Client& client, std::string_view chat_id,
                                          std::string_view me);

// The ids chosen for a new group, without empty ids and repeats, sorted; or
// the refusal when none is left.
base::Result<std::vector<std::string>> chosen(const std::vector<std::string>& ids);

// The group operations. Each checks what it can before anything is sent;
// whether the account may do it is the service's decision, and a refusal,
// like any failure, is the client's display text.

// The new group's chat id: the title checked first, then the chosen ids.
base::Result<std::string> make_group(const morva::client::Client& client, std::string_view title,
                                     const std::vector<std::string>& ids);
// The contacts not yet in the group, in the people order.
base::Result<std::vector<Person>> load_addable(const morva::client::Client& client, std::string_view chat_id);
base::Result<void> add(const morva::client::Client& client, std::string_view chat_id,
                       const std::vector<std::string>& ids);
base::Result<void> remove(const morva::client::Client& client, std::string_view chat_id, std::string_view account_id);
base::Result<void> set_admin(const morva::client::Client& client, std::string_view chat_id, std::string_view account_id,
                             bool admin);
// The checked title, as sent.
base::Result<std::string> rename(const morva::client::Client& client, std::string_view chat_id, std::string_view title);

// The contact operations.
inline constexpr std::string_view nobody_found = "Nobody on Velk is found by that.";
// By number when the checked query starts with "+", else by handle.
base::Result<FoundPerson> find(const morva::client::Client& client, std::string_view me, std::string_view typed);
// Sends nothing for an account that is a contact already, so its remark stays.
base::Result<void> add_contact(const morva::client::Client& client, std::string_view account_id);

// A mobile number ("+" and at least 7 digits) or a handle without its
// leading "@"s, or why the text is neither.
base::Result<std::string> checked_query(std::string_view typed);
// The trimmed group name, or why it cannot be one.
base::Result<std::string> checked_title(std::string_view typed);

}  // namespace velk_terminal::velk_chat::chats::people
