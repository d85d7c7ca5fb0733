/*
 * Turns a client's chats, contacts and profiles into the sorted rows of a chat list. load()
 * fetches them, builds one table from account id to name, and passes it to all_rows(), which drops
 * hidden chats, makes a Row of each other one and sorts them. The table grows in steps, each
 * asking about accounts the earlier steps did not cover: contacts, then profiles, then the members
 * of groups whose last speaker is still unknown. The same table names chats, speakers and the
 * people in notices. change_of() works the other way, from a word such as "pin" to a change of a
 * chat's state.
 */
#include "velk_terminal/velk_chat/chats/chats.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "morva/proto/notice.hpp"
#include "velk_terminal/velk_chat/account_link/failure.hpp"
#include "velk_terminal/velk_chat/chats/words.hpp"
#include "velk_text/chars.hpp"
#include "velk_text/names.hpp"

namespace velk_terminal::velk_chat::chats::chats {
namespace {

namespace v0 = morva::proto::v0;
using words::Word;

// row_of() compares the mute's end with the present time, so the largest value keeps a chat muted
// with no special case. Unmuting writes 0, which has passed at any real time.
constexpr std::int64_t muted_for_good = INT64_MAX;

// line_of() compares these words with "bot" and "group", so a change of spelling here must be made
// there too.
std::string_view kind_word(v0::ChatKind kind) {
    switch (kind) {
        case v0::ChatKind::CHAT_KIND_DIRECT: return "direct";
        case v0::ChatKind::CHAT_KIND_GROUP: return "group";
        case v0::ChatKind::CHAT_KIND_SELF: return "self";
        case v0::ChatKind::CHAT_KIND_BOT: return "bot";
        default: return "other";
    }
}

// A direct chat looks in the table before it calls named(), because named() would answer a missing
// name with the plain "someone" word and this title wants its own phrase.
std::string shown_name(const v0::ChatSummary& chat, const Names& names, words::Language language) {
    if (chat.kind == v0::ChatKind::CHAT_KIND_SELF) return std::string(self_title);
    if (chat.kind == v0::ChatKind::CHAT_KIND_DIRECT) {
        const auto found = names.find(chat.peer_id);
        if (found != names.end() && !found->second.empty()) return named(names, chat.peer_id);
        return std::string(words::say(language, Word::someone_on_velk));
    }
    const std::string title = velk_text::visible_name(chat.title);
    if (title.empty()) return std::string(words::say(language, Word::chat));
    return title;
}

// The pointer leads into the entry itself, so it is good only while that entry lives. Null means
// no body or a body of another kind.
const v0::Notice* notice_of(const v0::Entry& entry) { return entry.body ? entry.body->kind.notice() : nullptr; }

// Takes the first of name, address and coordinates that is there. With neither text, lat 1.5 and
// lng 2 give "1.50000, 2.00000" after the tag.
std::string place_words(words::Language language, const v0::Location& place) {
    const auto tag = words::tag(language, words::Tag::location);
    if (!place.name.empty()) return fmt::format("{} {}", tag, place.name);
    if (!place.address.empty()) return fmt::format("{} {}", tag, place.address);
    return fmt::format("{} {:.5f}, {:.5f}", tag, place.lat, place.lng);
}

// The redacted check comes before the body is looked at, so a deleted message shows as deleted
// even if its body is still present. An empty result means there is nothing to show, and line_of()
// replaces it with the "no messages yet" words.
std::string preview_in(words::Language language, const v0::Entry& entry, std::string_view me, const Names& names) {
    if (entry.redacted) return std::string(words::say(language, Word::message_deleted));
    if (!entry.body) return {};
    const auto& kind = entry.body->kind;
    if (const auto* text = kind.text()) return one_line(text->text);
    if (const auto* notice = kind.notice()) {
        // The notice's wording asks back for each person by id, so the reader appears as "you" and
        // the others under their names from the table.
        return words::notice(language, *notice, [&](std::string_view id) {
            return id == me ? std::string(words::say(language, Word::you)) : named(names, id);
        });
    }
    if (kind.media()) return std::string(words::say(language, Word::photo));
    if (const auto* file = kind.file()) return words::file(language, one_line(velk_text::visible_name(file->name)));
    if (const auto* approval = kind.approval())
        return fmt::format("{} {}", words::tag(language, words::Tag::approval), one_line(approval->summary));
    if (const auto* decision = kind.approval_decision())
        return std::string(words::say(language, decision->approved ? Word::approved : Word::denied));
    if (const auto* place = kind.location()) return place_words(language, *place);
    return {};
}

// Works in two steps: first the text of the last entry, then, for an ordinary message, who said
// it. The speaker is put in front for the reader's own messages and in groups; elsewhere the text
// stands alone.
std::string line_of(words::Language language, const v0::ChatSummary& chat, std::string_view kind, std::string_view me,
                    const Names& names) {
    if (!chat.last) return std::string(words::say(language, Word::no_messages_yet));
    const auto& last = *chat.last;
    const auto* notice = notice_of(last);
    std::string text;
    if (kind == "bot" && notice != nullptr)
        text = notice->kind == v0::NoticeKind::NOTICE_KIND_REMOVED ? "You removed this bot" : "This bot changed";
    else
        text = preview_in(language, last, me, names);
    if (text.empty()) return std::string(words::say(language, Word::no_messages_yet));
    // Must come before the speaker checks: a notice already names the people it concerns, and one
    // produced by the reader would otherwise be worded as the reader's own message.
    if (notice != nullptr) return text;
    if (last.producer_account_id == me) return words::yours(language, text);
    if (kind == "group" && !last.producer_account_id.empty())
        return words::theirs(language, named(names, last.producer_account_id), text);
    return text;
}

// A chat without a state is treated as one with a default state, so the sums below need no
// separate case for it.
Row row_of(words::Language language, const v0::ChatSummary& chat, std::string_view me, const Names& names,
           std::int64_t now_ms) {
    const v0::ChatState state = chat.state.value_or(v0::ChatState{});
    const auto kind = kind_word(chat.kind);
    const bool mine = chat.last && chat.last->producer_account_id == me;
    // Clearing a chat also counts as reading it. With last_seq 12, read_seq 7 and cleared_seq 9,
    // the start is 9 and 3 entries are unread.
    const auto read = std::max(chat.read_seq, state.cleared_seq);
    // The values are unsigned, so a last_seq behind the read mark must give 0 before the
    // subtraction, or the count would wrap to a huge number. A last message by the reader also
    // makes the count 0.
    std::uint64_t unread = mine || chat.last_seq < read ? 0 : chat.last_seq - read;
    // The manual mark shows as 1 only when nothing was counted; a real count is left as it is.
    if (unread == 0 && state.marked_unread) unread = 1;
    const bool muted = state.muted_until_ms > now_ms;
    // An archived chat stays archived while it is muted or has nothing past archived_seq: archived
    // at 20, an unmuted chat returns to the list at last_seq 21. A mention counts only when it
    // lies past both the read and the cleared mark.
    return Row{.chat_id = chat.chat_id,
               .kind = std::string(kind),
               .name = shown_name(chat, names, language),
               .line = line_of(language, chat, kind, me, names),
               .at_ms = chat.last ? chat.last->created_at_ms : chat.created_at_ms,
               .unread = unread,
               .pinned = state.pinned_at_ms > 0,
               .pinned_at_ms = state.pinned_at_ms,
               .muted = muted,
               .archived = state.archived && (muted || chat.last_seq <= state.archived_seq),
               .mentioned = chat.mentioned_seq > chat.read_seq && chat.mentioned_seq > state.cleared_seq};
}

// A chat cleared at 9 is hidden while last_seq is 9 and returns at 10. The test for nonzero keeps
// a new chat, with both values 0, in the list.
bool listed(const v0::ChatSummary& chat) {
    if (chat.kind == v0::ChatKind::CHAT_KIND_DEVICES) return false;
    return !(chat.state && chat.state->cleared_seq != 0 && chat.last_seq <= chat.state->cleared_seq);
}

}  // namespace

// ordered_json keeps the keys in the order written here, where plain json would sort them.
void to_json(nlohmann::ordered_json& out, const Row& row) {
    out = nlohmann::ordered_json{{"chat_id", row.chat_id},    {"kind", row.kind},
                                 {"name", row.name},          {"line", row.line},
                                 {"at_ms", row.at_ms},        {"unread", row.unread},
                                 {"pinned", row.pinned},      {"pinned_at_ms", row.pinned_at_ms},
                                 {"muted", row.muted},        {"archived", row.archived},
                                 {"mentioned", row.mentioned}};
}

// The language is read once and passed down to the row builders instead of being read again for
// each row.
std::vector<Row> all_rows(const std::vector<v0::ChatSummary>& chats, std::string_view me, const Names& names,
                          std::int64_t now_ms) {
    const auto language = words::language();
    std::vector<Row> rows;
    for (const auto& chat : chats)
        if (listed(chat)) rows.push_back(row_of(language, chat, me, names, now_ms));
    // Pinned chats come first, the latest pin on top, since an unpinned chat has 0 here: pins of
    // 300, 200 and 0 sort in that order. Then the newest activity wins, and the chat id settles
    // equal times so that rows do not swap places between loads.
    std::ranges::stable_sort(rows, [](const Row& a, const Row& b) {
        if (a.pinned_at_ms != b.pinned_at_ms) return a.pinned_at_ms > b.pinned_at_ms;
        if (a.at_ms != b.at_ms) return a.at_ms > b.at_ms;
        return a.chat_id < b.chat_id;
    });
    return rows;
}

// Gathers the ids whose names the rows may need: the peer of each chat, the producer of its last
// entry and the people named in a last notice.
std::vector<std::string> people(const std::vector<v0::ChatSummary>& chats, std::string_view me) {
    std::vector<std::string> ids;
    for (const auto& chat : chats) {
        ids.push_back(chat.peer_id);
        if (!chat.last) continue;
        ids.push_back(chat.last->producer_account_id);
        if (const auto* notice = notice_of(*chat.last))
            std::ranges::move(morva::proto::notice::named(*notice), std::back_inserter(ids));
    }
    // The reader is left out because the previews say "you" without a lookup, and an empty id
    // names nobody.
    std::erase_if(ids, [&](const std::string& id) { return id.empty() || id == me; });
    // unique() drops only equal neighbours, so the sort must come first: b, a, b becomes a, b, b
    // and then a, b.
    std::ranges::sort(ids);
    ids.erase(std::ranges::unique(ids).begin(), ids.end());
    return ids;
}

// Contacts are written after profiles so that they win, and a contact's remark wins over its
// display name. A contact with neither leaves the profile's name in place. A deleted profile is
// stored as deleted_name, which named() later turns into words in the user's language.
Names names(const std::vector<v0::Contact>& contacts, const std::vector<v0::Profile>& profiles) {
    Names out;
    for (const auto& profile : profiles)
        out[profile.account_id] = profile.deleted ? std::string(deleted_name) : profile.display_name;
    for (const auto& contact : contacts) {
        const auto& name = contact.remark.empty() ? contact.display_name : contact.remark;
        if (!name.empty()) out[contact.account_id] = name;
    }
    return out;
}

// Leaves out nameless bots, so that merging the result into the table cannot replace a name with
// an empty one.
Names bot_names(const v0::Group& group) {
    Names out;
    for (const auto& member : group.members)
        if (member.kind == v0::SenderKind::SENDER_KIND_BOT && !member.name.empty())
            out[member.account_id] = member.name;
    return out;
}

// A group qualifies when its last speaker is neither the reader nor in the table. An entry with an
// empty name still counts as known here. load() makes one request for each id returned, so the
// test is kept narrow.
std::vector<std::string> groups_with_a_stranger(const std::vector<v0::ChatSummary>& chats, std::string_view me,
                                                const Names& names) {
    std::vector<std::string> ids;
    for (const auto& chat : chats) {
        if (chat.kind != v0::ChatKind::CHAT_KIND_GROUP || !chat.last) continue;
        const auto& speaker = chat.last->producer_account_id;
        if (!speaker.empty() && speaker != me && !names.contains(speaker)) ids.push_back(chat.chat_id);
    }
    return ids;
}

// Text for display, with the "someone" word for an id that is missing, has an empty name, or has a
// name of which nothing visible is left.
std::string named(const Names& names, std::string_view account_id) {
    const auto language = words::language();
    const auto found = names.find(std::string(account_id));
    if (found == names.end() || found->second.empty()) return std::string(words::say(language, Word::someone));
    // Compared as stored, before visible_name() could alter the marker.
    if (found->second == deleted_name) return std::string(words::say(language, Word::deleted_account));
    const std::string name = velk_text::visible_name(found->second);
    return name.empty() ? std::string(words::say(language, Word::someone)) : name;
}

std::string preview(const v0::Entry& entry, std::string_view me, const Names& names) {
    return preview_in(words::language(), entry, me, names);
}

// Joins text into one line: each run of white space becomes one space, and none is left at either
// end. "  a \n b " gives "a b".
std::string one_line(std::string_view text) {
    std::string out;
    bool gap = false;
    for (std::size_t at = 0; at < text.size();) {
        const auto start = at;
        const char32_t c = velk_text::next_char(text, at);
        if (velk_text::is_space(c)) {
            // The space is only noted here and written when the next visible character comes,
            // which is why trailing space never reaches the result. Leading space is ignored
            // because out is still empty.
            gap = !out.empty();
            continue;
        }
        if (gap) out.push_back(' ');
        gap = false;
        // The replacement character is encoded anew instead of copied, so source bytes that were
        // decoded to it do not enter the line as they were.
        if (c == velk_text::replacement_char)
            velk_text::append_char(out, c);
        else
            out.append(text.substr(start, at - start));
    }
    return out;
}

// Sets the one field the word stands for and leaves the others unset. An unknown word is an
// invalid_input error that quotes it.
base::Result<v0::SetChatState::Change> change_of(std::string_view what, bool on) {
    v0::SetChatState::Change change;
    if (what == "pin")
        change.set_pinned(on);
    else if (what == "mute")
        change.set_muted_until_ms(on ? muted_for_good : 0);
    else if (what == "archive")
        change.set_archived(on);
    else if (what == "unread")
        change.set_marked_unread(on);
    else
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("\"{}\" is not something a chat's listing can change.", what));
    return change;
}

// A failure to get the chats or contacts fails the whole load. Profiles and groups supply names
// alone, so a failure there costs a name and not the list.
base::Result<std::vector<Row>> load(const morva::client::Client& client, std::string_view me, std::int64_t now_ms) {
    auto chats = client.chats();
    if (!chats) return account_link::failure::failed(chats);
    auto contacts = client.contacts();
    if (!contacts) return account_link::failure::failed(contacts);
    std::unordered_set<std::string> known;
    for (const auto& contact : *contacts) known.insert(contact.account_id);
    auto strangers = people(*chats, me);
    std::erase_if(strangers, [&](const std::string& id) { return known.contains(id); });
    std::vector<v0::Profile> profiles;
    if (!strangers.empty()) {
        // Profiles only add names: without them the rows say "Someone".
        if (auto found = client.profiles(strangers)) profiles = std::move(*found);
    }
    auto table = names(*contacts, profiles);
    // Runs after the profiles are in the table, so a group is asked for only if its last speaker
    // is still unknown. A group that cannot be fetched is skipped, and its speaker stays
    // "someone".
    for (const auto& chat_id : groups_with_a_stranger(*chats, me, table)) {
        auto group = client.get_group(chat_id);
        if (!group) continue;
        // A bot's name from the group replaces any entry the table already had for that id.
        for (auto& [id, name] : bot_names(*group)) table[id] = std::move(name);
    }
    return all_rows(*chats, me, table, now_ms);
}

}  // namespace velk_terminal::velk_chat::chats::chats
