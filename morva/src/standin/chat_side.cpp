/*
 * Answers requests about chats, contacts and groups, and edits texts already sent. A method checks
 * the request, changes the store and then publishes an update to the accounts concerned, so an
 * update tells of something already kept. Rule breaks become refusal responses, and failures of
 * the store or of publishing become failed Results. The helpers refusal, ok and members_for are
 * shared with the other request handlers.
 */
#include "morva/standin/chat_side.hpp"

#include <algorithm>
#include <utility>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "morva/proto/ids.hpp"
#include "morva/standin/body_rules.hpp"

namespace morva::standin {

namespace v0 = proto::v0;
using base::Result;
using Code = v0::Status::Code;

namespace {

constexpr std::uint32_t listing_page = 100;
// Who writes a group's notices: the service, naming the actor inside the notice.
constexpr const char* notice_producer = "standin";

// One page of a list in the answer `fill` puts it in, or the refusal of a cursor
// the list does not know.
template <class T, class Fill>
Result<v0::Response> page_answer(Result<std::optional<Page<T>>> page, Fill fill) {
    // Two layers are unwrapped here: a failed Result is a store error, while an empty optional
    // inside a good Result means the cursor was not recognised and is the caller's mistake.
    if (!page) return base::failed(page);
    if (!*page) return refusal(Code::CODE_INVALID, "that cursor is not known");
    v0::Response response;
    fill(response.kind, std::move(**page));
    return response;
}

}  // namespace

// A refusal is a successful Result that carries an error status. Callers that test only the Result
// will take it for an answer.
v0::Response refusal(Code code, std::string message) {
    v0::Response response;
    response.kind.set_error(v0::Status{.code = code, .message = std::move(message)});
    return response;
}

v0::Response ok() {
    v0::Response response;
    response.kind.set_ok();
    return response;
}

// Serves as both the membership check and the list of whom to tell. An account missing from the
// list gets a not_found failure, so a caller that gets a list knows the account is in it.
Result<std::vector<std::string>> members_for(Store& store, const std::string& account_id, const std::string& chat_id) {
    auto members = store.members(chat_id);
    if (!members) return base::failed(members);
    if (std::ranges::find(*members, account_id) == members->end())
        return base::fail(base::ErrorKind::not_found, "no such chat");
    return members;
}

ChatSide::ChatSide(Store& store, Publish publish) : store_(store), publish_(std::move(publish)) {}

Result<v0::Response> ChatSide::list_chats(const std::string& account_id, const v0::ListChats& ask) {
    // The page size is fixed at listing_page; the request chooses only where to start.
    return page_answer(store_.chats(account_id, ask.cursor, listing_page), [](auto& kind, auto page) {
        kind.set_chats(v0::Chats{.chats = std::move(page.items), .cursor = std::move(page.cursor)});
    });
}

Result<v0::Response> ChatSide::list_contacts(const std::string& account_id, const v0::ListContacts& ask) {
    return page_answer(store_.contacts(account_id, ask.cursor, listing_page), [](auto& kind, auto page) {
        kind.set_contacts(v0::Contacts{.contacts = std::move(page.items), .cursor = std::move(page.cursor)});
    });
}

Result<v0::Response> ChatSide::add_contact(const std::string& account_id, const v0::AddContact& ask) {
    if (ask.account_id == account_id) return refusal(Code::CODE_INVALID, "an account is not its own contact");
    auto other = store_.account(ask.account_id);
    if (!other) return base::failed(other);
    // A deleted account gets the same answer as one that does not exist.
    if (!*other || (*other)->deleted) return refusal(Code::CODE_NOT_FOUND, "no such account");
    auto contact = store_.add_contact(account_id, ask.account_id, ask.remark);
    if (!contact) return base::failed(contact);
    v0::Update update;
    // Copied here because the same contact is moved into the response further down.
    update.kind.set_contact_added().contact = *contact;
    if (auto published = publish_(account_id, std::move(update)); !published) return base::failed(published);
    v0::Response response;
    response.kind.set_contact(std::move(*contact));
    return response;
}

Result<v0::Response> ChatSide::remove_contact(const std::string& account_id, const v0::RemoveContact& ask) {
    auto removed = store_.remove_contact(account_id, ask.account_id);
    if (!removed) return base::failed(removed);
    // Nothing was removed, so no update goes out.
    if (!*removed) return refusal(Code::CODE_NOT_FOUND, "no such contact");
    v0::Update update;
    update.kind.set_contact_removed().account_id = ask.account_id;
    if (auto published = publish_(account_id, std::move(update)); !published) return base::failed(published);
    return ok();
}

Result<v0::Response> ChatSide::create_group(const std::string& account_id, const v0::CreateGroup& ask) {
    if (ask.title.empty()) return refusal(Code::CODE_INVALID, "a group needs a title");
    std::vector<std::string> members;
    for (const auto& id : ask.member_ids) {
        // Skips the creator and repeats: for creator a and ids b, a, b the list is just b. The
        // creator goes to the store as a separate argument. An empty list is accepted.
        if (id == account_id || std::ranges::find(members, id) != members.end()) continue;
        // All ids are looked up before the group is created, so one unknown account leaves no
        // half-filled group behind.
        auto member = store_.account(id);
        if (!member) return base::failed(member);
        if (!*member || (*member)->deleted) return refusal(Code::CODE_NOT_FOUND, "no such account");
        members.push_back(id);
    }
    auto chat_id = store_.create_group(account_id, ask.title, members);
    if (!chat_id) return base::failed(chat_id);

    v0::Body body;
    body.kind.set_notice(v0::Notice{.kind = v0::NoticeKind::NOTICE_KIND_CREATED, .actor_id = account_id,
                                    .subject_ids = members, .title = ask.title});
    // The creation notice becomes an entry of the new chat. It goes in before announce(), which
    // reads the chat summaries from the store, so they are read with the notice already there.
    auto notice = store_.append_entry(v0::Entry{
        .stream_id = *chat_id, .entry_id = base::uuid_text(proto::ids::new_id()), .producer_id = notice_producer,
        .producer_kind = v0::SenderKind::SENDER_KIND_SERVICE, .created_at_ms = base::unix_millis(),
        .body = std::move(body)});
    if (!notice) return base::failed(notice);
    if (auto announced = announce(*chat_id); !announced) return base::failed(announced);
    v0::Response response;
    response.kind.set_chat_opened().chat_id = *chat_id;
    return response;
}

Result<v0::Response> ChatSide::get_group(const std::string& account_id, const v0::GetGroup& ask) {
    // Membership comes first, so an outsider gets the same answer for an existing group as for a
    // missing one.
    if (!members_for(store_, account_id, ask.chat_id)) return refusal(Code::CODE_NOT_FOUND, "no such group");
    auto group = store_.group(ask.chat_id);
    if (!group) return base::failed(group);
    if (!*group) return refusal(Code::CODE_NOT_FOUND, "no such group");
    v0::Response response;
    response.kind.set_group(std::move(**group));
    return response;
}

Result<v0::Response> ChatSide::open_devices_chat(const std::string& account_id) {
    bool created = false;
    auto chat_id = store_.devices_chat(account_id, created);
    if (!chat_id) return base::failed(chat_id);
    // The chat is announced only on the call that created it; later calls just return its id.
    if (created)
        if (auto announced = announce(*chat_id); !announced) return base::failed(announced);
    v0::Response response;
    response.kind.set_chat_opened().chat_id = *chat_id;
    return response;
}

Result<v0::Response> ChatSide::edit_message(const std::string& account_id, const v0::EditMessage& ask) {
    auto members = members_for(store_, account_id, ask.chat_id);
    if (!members) return refusal(Code::CODE_NOT_FOUND, "no such chat");
    // This check must stay ahead of the next line, which reads through both the body and its text.
    if (!ask.body || !ask.body->kind.text()) return refusal(Code::CODE_INVALID, "an edit gives the new text");
    if (auto why = body_rules::refused_text(ask.body->kind.text()->text))
        return refusal(Code::CODE_INVALID, std::move(*why));
    auto entry = store_.entry(ask.chat_id, ask.seq);
    if (!entry) return base::failed(entry);
    // Missing, redacted and written by someone else all give one answer, so a member cannot tell
    // them apart.
    if (!*entry || (*entry)->redacted || (*entry)->producer_account_id != account_id)
        return refusal(Code::CODE_NOT_FOUND, "no such message of yours");
    v0::Entry edited = std::move(**entry);
    if (!edited.body || !edited.body->kind.text()) return refusal(Code::CODE_INVALID, "only a text is edited");
    // Only the kind is replaced. The buttons, reply_to and other fields of the stored body stay,
    // and so do the entry's seq and reactions. Buttons or a reply sent along with the edit are
    // ignored.
    edited.body->kind = ask.body->kind;
    edited.edited_at_ms = base::unix_millis();
    if (auto kept = store_.replace_entry(edited); !kept) return base::failed(kept);
    // The update is built anew for each member because publishing moves it away. The editor is in
    // the list and is told too.
    for (const auto& member : *members) {
        v0::Update update;
        update.kind.set_message_edited().entry = edited;
        if (auto published = publish_(member, std::move(update)); !published) return base::failed(published);
    }
    return ok();
}

// Tells the members, the creator included, that the chat exists. The first failure stops the loop,
// so members later in the list are then not told.
Result<void> ChatSide::announce(const std::string& chat_id) {
    auto members = store_.members(chat_id);
    if (!members) return base::failed(members);
    for (const auto& member : *members) {
        // Asked for per member, since the store builds the summary for one account's view of the
        // chat.
        auto summary = store_.chat(chat_id, member);
        if (!summary) return base::failed(summary);
        if (!*summary) return base::fail(base::ErrorKind::database, "a member's chat is missing");
        v0::Update update;
        update.kind.set_chat_created().chat = std::move(**summary);
        if (auto published = publish_(member, std::move(update)); !published) return base::failed(published);
    }
    return {};
}

}  // namespace morva::standin
