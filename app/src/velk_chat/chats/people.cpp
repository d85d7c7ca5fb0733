/*
 * Builds the lists of contacts and group members that are shown, and carries out changes to groups
 * and contacts. Functions that take a Client fetch what they need and hand it to ones that make no
 * requests, such as listed, members_of and found_person, which turn it into rows. Typed titles and
 * searches, and the people picked for a new group, are checked before any request is made. Each
 * change goes out with a new client_msg_id, and failures are brought into base's error type on the
 * way back.
 */
#include "velk_terminal/velk_chat/chats/people.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "base/uuid.hpp"
#include "morva/client/answer.hpp"
#include "morva/proto/ids.hpp"
#include "velk_terminal/velk_chat/account_link/failure.hpp"
#include "velk_terminal/velk_chat/chats/words.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::velk_chat::chats::people {
namespace {

namespace v0 = morva::proto::v0;
using words::Word;

// The order of the arguments is the order of preference. Callers pass the contact's remark first,
// so it wins over the display name, and nameless is used when both are empty.
std::string first_named(std::string_view first, std::string_view second) {
    if (!first.empty()) return std::string(first);
    if (!second.empty()) return std::string(second);
    return std::string(nameless);
}

// Sorts by `key` of each row, stably, lowering each name once.
template <typename Row, typename Key>
void sort_rows(std::vector<Row>& rows, Key key) {
    // The key is kept beside its row, so it is computed once per row and not at each comparison.
    // It must own its data, since the row it came from is moved. With no rows, front is not
    // called, because decltype does not evaluate it.
    std::vector<std::pair<decltype(key(rows.front())), Row>> keyed;
    keyed.reserve(rows.size());
    for (auto& row : rows) keyed.emplace_back(key(row), std::move(row));
    // Compares the first of each pair alone, so Row itself needs no ordering.
    std::ranges::stable_sort(keyed, {}, &decltype(keyed)::value_type::first);
    rows.clear();
    for (auto& [_, row] : keyed) rows.push_back(std::move(row));
}

// A role that is neither owner nor admin reads as "member", the one with the fewest rights. rank
// and grant compare these exact words, so a change here must be made there too.
std::string_view role_word(v0::GroupRole role) {
    switch (role) {
        case v0::GroupRole::GROUP_ROLE_OWNER: return "owner";
        case v0::GroupRole::GROUP_ROLE_ADMIN: return "admin";
        default: return "member";
    }
}

int rank(std::string_view role) { return role == "owner" ? 0 : role == "admin" ? 1 : 2; }

// A bot's name comes from the group itself, so it is not looked up in names. For people, a missing
// or empty name and the mark for a deleted account are replaced by words in the current language.
std::string member_name(const v0::GroupMember& member, const chats::Names& names, words::Language language) {
    if (member.kind == v0::SenderKind::SENDER_KIND_BOT)
        return member.name.empty() ? std::string(words::say(language, Word::a_bot)) : member.name;
    const auto found = names.find(member.account_id);
    if (found == names.end() || found->second.empty()) return std::string(words::say(language, Word::someone_on_velk));
    if (found->second == chats::deleted_name) return std::string(words::say(language, Word::deleted_account));
    return found->second;
}

// Fills in what the viewer may do to this member, and needs the member's role, bot and me set
// beforehand. An owner looking at an admin gets can_remove and "remove-admin"; an admin looking at
// another admin gets neither. A viewer who is a plain member, or not in the group, gets nothing,
// and neither does anyone on their own row.
void grant(Member& member, std::string_view viewer) {
    if (member.me) return;
    if (viewer == "owner") {
        member.can_remove = member.role != "owner";
        // Bots can be removed by the owner but are not offered a change of role.
        if (!member.bot && member.role != "owner")
            member.admin_change = member.role == "admin" ? "remove-admin" : "make-admin";
    } else if (viewer == "admin") {
        member.can_remove = member.role == "member";
    }
}

// An empty string means the account is not among the members; grant then gives no rights.
std::string viewer_role(const v0::Group& group, std::string_view me) {
    const auto found = std::ranges::find(group.members, me, &v0::GroupMember::account_id);
    return found == group.members.end() ? std::string() : std::string(role_word(found->role));
}

// Makes a new id on every call, so repeating a change through these functions sends it under a
// different client_msg_id.
std::string fresh_id() { return base::uuid_text(morva::proto::ids::new_id()); }

base::Result<void> done(morva::client::Result<void> sent) {
    if (!sent) return account_link::failure::failed(sent);
    return {};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Drops spaces, parentheses and hyphens, then wants a plus followed by digits alone: "+852 (12)
// 34-5678" becomes "+85212345678". Other separators, such as dots, are refused.
base::Result<std::string> checked_number(std::string_view text) {
    std::string number;
    std::ranges::copy_if(text, std::back_inserter(number),
                         [](char c) { return c != ' ' && c != '(' && c != ')' && c != '-'; });
    if (!number.starts_with('+'))
        return base::fail(base::ErrorKind::invalid_input, "Start the number with + and its country code, like +852.");
    // The length includes the plus, so at least 7 digits are needed. Skipping the first character
    // cannot run past the end, because the check above has shown that it is there.
    if (number.size() < 8 || !std::all_of(number.begin() + 1, number.end(), is_digit))
        return base::fail(base::ErrorKind::invalid_input, "That does not look like a mobile number.");
    return number;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const Person& person) {
    out = {{"account_id", person.account_id},
           {"name", person.name},
           {"handle", person.handle},
           {"starred", person.starred}};
}

void to_json(nlohmann::ordered_json& out, const FoundPerson& found) {
    out = {{"account_id", found.account_id},
           {"name", found.name},
           {"handle", found.handle},
           {"contact", found.contact},
           {"me", found.me}};
}

void to_json(nlohmann::ordered_json& out, const Member& member) {
    out = {{"account_id", member.account_id},
           {"name", member.name},
           {"role", member.role},
           {"bot", member.bot},
           {"me", member.me},
           {"can_remove", member.can_remove},
           {"admin_change", member.admin_change}};
}

std::vector<Person> listed(const std::vector<v0::Contact>& contacts) {
    std::vector<Person> rows;
    rows.reserve(contacts.size());
    for (const auto& contact : contacts)
        rows.push_back({.account_id = contact.account_id,
                        .name = first_named(contact.remark, contact.display_name),
                        .handle = contact.handle,
                        .starred = contact.starred});
    // false sorts before true, so negating starred puts starred people first: a starred "Zoe"
    // comes before an unstarred "Ann". Names compare in lower case, and the account id settles
    // equal names so that the order does not depend on the input.
    sort_rows(rows, [](const Person& row) {
        return std::tuple(!row.starred, velk_text::lower_text(row.name), row.account_id);
    });
    return rows;
}

std::vector<Person> addable(const std::vector<v0::Contact>& contacts, const v0::Group& group) {
    // The set holds views into the group's own strings, so the group must stay unchanged while it
    // is used.
    std::unordered_set<std::string_view> members;
    for (const auto& member : group.members) members.insert(member.account_id);
    auto rows = listed(contacts);
    std::erase_if(rows, [&](const Person& row) { return members.contains(row.account_id); });
    return rows;
}

// The remark is read only for a known contact, because the iterator is otherwise the end of the
// list. A stranger is shown under the display name the service found.
FoundPerson found_person(const v0::Found& found, std::string_view me, const std::vector<v0::Contact>& contacts) {
    const auto contact = std::ranges::find(contacts, found.account_id, &v0::Contact::account_id);
    const bool known = contact != contacts.end();
    return {.account_id = found.account_id,
            .name = first_named(known ? std::string_view(contact->remark) : std::string_view(), found.display_name),
            .handle = found.handle,
            .contact = known,
            .me = found.account_id == me};
}

// The viewer's role is looked up once, then each row is filled in before grant reads it. Owners
// come first, then admins, then the others, by name within each role.
std::vector<Member> members_of(const v0::Group& group, std::string_view me, const chats::Names& names) {
    const auto language = words::language();
    const auto viewer = viewer_role(group, me);
    std::vector<Member> rows;
    rows.reserve(group.members.size());
    for (const auto& member : group.members) {
        Member row{.account_id = member.account_id,
                   .name = member_name(member, names, language),
                   .role = std::string(role_word(member.role)),
                   .bot = member.kind == v0::SenderKind::SENDER_KIND_BOT,
                   .me = member.account_id == me,
                   .can_remove = false,
                   .admin_change = {}};
        grant(row, viewer);
        rows.push_back(std::move(row));
    }
    sort_rows(rows, [](const Member& row) {
        return std::tuple(rank(row.role), velk_text::lower_text(row.name), row.account_id);
    });
    return rows;
}

// Lists the members whose names must come from profiles. Bots are left out because member_name
// takes their names from the group. The viewer is not left out, as their own row needs a name too.
std::vector<std::string> strangers(const v0::Group& group, const std::vector<v0::Contact>& contacts) {
    std::unordered_set<std::string_view> known;
    for (const auto& contact : contacts) known.insert(contact.account_id);
    std::vector<std::string> ids;
    for (const auto& member : group.members)
        if (member.kind != v0::SenderKind::SENDER_KIND_BOT && !known.contains(member.account_id))
            ids.push_back(member.account_id);
    return ids;
}

base::Result<std::vector<Member>> members(const morva::client::Client& client, std::string_view chat_id,
                                          std::string_view me) {
    auto group = client.get_group(std::string(chat_id));
    if (!group) return account_link::failure::failed(group);
    auto contacts = client.contacts();
    if (!contacts) return account_link::failure::failed(contacts);
    std::vector<v0::Profile> profiles;
    if (const auto ids = strangers(*group, *contacts); !ids.empty()) {
        // A failure here is not passed on: the list is still returned, and member_name supplies
        // general words for anyone left without a name.
        if (auto found = client.profiles(ids)) profiles = std::move(*found);
    }
    return members_of(*group, me, chats::names(*contacts, profiles));
}

// Both checks come before the request, the title first, so with a bad title and nobody picked the
// error is about the title.
base::Result<std::string> make_group(const morva::client::Client& client, std::string_view title,
                                     const std::vector<std::string>& ids) {
    auto checked = checked_title(title);
    if (!checked) return base::failed(checked);
    auto kept = chosen(ids);
    if (!kept) return base::failed(kept);
    v0::Request::Kind ask;
    ask.set_create_group(
        v0::CreateGroup{.title = std::move(*checked), .member_ids = std::move(*kept), .client_msg_id = fresh_id()});
    auto answer = client.request(std::move(ask));
    if (!answer) return account_link::failure::failed(answer);
    const auto* opened = answer->chat_opened();
    // An answer of another kind is reported as an error that says ChatOpened was expected, so a
    // chat id is returned only when the service gave one.
    if (opened == nullptr)
        return std::unexpected(account_link::failure::of(morva::client::unexpected("ChatOpened", *answer)));
    return opened->chat_id;
}

base::Result<std::vector<Person>> load_addable(const morva::client::Client& client, std::string_view chat_id) {
    auto group = client.get_group(std::string(chat_id));
    if (!group) return account_link::failure::failed(group);
    auto contacts = client.contacts();
    if (!contacts) return account_link::failure::failed(contacts);
    return addable(*contacts, *group);
}

base::Result<void> add(const morva::client::Client& client, std::string_view chat_id,
                       const std::vector<std::string>& ids) {
    v0::Request::Kind ask;
    ask.set_add_members(
        v0::AddMembers{.chat_id = std::string(chat_id), .member_ids = ids, .client_msg_id = fresh_id()});
    return done(client.ok(std::move(ask)));
}

base::Result<void> remove(const morva::client::Client& client, std::string_view chat_id, std::string_view account_id) {
    v0::Request::Kind ask;
    ask.set_remove_member(v0::RemoveMember{
        .chat_id = std::string(chat_id), .member_id = std::string(account_id), .client_msg_id = fresh_id()});
    return done(client.ok(std::move(ask)));
}

// With admin false the person becomes a plain member and stays in the group.
base::Result<void> set_admin(const morva::client::Client& client, std::string_view chat_id, std::string_view account_id,
                             bool admin) {
    v0::Request::Kind ask;
    ask.set_set_role(v0::SetRole{.chat_id = std::string(chat_id),
                                 .member_id = std::string(account_id),
                                 .role = admin ? v0::GroupRole::GROUP_ROLE_ADMIN : v0::GroupRole::GROUP_ROLE_MEMBER,
                                 .client_msg_id = fresh_id()});
    return done(client.ok(std::move(ask)));
}

base::Result<std::string> rename(const morva::client::Client& client, std::string_view chat_id,
                                 std::string_view title) {
    auto checked = checked_title(title);
    if (!checked) return base::failed(checked);
    v0::Request::Kind ask;
    // The title is copied, not moved, into the request, because the trimmed form is returned to
    // the caller after the change succeeds.
    ask.set_set_title(v0::SetTitle{.chat_id = std::string(chat_id), .title = *checked, .client_msg_id = fresh_id()});
    if (auto sent = done(client.ok(std::move(ask))); !sent) return base::failed(sent);
    return checked;
}

base::Result<FoundPerson> find(const morva::client::Client& client, std::string_view me, std::string_view typed) {
    auto query = checked_query(typed);
    if (!query) return base::failed(query);
    const auto text = velk_text::trim_space(*query);
    v0::Request::Kind ask;
    // by refers to a field inside ask, so it has to be filled in before ask is moved into the
    // request.
    auto& by = ask.set_find_account().by;
    // checked_number returns only text that starts with a plus, so that sign selects the search by
    // phone; other text is searched as a handle.
    if (text.starts_with('+'))
        by.set_phone(text);
    else
        by.set_handle(text);
    auto answer = client.request(std::move(ask));
    if (!answer) {
        // Finding nobody is an ordinary outcome of a search, so it gets its own kind and wording.
        // service_status may be null, so it is tested before its code is read.
        const auto* status = answer.error().service_status();
        if (status && status->code == v0::Status::Code::CODE_NOT_FOUND)
            return base::fail(base::ErrorKind::not_found, std::string(nobody_found));
        return account_link::failure::failed(answer);
    }
    const auto* found = answer->found();
    if (found == nullptr)
        return std::unexpected(account_link::failure::of(morva::client::unexpected("Found", *answer)));
    // The contacts supply the remark and the contact flag for the person found, and if they cannot
    // be read the search fails as a whole.
    auto contacts = client.contacts();
    if (!contacts) return account_link::failure::failed(contacts);
    return found_person(*found, me, *contacts);
}

base::Result<void> add_contact(const morva::client::Client& client, std::string_view account_id) {
    auto contacts = client.contacts();
    if (!contacts) return account_link::failure::failed(contacts);
    // Someone who is already a contact counts as success without a request, so adding the same
    // person again changes nothing.
    if (std::ranges::find(*contacts, account_id, &v0::Contact::account_id) != contacts->end()) return {};
    v0::Request::Kind ask;
    ask.set_add_contact(v0::AddContact{.account_id = std::string(account_id), .client_msg_id = fresh_id()});
    auto answer = client.request(std::move(ask));
    if (!answer) return account_link::failure::failed(answer);
    if (answer->contact() == nullptr)
        return std::unexpected(account_link::failure::of(morva::client::unexpected("Contact", *answer)));
    return {};
}

// Drops empty ids and repeats: "b", "", "a", "b" becomes "a", "b". The result is in id order, not
// in the order of picking, and a list with nothing left is refused.
base::Result<std::vector<std::string>> chosen(const std::vector<std::string>& ids) {
    std::vector<std::string> kept;
    std::ranges::copy_if(ids, std::back_inserter(kept), [](const auto& id) { return !id.empty(); });
    std::ranges::sort(kept);
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    if (kept.empty()) return base::fail(base::ErrorKind::invalid_input, "Pick at least one person for the group.");
    return kept;
}

base::Result<std::string> checked_query(std::string_view typed) {
    const auto text = velk_text::trim_space(typed);
    if (text.empty())
        return base::fail(base::ErrorKind::invalid_input, "Type a mobile number with its country code, or a Velk ID.");
    // A leading digit is read as a number too, so "85212345678" is refused with the hint to start
    // with a plus instead of being searched as a handle. With an at sign in front, as in "@7up",
    // it is taken as the handle "7up".
    if (text.front() == '+' || is_digit(text.front())) return checked_number(text);
    // Any run of leading at signs is cut, so "@@fern" and "fern" search for the same handle.
    const auto handle = text.find_first_not_of('@');
    return handle == std::string::npos ? std::string() : text.substr(handle);
}

// Shared by make_group and rename. The title is trimmed first, so the later checks and the limit
// apply to what is sent, and the limit counts characters, not bytes.
base::Result<std::string> checked_title(std::string_view typed) {
    auto title = velk_text::trim_space(typed);
    if (title.empty()) return base::fail(base::ErrorKind::invalid_input, "Give the group a name.");
    if (title.find_first_of("\r\n") != std::string::npos)
        return base::fail(base::ErrorKind::invalid_input, "A group's name is on one line.");
    if (velk_text::to_chars(title).size() > max_title_chars)
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("A group's name is at most {} characters.", max_title_chars));
    return title;
}

}  // namespace velk_terminal::velk_chat::chats::people
