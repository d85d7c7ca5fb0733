/*
 * Answers requests about bots, group members and roles, handles and device marks, using tables of
 * its own next to the store's. Those tables are made on first use, so tables() has to run before a
 * statement that names one, directly or through owned() or complete(). Group requests mostly go
 * through group_for(), which checks that the asker is a member and lets complete() add stored
 * roles and seated bots; they then change rows and tell the members with notice(). A failed Result
 * means storage or publishing failed, while a refusal is an ordinary response.
 */
#include "morva/standin/people_side.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "morva/proto/ids.hpp"

namespace morva::standin {

namespace v0 = proto::v0;
using base::Result;
using Code = v0::Status::Code;

namespace {

// Last-seen times are stored coarsely: a bot's is cut down to the minute, a device's to the hour.
constexpr std::int64_t minute_ms = 60'000;
constexpr std::int64_t hour_ms = 3'600'000;
// Both limits count characters, not bytes: a name of 64 two-byte letters is 128 bytes long and
// still fits.
constexpr std::size_t most_bot_name_chars = 64;
constexpr std::size_t most_bot_about_chars = 200;

// The order must match BotRow, bot_of() and the type lists in owned() and list_bots(). Swapping
// two columns of the same type would still compile and mix up the fields.
constexpr const char* bot_columns = "bot_id, name, about, created_at_ms, chat_id, last_seen_at_ms, online, paused";

// A bot's token: "bot." and 64 hex digits; only its digest is kept.
std::string new_token() {
    // 32 random bytes make the 64 digits, so a token is 68 characters long.
    std::array<std::uint8_t, 32> secret{};
    base::random_bytes(secret);
    return "bot." + base::to_hex(secret);
}
std::string digest_of(const std::string& token) {
    // The same token always gives the same digest, which is what lets bot_by_token() find a bot by
    // comparing digests.
    return base::blake3_hex({reinterpret_cast<const std::uint8_t*>(token.data()), token.size()});
}

using BotRow = base::sqlite::Row<std::string, std::string, std::string, std::int64_t, std::string, std::int64_t,
                                 std::int64_t, std::int64_t>;

v0::Bot bot_of(const BotRow& row) {
    const auto& [id, name, about, created, chat, seen, online, paused] = row;
    return v0::Bot{.bot_id = id,
                   .name = name,
                   .about = about,
                   .created_at_ms = created,
                   .chat_id = chat,
                   .last_seen_at_ms = seen,
                   .online = online != 0,
                   .paused = paused != 0};
}

// Lower is higher in the group. A role that is neither owner nor admin, unspecified included,
// ranks 2, so "rank > 1" reads as "may not manage"; complete() also sorts by it.
int rank(v0::GroupRole role) {
    switch (role) {
        case v0::GroupRole::GROUP_ROLE_OWNER: return 0;
        case v0::GroupRole::GROUP_ROLE_ADMIN: return 1;
        default: return 2;
    }
}

}  // namespace

PeopleSide::PeopleSide(Store& store, ChatSide::Publish publish) : store_(store), publish_(std::move(publish)) {}

// Makes the tables once per object; later calls return at the flag.
Result<void> PeopleSide::tables() {
    if (tables_made_) return {};
    // IF NOT EXISTS leaves a table from an earlier run as it is, so a column added to this text
    // would not appear in a database that already has the table. made_by and reset_by hold the
    // client_msg_id of the request that created the bot or last reset its token, so that a repeat
    // can be recognised.
    auto made = store_.connection().execute_batch(
        "CREATE TABLE IF NOT EXISTS bots(bot_id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, name TEXT NOT NULL, "
        "about TEXT NOT NULL, created_at_ms INTEGER NOT NULL, chat_id TEXT NOT NULL, token_digest TEXT NOT NULL, "
        "last_seen_at_ms INTEGER NOT NULL DEFAULT 0, online INTEGER NOT NULL DEFAULT 0, "
        "paused INTEGER NOT NULL DEFAULT 0, made_by TEXT NOT NULL, "
        "reset_by TEXT NOT NULL DEFAULT '');"
        "CREATE INDEX IF NOT EXISTS bots_by_token ON bots(token_digest);"
        "CREATE TABLE IF NOT EXISTS group_bots(chat_id TEXT NOT NULL, bot_id TEXT NOT NULL, "
        "PRIMARY KEY(chat_id, bot_id));"
        "CREATE TABLE IF NOT EXISTS group_roles(chat_id TEXT NOT NULL, account_id TEXT NOT NULL, "
        "role INTEGER NOT NULL, PRIMARY KEY(chat_id, account_id));"
        "CREATE TABLE IF NOT EXISTS handles(account_id TEXT PRIMARY KEY, handle TEXT NOT NULL UNIQUE);"
        "CREATE TABLE IF NOT EXISTS device_marks(device_id TEXT PRIMARY KEY, last_seen_at_ms INTEGER NOT NULL "
        "DEFAULT 0, summary TEXT NOT NULL DEFAULT '', summary_at_ms INTEGER NOT NULL DEFAULT 0);");
    if (!made) return base::failed(made);
    // Set only after success, so a failed attempt is tried again on the next call.
    tables_made_ = true;
    return {};
}

// Gives an empty optional both for a bot that does not exist and for one that belongs to somebody
// else, so callers answer the two alike. It also makes the tables, which its callers rely on.
Result<std::optional<v0::Bot>> PeopleSide::owned(const std::string& owner_id, const std::string& bot_id) {
    if (auto made = tables(); !made) return base::failed(made);
    auto row = store_.connection()
                   .query_row<std::string, std::string, std::string, std::int64_t, std::string, std::int64_t,
                              std::int64_t, std::int64_t>(
                       std::string("SELECT ") + bot_columns + " FROM bots WHERE bot_id = ?1 AND owner_id = ?2", bot_id,
                       owner_id);
    if (!row) return base::failed(row);
    if (!*row) return std::optional<v0::Bot>{};
    return std::optional<v0::Bot>(bot_of(**row));
}

// An empty token marks the answer to a repeated request: only the digest is stored, so the first
// token cannot be told again.
Result<v0::Response> PeopleSide::issued(v0::Bot bot, std::string token) {
    v0::Response response;
    response.kind.set_bot_created(v0::BotCreated{.bot = std::move(bot), .token = std::move(token)});
    return response;
}

// Lists bots in the order they were added, which rowid follows.
Result<v0::Response> PeopleSide::list_bots(const std::string& owner_id) {
    if (auto made = tables(); !made) return base::failed(made);
    auto rows =
        store_.connection()
            .query_all<std::string, std::string, std::string, std::int64_t, std::string, std::int64_t, std::int64_t,
                       std::int64_t>(
                std::string("SELECT ") + bot_columns + " FROM bots WHERE owner_id = ?1 ORDER BY rowid", owner_id);
    if (!rows) return base::failed(rows);
    v0::Response response;
    // Set before the loop, so an owner without bots gets an empty list rather than a response of
    // no kind.
    auto& list = response.kind.set_bot_list();
    for (const auto& row : *rows) list.bots.push_back(bot_of(row));
    return response;
}

// Makes the bot together with its chat, publishes that chat to the owner and returns the token in
// plain, which no later request can fetch.
Result<v0::Response> PeopleSide::create_bot(const std::string& owner_id, const v0::CreateBot& ask) {
    if (auto made = tables(); !made) return base::failed(made);
    auto& db = store_.connection();
    // A repeat with the same client_msg_id gets the bot already made and an empty token. This
    // comes before the checks on name and about, so what the repeat says there is ignored. An
    // empty id is never matched, and a revoked bot has no row left, so its id would make a new
    // bot.
    if (!ask.client_msg_id.empty()) {
        auto again = db.query_row<std::string>("SELECT bot_id FROM bots WHERE owner_id = ?1 AND made_by = ?2", owner_id,
                                               ask.client_msg_id);
        if (!again) return base::failed(again);
        if (*again) {
            auto bot = owned(owner_id, **again);
            if (!bot) return base::failed(bot);
            if (*bot) return issued(std::move(**bot), {});
        }
    }
    // An empty name has length 0 and is refused, while an empty about is allowed.
    const auto length = base::utf8_length(ask.name);
    if (length == 0 || length > most_bot_name_chars)
        return refusal(Code::CODE_INVALID, "a bot's name is 1 to 64 characters");
    if (base::utf8_length(ask.about) > most_bot_about_chars)
        return refusal(Code::CODE_INVALID, "what a bot is about is at most 200 characters");

    const std::string bot_id = base::uuid_v4_simple();
    const std::string chat_id = base::uuid_v4_simple();
    const std::int64_t now = base::unix_millis();
    // Kept in a variable because the row below takes only its digest, while the answer needs the
    // token itself.
    std::string token = new_token();
    // The bot's chat with its owner: the owner is its only member here, so
    // nothing the service publishes for the chat goes to an account that is not one.
    auto chat = db.execute("INSERT INTO chats(id, kind, pair, created_at_ms) VALUES(?1, ?2, ?3, ?4)", chat_id,
                           static_cast<std::int64_t>(v0::ChatKind::CHAT_KIND_BOT), "bot:" + bot_id, now);
    if (!chat) return base::failed(chat);
    auto joined = db.execute("INSERT INTO members(chat_id, account_id) VALUES(?1, ?2)", chat_id, owner_id);
    if (!joined) return base::failed(joined);
    auto kept = db.execute(
        "INSERT INTO bots(bot_id, owner_id, name, about, created_at_ms, chat_id, token_digest, made_by) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        bot_id, owner_id, ask.name, ask.about, now, chat_id, digest_of(token), ask.client_msg_id);
    if (!kept) return base::failed(kept);

    auto summary = store_.chat(chat_id, owner_id);
    if (!summary) return base::failed(summary);
    // Without a summary there is nothing to publish, but the bot is made all the same and its
    // token is still returned.
    if (*summary) {
        v0::Update update;
        update.kind.set_chat_created().chat = std::move(**summary);
        if (auto published = publish_(owner_id, std::move(update)); !published) return base::failed(published);
    }
    return issued(
        v0::Bot{.bot_id = bot_id, .name = ask.name, .about = ask.about, .created_at_ms = now, .chat_id = chat_id},
        std::move(token));
}

// Removes the bot and its seats in groups; its chat with the owner is left in place. With the row
// goes the digest, so the token no longer finds a bot.
Result<v0::Response> PeopleSide::revoke_bot(const std::string& owner_id, const v0::RevokeBot& ask) {
    auto bot = owned(owner_id, ask.bot_id);
    if (!bot) return base::failed(bot);
    if (!*bot) return refusal(Code::CODE_NOT_FOUND, "no such bot of yours");
    auto& db = store_.connection();
    for (const char* sql : {"DELETE FROM bots WHERE bot_id = ?1", "DELETE FROM group_bots WHERE bot_id = ?1"})
        if (auto gone = db.execute(sql, ask.bot_id); !gone) return base::failed(gone);
    // A disconnect reported later does no harm: bot_online() counts from 0 again, stays at 0 and
    // updates no row.
    connections_.erase(ask.bot_id);
    return ok();
}

// Sets the state asked for instead of toggling it, so repeating the request changes nothing. The
// token keeps its digest; bot_by_token() passes the flag on and leaves it to its caller to act on
// it.
Result<v0::Response> PeopleSide::pause_bot(const std::string& owner_id, const v0::PauseBot& ask) {
    auto bot = owned(owner_id, ask.bot_id);
    if (!bot) return base::failed(bot);
    if (!*bot) return refusal(Code::CODE_NOT_FOUND, "no such bot of yours");
    // The bot's id is enough here, since owned() has just confirmed whose bot it is.
    auto set = store_.connection().execute("UPDATE bots SET paused = ?2 WHERE bot_id = ?1", ask.bot_id,
                                           static_cast<std::int64_t>(ask.paused));
    if (!set) return base::failed(set);
    return ok();
}

// Replaces the digest, so the old token finds no bot from then on. Connections already counted in
// connections_ are not touched.
Result<v0::Response> PeopleSide::reset_bot_token(const std::string& owner_id, const v0::ResetBotToken& ask) {
    auto bot = owned(owner_id, ask.bot_id);
    if (!bot) return base::failed(bot);
    if (!*bot) return refusal(Code::CODE_NOT_FOUND, "no such bot of yours");
    auto& db = store_.connection();
    // Only the latest reset is remembered: after resets with ids A and then B, a repeat of B gets
    // an empty token, while A again counts as new and issues another token.
    if (!ask.client_msg_id.empty()) {
        auto again = db.query_row<std::string>("SELECT reset_by FROM bots WHERE bot_id = ?1", ask.bot_id);
        if (!again) return base::failed(again);
        if (*again && **again == ask.client_msg_id) return issued(std::move(**bot), {});
    }
    std::string token = new_token();
    // Digest and request id change in one statement, so a repeat can never be recognised for a
    // token that was not stored.
    auto set = db.execute("UPDATE bots SET token_digest = ?2, reset_by = ?3 WHERE bot_id = ?1", ask.bot_id,
                          digest_of(token), ask.client_msg_id);
    if (!set) return base::failed(set);
    return issued(std::move(**bot), std::move(token));
}

// Splits the ids into the owner's bots and the rest, lets the chat side make the group from the
// rest, then seats the bots. The request is taken by value because its member list is edited on
// the way.
Result<v0::Response> PeopleSide::create_group(const std::string& owner_id, v0::CreateGroup ask, ChatSide& chats) {
    std::vector<std::string> bots;
    for (const auto& id : ask.member_ids) {
        auto bot = owned(owner_id, id);
        if (!bot) return base::failed(bot);
        // Each bot is noted once, however often it is named.
        if (*bot && std::ranges::find(bots, id) == bots.end()) bots.push_back(id);
    }
    // Takes out every copy of a bot's id: from a, x, x, c with x a bot, the chat side gets a and
    // c. A bot of another owner is not recognised here and stays in the list.
    std::erase_if(ask.member_ids, [&](const std::string& id) { return std::ranges::find(bots, id) != bots.end(); });
    auto answer = chats.create_group(owner_id, ask);
    // A refusal goes back as it is; there is no chat to seat bots in.
    if (!answer || !answer->kind.chat_opened()) return answer;
    for (const auto& bot_id : bots) {
        // A bot that already has its seat in that chat is not an error.
        auto seated_now = store_.connection().execute("INSERT OR IGNORE INTO group_bots VALUES(?1, ?2)",
                                                      answer->kind.chat_opened()->chat_id, bot_id);
        if (!seated_now) return base::failed(seated_now);
    }
    return answer;
}

// Seats one of the asker's own bots in a group. Being an admin does not help with somebody else's
// bot, which is answered as not found. No notice is sent.
Result<v0::Response> PeopleSide::add_bot(const std::string& account_id, const v0::AddBot& ask) {
    auto members = members_for(store_, account_id, ask.chat_id);
    if (!members) return refusal(Code::CODE_NOT_FOUND, "no such group");
    // A chat without a group record gives an unspecified role, which ranks 2 and is refused below.
    auto role = role_of(ask.chat_id, account_id);
    if (!role) return base::failed(role);
    if (rank(*role) > 1) return refusal(Code::CODE_FORBIDDEN, "only the group's owner and admins add bots");
    auto bot = owned(account_id, ask.bot_id);
    if (!bot) return base::failed(bot);
    if (!*bot) return refusal(Code::CODE_NOT_FOUND, "no such bot of yours");
    auto seated_now =
        store_.connection().execute("INSERT OR IGNORE INTO group_bots VALUES(?1, ?2)", ask.chat_id, ask.bot_id);
    if (!seated_now) return base::failed(seated_now);
    return ok();
}

// The common gate for group requests, with three outcomes: a failed Result, a refusal to pass on,
// or the completed group with the asker's role. Callers must test for them in that order before
// reaching for Seen. Somebody outside the group gets the same words as for a group that does not
// exist.
Result<std::variant<PeopleSide::Seen, v0::Response>> PeopleSide::group_for(const std::string& account_id,
                                                                           const std::string& chat_id) {
    if (!members_for(store_, account_id, chat_id)) return refusal(Code::CODE_NOT_FOUND, "no such group");
    auto group = store_.group(chat_id);
    if (!group) return base::failed(group);
    if (!*group) return refusal(Code::CODE_NOT_FOUND, "no such group");
    // Has to run before the role is read, because it fills in the roles stored in group_roles.
    if (auto completed = complete(**group); !completed) return base::failed(completed);
    Seen seen{.group = std::move(**group)};
    for (const auto& member : seen.group.members)
        if (member.account_id == account_id) seen.role = member.role;
    return seen;
}

// Appends one entry to the chat and publishes it to every member the store lists at that moment,
// the actor included. The order around it therefore matters: those who join must be inserted
// before the call, and those who go must be deleted after it.
Result<void> PeopleSide::notice(const std::string& chat_id, v0::Notice notice) {
    auto members = store_.members(chat_id);
    if (!members) return base::failed(members);
    v0::Body body;
    body.kind.set_notice(std::move(notice));
    auto kept = store_.append_entry(v0::Entry{.stream_id = chat_id,
                                              .entry_id = base::uuid_text(proto::ids::new_id()),
                                              .producer_id = "standin",
                                              .producer_kind = v0::SenderKind::SENDER_KIND_SERVICE,
                                              .created_at_ms = base::unix_millis(),
                                              .body = std::move(body)});
    if (!kept) return base::failed(kept);
    for (const auto& member : *members) {
        v0::Update update;
        // Copied for each member, since each update is moved into its publish call.
        update.kind.set_new_message().entry = *kept;
        if (auto published = publish_(member, std::move(update)); !published) return base::failed(published);
    }
    return {};
}

// Adds accounts and the asker's own bots from one list. With o and a in the group, the ids a, b, b
// and a bot x leave b to join and x to be seated.
Result<v0::Response> PeopleSide::add_members(const std::string& account_id, const v0::AddMembers& ask) {
    auto seen = group_for(account_id, ask.chat_id);
    if (!seen) return base::failed(seen);
    if (auto* refused = std::get_if<v0::Response>(&*seen)) return std::move(*refused);
    // These refer into seen, which must stay as it is for the rest of the method.
    const auto& [group, role] = std::get<Seen>(*seen);
    if (rank(role) > 1) return refusal(Code::CODE_FORBIDDEN, "only the group's owner and admins add people");
    // Accounts are gathered first and inserted after the whole list has been checked, so an
    // unknown or deleted account is refused before anybody joins.
    std::vector<std::string> joining;
    for (const auto& id : ask.member_ids) {
        // The completed group lists seated bots as well, so a bot that is already there is passed
        // over here too.
        if (std::ranges::find(group.members, id, &v0::GroupMember::account_id) != group.members.end() ||
            std::ranges::find(joining, id) != joining.end())
            continue;
        // Bots are looked up first, as their seats live in group_bots and not among the members.
        // They are seated without a notice.
        auto bot = owned(account_id, id);
        if (!bot) return base::failed(bot);
        if (*bot) {
            auto seated_now =
                store_.connection().execute("INSERT OR IGNORE INTO group_bots VALUES(?1, ?2)", ask.chat_id, id);
            if (!seated_now) return base::failed(seated_now);
            continue;
        }
        auto account = store_.account(id);
        if (!account) return base::failed(account);
        if (!*account || (*account)->deleted) return refusal(Code::CODE_NOT_FOUND, "no such account");
        joining.push_back(id);
    }
    // With nobody new, for instance when just bots were named, no notice is written.
    if (joining.empty()) return ok();
    // Inserted before the notice, so that those who join are among its readers.
    for (const auto& id : joining)
        if (auto joined =
                store_.connection().execute("INSERT INTO members(chat_id, account_id) VALUES(?1, ?2)", ask.chat_id, id);
            !joined)
            return base::failed(joined);
    if (auto told = notice(ask.chat_id,
                           {.kind = v0::NoticeKind::NOTICE_KIND_ADDED, .actor_id = account_id, .subject_ids = joining});
        !told)
        return base::failed(told);
    // The newcomers also need the chat itself, which is read anew for each of them.
    for (const auto& id : joining) {
        auto summary = store_.chat(ask.chat_id, id);
        if (!summary) return base::failed(summary);
        if (!*summary) continue;
        v0::Update update;
        update.kind.set_chat_created().chat = std::move(**summary);
        if (auto published = publish_(id, std::move(update)); !published) return base::failed(published);
    }
    return ok();
}

// Removes an account or a bot; complete() lists seated bots as plain members, so both are found
// the same way.
Result<v0::Response> PeopleSide::remove_member(const std::string& account_id, const v0::RemoveMember& ask) {
    auto seen = group_for(account_id, ask.chat_id);
    if (!seen) return base::failed(seen);
    if (auto* refused = std::get_if<v0::Response>(&*seen)) return std::move(*refused);
    const auto& [group, role] = std::get<Seen>(*seen);
    const auto target = std::ranges::find(group.members, ask.member_id, &v0::GroupMember::account_id);
    if (target == group.members.end()) return refusal(Code::CODE_NOT_FOUND, "no such member");
    // Checked before the asker's own rights, so this answer is the same whoever asks.
    if (target->role == v0::GroupRole::GROUP_ROLE_OWNER)
        return refusal(Code::CODE_FORBIDDEN, "the group's owner cannot be removed");
    // An owner may remove admins and members, an admin only members: an admin naming another admin
    // is refused.
    const bool may = role == v0::GroupRole::GROUP_ROLE_OWNER ||
                     (role == v0::GroupRole::GROUP_ROLE_ADMIN && target->role == v0::GroupRole::GROUP_ROLE_MEMBER);
    if (!may || ask.member_id == account_id) return refusal(Code::CODE_FORBIDDEN, "you may not remove that member");
    // The one removed reads the notice too, before going.
    if (auto told = notice(
            ask.chat_id,
            {.kind = v0::NoticeKind::NOTICE_KIND_REMOVED, .actor_id = account_id, .subject_ids = {ask.member_id}});
        !told)
        return base::failed(told);
    if (auto gone = store_.connection().execute("DELETE FROM members WHERE chat_id = ?1 AND account_id = ?2",
                                                ask.chat_id, ask.member_id);
        !gone)
        return base::failed(gone);
    // For a bot this is the step that counts, as it deletes the seat. For an account it deletes
    // the stored role; left behind, it would make an admin who is added again an admin at once.
    if (auto forgotten = forget_member(ask.chat_id, ask.member_id); !forgotten) return base::failed(forgotten);
    return ok();
}

// Lets the owner make a member an admin or an admin a member. Ownership is not given this way;
// leave_chat() passes it on.
Result<v0::Response> PeopleSide::change_role(const std::string& account_id, const v0::SetRole& ask) {
    if (ask.role != v0::GroupRole::GROUP_ROLE_ADMIN && ask.role != v0::GroupRole::GROUP_ROLE_MEMBER)
        return refusal(Code::CODE_INVALID, "a role set is ADMIN or MEMBER");
    auto seen = group_for(account_id, ask.chat_id);
    if (!seen) return base::failed(seen);
    if (auto* refused = std::get_if<v0::Response>(&*seen)) return std::move(*refused);
    const auto& [group, role] = std::get<Seen>(*seen);
    if (role != v0::GroupRole::GROUP_ROLE_OWNER)
        return refusal(Code::CODE_FORBIDDEN, "only the group's owner sets roles");
    const auto target = std::ranges::find(group.members, ask.member_id, &v0::GroupMember::account_id);
    if (target == group.members.end()) return refusal(Code::CODE_NOT_FOUND, "no such member");
    // A role stored for either would have no effect: complete() keeps the owner's role from the
    // group and gives bots the member role without looking one up.
    if (target->kind == v0::SenderKind::SENDER_KIND_BOT || target->role == v0::GroupRole::GROUP_ROLE_OWNER)
        return refusal(Code::CODE_FORBIDDEN, "that member's role is not set here");
    // MEMBER is stored as a row as well, replacing the ADMIN row, instead of being expressed by a
    // missing one.
    if (auto set = set_role(ask.chat_id, ask.member_id, ask.role); !set) return base::failed(set);
    if (auto told = notice(ask.chat_id, {.kind = v0::NoticeKind::NOTICE_KIND_ROLE,
                                         .actor_id = account_id,
                                         .subject_ids = {ask.member_id},
                                         .role = ask.role});
        !told)
        return base::failed(told);
    return ok();
}

// Checks the title before the group, so a bad title is called invalid even if the asker is no
// member.
Result<v0::Response> PeopleSide::set_title(const std::string& account_id, const v0::SetTitle& ask) {
    const auto length = base::utf8_length(ask.title);
    // The length is in characters; line breaks are searched for as bytes, which cannot occur
    // inside a longer UTF-8 character.
    if (length == 0 || length > 64 || ask.title.find_first_of("\r\n") != std::string::npos)
        return refusal(Code::CODE_INVALID, "a group's title is one line of 1 to 64 characters");
    auto seen = group_for(account_id, ask.chat_id);
    if (!seen) return base::failed(seen);
    if (auto* refused = std::get_if<v0::Response>(&*seen)) return std::move(*refused);
    if (rank(std::get<Seen>(*seen).role) > 1)
        return refusal(Code::CODE_FORBIDDEN, "only the group's owner and admins rename it");
    if (auto set = store_.connection().execute("UPDATE group_records SET title = ?2 WHERE chat_id = ?1", ask.chat_id,
                                               ask.title);
        !set)
        return base::failed(set);
    // Sent after the change, so readers who are told of the new title can already find it stored.
    if (auto told = notice(ask.chat_id,
                           {.kind = v0::NoticeKind::NOTICE_KIND_TITLE, .actor_id = account_id, .title = ask.title});
        !told)
        return base::failed(told);
    return ok();
}

// Takes the asker out of the group. An owner who leaves hands the group on first, and the notice
// then names the heir.
Result<v0::Response> PeopleSide::leave_chat(const std::string& account_id, const v0::LeaveChat& ask) {
    auto seen = group_for(account_id, ask.chat_id);
    if (!seen) return base::failed(seen);
    if (auto* refused = std::get_if<v0::Response>(&*seen)) return std::move(*refused);
    const auto& [group, role] = std::get<Seen>(*seen);
    auto& db = store_.connection();
    v0::Notice left{.kind = v0::NoticeKind::NOTICE_KIND_LEFT, .actor_id = account_id};
    if (role == v0::GroupRole::GROUP_ROLE_OWNER) {
        // The heir is the member whose row is oldest: when o leaves o, a and b, a becomes owner
        // even if b is an admin. Bots cannot inherit, since their seats are in another table.
        auto heir = db.query_row<std::string>(
            "SELECT account_id FROM members WHERE chat_id = ?1 AND account_id != ?2 ORDER BY rowid LIMIT 1",
            ask.chat_id, account_id);
        if (!heir) return base::failed(heir);
        // A last member has no heir: the record keeps its owner_id, and the notice names nobody
        // else.
        if (*heir) {
            if (auto passed =
                    db.execute("UPDATE group_records SET owner_id = ?2 WHERE chat_id = ?1", ask.chat_id, **heir);
                !passed)
                return base::failed(passed);
            // The heir's stored role is dropped because ownership is kept in the group record
            // alone.
            if (auto forgotten = forget_member(ask.chat_id, **heir); !forgotten) return base::failed(forgotten);
            left.subject_ids = {**heir};
            left.role = v0::GroupRole::GROUP_ROLE_OWNER;
        }
    }
    // Written while the asker is still a member, so the one leaving gets it too.
    if (auto told = notice(ask.chat_id, std::move(left)); !told) return base::failed(told);
    if (auto gone = db.execute("DELETE FROM members WHERE chat_id = ?1 AND account_id = ?2", ask.chat_id, account_id);
        !gone)
        return base::failed(gone);
    if (auto forgotten = forget_member(ask.chat_id, account_id); !forgotten) return base::failed(forgotten);
    return ok();
}

// Sets, changes or clears the account's handle. An empty handle, or "@" alone, clears it, which
// also succeeds when there was none.
Result<v0::Response> PeopleSide::set_handle(const std::string& account_id, const v0::SetHandle& ask) {
    if (auto made = tables(); !made) return base::failed(made);
    auto& db = store_.connection();
    // One leading "@" is dropped: "@ann" becomes "ann", while "@@ann" becomes "@ann" and is
    // refused below.
    const std::string handle = ask.handle.starts_with('@') ? ask.handle.substr(1) : ask.handle;
    if (handle.empty()) {
        if (auto gone = db.execute("DELETE FROM handles WHERE account_id = ?1", account_id); !gone)
            return base::failed(gone);
        return ok();
    }
    // Capitals are refused, not turned into small letters, so comparing handles byte for byte is
    // enough to find a clash.
    const bool fits = handle.size() >= 3 && handle.size() <= 32 && std::ranges::all_of(handle, [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                      });
    if (!fits) return refusal(Code::CODE_INVALID, "a handle is 3 to 32 of a-z, 0-9 and _");
    auto holder = by_handle(handle);
    if (!holder) return base::failed(holder);
    // This test must come before the write: INSERT OR REPLACE would settle a clash on the unique
    // handle by deleting the other account's row. Setting one's own handle again passes.
    if (*holder && **holder != account_id) return refusal(Code::CODE_CONFLICT, "that handle is taken");
    // Replaces the account's earlier row, so its old handle is free at once.
    auto set = db.execute("INSERT OR REPLACE INTO handles VALUES(?1, ?2)", account_id, handle);
    if (!set) return base::failed(set);
    return ok();
}

// Expects the handle as it is stored, without "@" and in small letters; nothing is adjusted here.
Result<std::optional<std::string>> PeopleSide::by_handle(const std::string& handle) {
    if (auto made = tables(); !made) return base::failed(made);
    auto row = store_.connection().query_row<std::string>("SELECT account_id FROM handles WHERE handle = ?1", handle);
    if (!row) return base::failed(row);
    return *row;
}

// Gives an empty string for an account without a handle, which no stored handle can be.
Result<std::string> PeopleSide::handle_of(const std::string& account_id) {
    if (auto made = tables(); !made) return base::failed(made);
    auto row =
        store_.connection().query_row<std::string>("SELECT handle FROM handles WHERE account_id = ?1", account_id);
    if (!row) return base::failed(row);
    return row->value_or(std::string());
}

// Finds the bot a token belongs to, or an empty optional for an unknown token. A paused bot is
// found too, with its flag set.
Result<std::optional<PeopleSide::BotSignIn>> PeopleSide::bot_by_token(const std::string& token) {
    if (auto made = tables(); !made) return base::failed(made);
    auto row = store_.connection().query_row<std::string, std::string, std::int64_t>(
        "SELECT bot_id, owner_id, paused FROM bots WHERE token_digest = ?1", digest_of(token));
    if (!row) return base::failed(row);
    if (!*row) return std::optional<BotSignIn>{};
    const auto& [bot_id, owner_id, paused] = **row;
    return std::optional<BotSignIn>(BotSignIn{.bot_id = bot_id, .owner_id = owner_id, .paused = paused != 0});
}

// Counts open connections per bot, so a bot with two of them stays online when one closes: the
// count goes 1, 2, 1 and the stored flag stays 1. The count lives in memory; the table gets just
// the flag and the time.
Result<void> PeopleSide::bot_online(const std::string& bot_id, bool connected) {
    if (auto made = tables(); !made) return base::failed(made);
    int& open = connections_[bot_id];
    // Stops at 0, so a disconnect without a matching connect cannot swallow the next connect.
    open = std::max(0, open + (connected ? 1 : -1));
    // Integer division drops the rest of the minute: 125000 ms becomes 2 minutes, stored as
    // 120000.
    const std::int64_t seen = base::unix_millis() / minute_ms * minute_ms;
    auto set = store_.connection().execute("UPDATE bots SET online = ?2, last_seen_at_ms = ?3 WHERE bot_id = ?1",
                                           bot_id, static_cast<std::int64_t>(open > 0), seen);
    if (!set) return base::failed(set);
    // Comes last because open refers into the map and is gone after the erase.
    if (open == 0) connections_.erase(bot_id);
    return {};
}

// Gives UNSPECIFIED for a missing group and for an account that is not in it, so callers can rank
// the result without another test. A seated bot counts as a member.
Result<v0::GroupRole> PeopleSide::role_of(const std::string& chat_id, const std::string& account_id) {
    auto group = store_.group(chat_id);
    if (!group) return base::failed(group);
    if (!*group) return v0::GroupRole::GROUP_ROLE_UNSPECIFIED;
    if (auto completed = complete(**group); !completed) return base::failed(completed);
    for (const auto& member : (*group)->members)
        if (member.account_id == account_id) return member.role;
    return v0::GroupRole::GROUP_ROLE_UNSPECIFIED;
}

// Stores the role without checking anything; change_role() has made sure who asks and for whom.
// The key is chat and account, so there is at most one role for the pair.
Result<void> PeopleSide::set_role(const std::string& chat_id, const std::string& account_id, v0::GroupRole role) {
    if (auto made = tables(); !made) return base::failed(made);
    auto set = store_.connection().execute("INSERT OR REPLACE INTO group_roles VALUES(?1, ?2, ?3)", chat_id, account_id,
                                           static_cast<std::int64_t>(role));
    if (!set) return base::failed(set);
    return {};
}

// Clears what this class keeps about a member, be it an account or a bot: the id is tried in both
// tables, and a delete that matches nothing is no error. The row in members is left to the caller.
Result<void> PeopleSide::forget_member(const std::string& chat_id, const std::string& member_id) {
    if (auto made = tables(); !made) return base::failed(made);
    for (const char* sql : {"DELETE FROM group_roles WHERE chat_id = ?1 AND account_id = ?2",
                            "DELETE FROM group_bots WHERE chat_id = ?1 AND bot_id = ?2"})
        if (auto gone = store_.connection().execute(sql, chat_id, member_id); !gone) return base::failed(gone);
    return {};
}

// Tells whether the bot has a seat in the chat; whether it is paused or online plays no part.
Result<bool> PeopleSide::seated(const std::string& chat_id, const std::string& bot_id) {
    if (auto made = tables(); !made) return base::failed(made);
    auto row = store_.connection().query_row<std::int64_t>(
        "SELECT 1 FROM group_bots WHERE chat_id = ?1 AND bot_id = ?2", chat_id, bot_id);
    if (!row) return base::failed(row);
    return row->has_value();
}

// Fills in, in place, what the store's group lacks: stored roles, seated bots and the order by
// rank. It is meant to run once on a freshly read group, as a second run would append the bots
// again.
Result<void> PeopleSide::complete(v0::Group& group) {
    if (auto made = tables(); !made) return base::failed(made);
    auto& db = store_.connection();
    auto roles = db.query_all<std::string, std::int64_t>("SELECT account_id, role FROM group_roles WHERE chat_id = ?1",
                                                         group.chat_id);
    if (!roles) return base::failed(roles);
    for (auto& member : group.members) {
        // The owner comes from the group record, and a leftover role row must not override that.
        if (member.role == v0::GroupRole::GROUP_ROLE_OWNER) continue;
        for (const auto& [id, role] : *roles)
            if (id == member.account_id) member.role = static_cast<v0::GroupRole>(role);
    }
    // The join passes over seats whose bot no longer exists; the others come in the order they
    // were seated.
    auto bots = db.query_all<std::string, std::string>(
        "SELECT b.bot_id, b.name FROM group_bots g JOIN bots b ON b.bot_id = g.bot_id WHERE g.chat_id = ?1 "
        "ORDER BY g.rowid",
        group.chat_id);
    if (!bots) return base::failed(bots);
    for (const auto& [id, name] : *bots)
        group.members.push_back(v0::GroupMember{.account_id = id,
                                                .role = v0::GroupRole::GROUP_ROLE_MEMBER,
                                                .kind = v0::SenderKind::SENDER_KIND_BOT,
                                                .name = name});
    // Stable, so members of equal rank keep their order: o, a, b and a bot x, with b an admin,
    // become o, b, a, x.
    std::ranges::stable_sort(group.members, {}, [](const v0::GroupMember& m) { return rank(m.role); });
    return {};
}

// Adds the stored marks to devices read elsewhere. A device without a row is left unchanged.
Result<void> PeopleSide::mark(std::vector<v0::Device>& devices) {
    if (auto made = tables(); !made) return base::failed(made);
    for (auto& device : devices) {
        auto row = store_.connection().query_row<std::int64_t, std::string, std::int64_t>(
            "SELECT last_seen_at_ms, summary, summary_at_ms FROM device_marks WHERE device_id = ?1", device.device_id);
        if (!row) return base::failed(row);
        if (!*row) continue;
        std::tie(device.last_seen_at_ms, device.summary, device.summary_at_ms) = **row;
    }
    return {};
}

// Notes when a device was last seen, cut down to the hour: 7500000 ms is stored as 7200000.
Result<void> PeopleSide::seen(const std::string& device_id, std::int64_t now_ms) {
    if (auto made = tables(); !made) return base::failed(made);
    // Updates the one column on a clash; replacing the whole row would set the device's summary
    // back to empty.
    auto set = store_.connection().execute(
        "INSERT INTO device_marks(device_id, last_seen_at_ms) VALUES(?1, ?2) "
        "ON CONFLICT(device_id) DO UPDATE SET last_seen_at_ms = excluded.last_seen_at_ms",
        device_id, now_ms / hour_ms * hour_ms);
    if (!set) return base::failed(set);
    return {};
}

// Stores the device's summary as the text it came in, not as parsed. An empty one is accepted and
// clears what was there.
Result<v0::Response> PeopleSide::set_device_summary(const std::string& device_id, const v0::SetDeviceSummary& ask) {
    // Measured in bytes and tested first, so an oversized text is never parsed.
    if (ask.summary.size() > most_summary_bytes) return refusal(Code::CODE_TOO_LARGE, "a summary is at most 4 KiB");
    // With exceptions turned off, broken JSON yields a discarded value that is not an object, so
    // it is refused by the same test as an array or a number.
    if (!ask.summary.empty() && !nlohmann::json::parse(ask.summary, nullptr, false).is_object())
        return refusal(Code::CODE_INVALID, "a summary is one JSON object");
    if (auto made = tables(); !made) return base::failed(made);
    // Leaves last_seen_at_ms alone, the counterpart to seen(). The time is written for an emptied
    // summary too, so it tells when the summary last changed hands, not that there is one.
    auto set = store_.connection().execute(
        "INSERT INTO device_marks(device_id, summary, summary_at_ms) VALUES(?1, ?2, ?3) "
        "ON CONFLICT(device_id) DO UPDATE SET summary = excluded.summary, summary_at_ms = excluded.summary_at_ms",
        device_id, ask.summary, base::unix_millis());
    if (!set) return base::failed(set);
    return ok();
}

}  // namespace morva::standin
