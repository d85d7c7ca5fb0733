/*
 * Handles what an account does to chats and messages that exist: its own listing state, reactions,
 * deletion, and decisions on approvals that bots ask for. Listing state belongs to one account and
 * is published to it alone, while changes to messages go to all members. An approval passes
 * through several steps: open_approval gives it an id and an expiry, approval_sent stores it with
 * the seq of its message, and decide later settles it and posts the decision as a reply. Changes
 * are stored before they are published.
 */
#include "morva/standin/message_side.hpp"

#include <algorithm>
#include <limits>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "morva/proto/ids.hpp"
#include "morva/standin/body_rules.hpp"

namespace morva::standin {

namespace v0 = proto::v0;
using base::Result;
using Code = v0::Status::Code;

namespace {

// These numbers are stored in approvals.decided, so changing them would change the meaning of rows
// already kept. Pending must stay equal to the column's default of 0, because approval_sent
// inserts without naming that column.
enum Decided : std::int64_t { pending = 0, approved = 1, denied = 2 };

}  // namespace

MessageSide::MessageSide(Store& store, ChatSide::Publish publish) : store_(store), publish_(std::move(publish)) {}

// Must run before chat_states or approvals is used. The flag is set only after success, so a
// failed attempt is tried again on the next call, and later calls cost no statement.
Result<void> MessageSide::tables() {
    if (tables_made_) return {};
    auto made = store_.connection().execute_batch(
        "CREATE TABLE IF NOT EXISTS chat_states(account_id TEXT NOT NULL, chat_id TEXT NOT NULL, "
        "pinned_at_ms INTEGER NOT NULL, muted_until_ms INTEGER NOT NULL, archived_seq INTEGER NOT NULL, "
        "marked_unread INTEGER NOT NULL, cleared_seq INTEGER NOT NULL, archived INTEGER NOT NULL, "
        "PRIMARY KEY(account_id, chat_id));"
        "CREATE TABLE IF NOT EXISTS approvals(approval_id TEXT PRIMARY KEY, chat_id TEXT NOT NULL, "
        "seq INTEGER NOT NULL, owner_id TEXT NOT NULL, expires_at_ms INTEGER NOT NULL, "
        "decided INTEGER NOT NULL DEFAULT 0);");
    if (!made) return base::failed(made);
    tables_made_ = true;
    return {};
}

Result<v0::ChatState> MessageSide::state_of(const std::string& account_id, const std::string& chat_id) {
    if (auto made = tables(); !made) return base::failed(made);
    auto row = store_.connection()
                   .query_row<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>(
                       "SELECT pinned_at_ms, muted_until_ms, archived_seq, marked_unread, cleared_seq, archived "
                       "FROM chat_states WHERE account_id = ?1 AND chat_id = ?2",
                       account_id, chat_id);
    if (!row) return base::failed(row);
    // A chat whose state was never changed has no row and reads as the default state. Callers need
    // no special case for it.
    if (!*row) return v0::ChatState{};
    const auto& [pinned, muted, archived_seq, unread, cleared, archived] = **row;
    return v0::ChatState{.pinned_at_ms = pinned,
                         .muted_until_ms = muted,
                         .archived_seq = static_cast<std::uint64_t>(archived_seq),
                         .marked_unread = unread != 0,
                         .cleared_seq = static_cast<std::uint64_t>(cleared),
                         .archived = archived != 0};
}

// Stops at the first failure, so members after that one are not told.
Result<void> MessageSide::to_members(const std::vector<std::string>& members, const v0::Update& update) {
    for (const auto& member : members)
        if (auto published = publish_(member, update); !published) return base::failed(published);
    return {};
}

Result<v0::Response> MessageSide::set_chat_state(const std::string& account_id, const v0::SetChatState& ask) {
    using Change = v0::SetChatState::Change::Case;
    if (ask.change.which() == Change::none) return refusal(Code::CODE_INVALID, "a listing change names what changes");
    if (!members_for(store_, account_id, ask.chat_id)) return refusal(Code::CODE_NOT_FOUND, "no such chat");
    auto summary = store_.chat(ask.chat_id, account_id);
    if (!summary) return base::failed(summary);
    // Without a summary the chat counts as having no messages, and archiving or deleting it then
    // records seq 0.
    const std::uint64_t last_seq = *summary ? (*summary)->last_seq : 0;
    // The write below replaces the whole row, so the current state is read first and one field
    // changed in it. Starting from an empty state would lose a pin when the chat is muted.
    auto state = state_of(account_id, ask.chat_id);
    if (!state) return base::failed(state);
    const auto& change = ask.change;
    switch (change.which()) {
        // The wire carries a yes or no, but the time of pinning is kept, and 0 means not pinned.
        case Change::pinned: state->pinned_at_ms = *change.pinned() ? base::unix_millis() : 0; break;
        // A negative time is stored as 0.
        case Change::muted_until_ms: state->muted_until_ms = std::max<std::int64_t>(0, *change.muted_until_ms()); break;
        case Change::archived:
            state->archived = *change.archived();
            // Archiving at last seq 42 keeps 42, which marks how far the chat had come at that
            // moment. Taking it out of the archive sets this back to 0.
            state->archived_seq = state->archived ? last_seq : 0;
            break;
        case Change::marked_unread: state->marked_unread = *change.marked_unread(); break;
        case Change::deleted:
            // Deleting is for this account only: what it had is cleared, the chat stays for the others.
            if (*change.deleted()) {
                state->cleared_seq = last_seq;
                state->pinned_at_ms = 0;
                state->marked_unread = false;
            }
            break;
        case Change::none: break;
    }
    // The values go in by position and must follow the column order in tables().
    auto kept =
        store_.connection().execute("INSERT OR REPLACE INTO chat_states VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                                    account_id, ask.chat_id, state->pinned_at_ms, state->muted_until_ms,
                                    static_cast<std::int64_t>(state->archived_seq), std::int64_t{state->marked_unread},
                                    static_cast<std::int64_t>(state->cleared_seq), std::int64_t{state->archived});
    if (!kept) return base::failed(kept);
    v0::Update update;
    // The state is copied here because the response below takes the original.
    update.kind.set_chat_state_changed(v0::ChatStateChanged{.chat_id = ask.chat_id, .state = *state});
    if (auto published = publish_(account_id, std::move(update)); !published) return base::failed(published);
    v0::Response response;
    response.kind.set_chat_state(std::move(*state));
    return response;
}

// Adds the account's own state to a chat listing made elsewhere, such as the answer of
// ChatSide::list_chats. Failures, refusals and other kinds of answer pass through unchanged. It
// runs one query per chat in the page.
Result<v0::Response> MessageSide::stated(const std::string& account_id, Result<v0::Response> answer) {
    if (!answer) return answer;
    auto* listed = answer->kind.chats();
    if (listed == nullptr) return answer;
    for (auto& chat : listed->chats) {
        auto state = state_of(account_id, chat.chat_id);
        if (!state) return base::failed(state);
        chat.state = std::move(*state);
    }
    return answer;
}

Result<v0::Response> MessageSide::react(const std::string& account_id, const v0::ReactMessage& ask) {
    auto members = members_for(store_, account_id, ask.chat_id);
    if (!members) return refusal(Code::CODE_NOT_FOUND, "no such chat");
    if (!body_rules::offered_reaction(ask.emoji))
        return refusal(Code::CODE_INVALID, "that is not one of the reactions");
    auto entry = store_.entry(ask.chat_id, ask.seq);
    if (!entry) return base::failed(entry);
    if (!*entry || (*entry)->redacted) return refusal(Code::CODE_NOT_FOUND, "no such message");
    auto& reactions = (*entry)->reactions;
    // An account has at most one reaction on a message. The old one goes first, so a new emoji
    // replaces it, sending the same one again adds no second, and an empty emoji just takes it
    // away.
    std::erase_if(reactions, [&](const v0::Reaction& reaction) { return reaction.member_id == account_id; });
    if (!ask.emoji.empty()) reactions.push_back(v0::Reaction{.member_id = account_id, .emoji = ask.emoji});
    if (auto kept = store_.replace_entry(**entry); !kept) return base::failed(kept);
    v0::Update update;
    // Sent as an edited message with the full entry, though edited_at_ms is not touched: a
    // reaction does not mark the text as edited.
    update.kind.set_message_edited().entry = std::move(**entry);
    if (auto told = to_members(*members, update); !told) return base::failed(told);
    return ok();
}

Result<v0::Response> MessageSide::remove(const std::string& account_id, const v0::DeleteMessage& ask) {
    auto members = members_for(store_, account_id, ask.chat_id);
    if (!members) return refusal(Code::CODE_NOT_FOUND, "no such chat");
    auto entry = store_.entry(ask.chat_id, ask.seq);
    if (!entry) return base::failed(entry);
    // A message deleted before is redacted, so deleting it again answers not found.
    if (!*entry || (*entry)->redacted || (*entry)->producer_account_id != account_id)
        return refusal(Code::CODE_NOT_FOUND, "no such message of yours");
    v0::Entry gone = std::move(**entry);
    // The entry stays in the store under its seq, without body and reactions, so the numbering of
    // the chat keeps its place. BoardSide skips it because it is redacted.
    gone.redacted = true;
    gone.body.reset();
    gone.reactions.clear();
    if (auto kept = store_.replace_entry(gone); !kept) return base::failed(kept);
    v0::Update update;
    // Carries only the place of the message and none of its former content.
    update.kind.set_message_redacted(v0::MessageRedacted{.chat_id = ask.chat_id, .seq = ask.seq});
    if (auto told = to_members(*members, update); !told) return base::failed(told);
    return ok();
}

Result<v0::Response> MessageSide::decide(const std::string& account_id, const v0::DecideApproval& ask) {
    auto members = members_for(store_, account_id, ask.chat_id);
    if (!members) return refusal(Code::CODE_NOT_FOUND, "no such chat");
    if (auto made = tables(); !made) return base::failed(made);
    // Both ids must match, so an approval cannot be decided through another chat the account is
    // in.
    auto row = store_.connection().query_row<std::int64_t, std::string, std::int64_t, std::int64_t>(
        "SELECT seq, owner_id, expires_at_ms, decided FROM approvals WHERE approval_id = ?1 AND chat_id = ?2",
        ask.approval_id, ask.chat_id);
    if (!row) return base::failed(row);
    if (!*row) return refusal(Code::CODE_NOT_FOUND, "no such approval");
    const auto& [seq, owner_id, expires_at_ms, decided] = **row;
    // Being a member is not enough. The owner compared here is the one stored when the approval
    // was sent.
    if (owner_id != account_id) return refusal(Code::CODE_FORBIDDEN, "only the bot's owner decides its approvals");
    if (decided != pending) return refusal(Code::CODE_CONFLICT, "that approval was decided already");
    const auto now = base::unix_millis();
    // The expiry moment itself is already too late: with an expiry at 5000, a decision at 4999
    // counts and one at 5000 does not.
    if (now >= expires_at_ms) return refusal(Code::CODE_INVALID, "that approval has expired");
    // Once this is written, a later call for the same approval meets the conflict answer above.
    auto marked = store_.connection().execute("UPDATE approvals SET decided = ?2 WHERE approval_id = ?1",
                                              ask.approval_id, std::int64_t{ask.approve ? approved : denied});
    if (!marked) return base::failed(marked);

    v0::Body body;
    body.kind.set_approval_decision(v0::ApprovalDecision{.approval_id = ask.approval_id, .approved = ask.approve});
    // Ties the decision to the message that asked for it, whose seq approval_sent stored.
    body.reply_to = static_cast<std::uint64_t>(seq);
    // Posted in the owner's name as a person, not the bot's. It uses the same clock reading as the
    // expiry check, so the entry's time lies before the expiry.
    auto posted = store_.append_entry(v0::Entry{.stream_id = ask.chat_id,
                                                .entry_id = base::uuid_text(proto::ids::new_id()),
                                                .producer_id = account_id,
                                                .producer_kind = v0::SenderKind::SENDER_KIND_PERSON,
                                                .created_at_ms = now,
                                                .body = std::move(body),
                                                .producer_account_id = account_id});
    if (!posted) return base::failed(posted);
    v0::Update update;
    // Uses the entry as the store returned it, not the one built above.
    update.kind.set_new_message().entry = std::move(*posted);
    if (auto told = to_members(*members, update); !told) return base::failed(told);
    return ok();
}

// A row that pairs this bot with this chat is the permission. No row gives false, and only a
// failed query gives a failure. The bots table is not made by tables(), so it must exist already.
Result<bool> MessageSide::bot_may_send(const std::string& bot_id, const std::string& chat_id) {
    auto row = store_.connection().query_row<std::int64_t>("SELECT 1 FROM bots WHERE bot_id = ?1 AND chat_id = ?2",
                                                           bot_id, chat_id);
    if (!row) return base::failed(row);
    return row->has_value();
}

// Call this before the approval is stored or passed to approval_sent, which copies the id and
// expiry set here. It overwrites any id and expiry that came with the request.
void open_approval(v0::Approval& approval) {
    const std::uint32_t ttl_s = approval.ttl_seconds == 0 ? approval_default_ttl_s : approval.ttl_seconds;
    approval.approval_id = base::uuid_text(proto::ids::new_id());
    // A ttl of 30 gives an expiry 30000 ms from now. The ttl is widened to 64 bits before
    // multiplying, since 5000000 seconds in milliseconds no longer fits in 32 bits.
    approval.expires_at_ms = base::unix_millis() + std::int64_t{ttl_s} * 1000;
    // Cleared so that the approval carries one absolute expiry and no second, relative one.
    approval.ttl_seconds = 0;
}

// Call this once the message has its seq, because decide replies to that seq. Until the row
// exists, decide answers that there is no such approval.
Result<void> MessageSide::approval_sent(const std::string& bot_id, const std::string& chat_id, std::uint64_t seq,
                                        const v0::Approval& approval) {
    if (auto made = tables(); !made) return base::failed(made);
    // The owner is copied into the approval, so decide needs no look at the bots table.
    auto owner = store_.connection().query_row<std::string>("SELECT owner_id FROM bots WHERE bot_id = ?1", bot_id);
    if (!owner) return base::failed(owner);
    if (!*owner) return base::fail(base::ErrorKind::not_found, "the bot has no owner");
    auto kept = store_.connection().execute(
        "INSERT INTO approvals(approval_id, chat_id, seq, owner_id, expires_at_ms) VALUES(?1, ?2, ?3, ?4, ?5)",
        approval.approval_id, chat_id, static_cast<std::int64_t>(seq), **owner, approval.expires_at_ms);
    if (!kept) return base::failed(kept);
    return {};
}

}  // namespace morva::standin
