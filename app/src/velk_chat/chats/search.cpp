/*
 * Turns a typed search into a page of message hits ready to show. load drives it: checked trims
 * and limits the text, the search request fetches raw hits, and the chat list and contacts supply
 * the names that found joins to them. A failure in any of those steps ends the load with an error.
 * A group fetch that fails costs only some names, so the page is still returned.
 */
#include "velk_terminal/velk_chat/chats/search.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "morva/client/answer.hpp"
#include "velk_terminal/velk_chat/account_link/failure.hpp"
#include "velk_terminal/velk_chat/chats/words.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::velk_chat::chats::search {
namespace {

namespace v0 = morva::proto::v0;
using words::Word;

// The pointer leads into rows, so it holds only while that vector lives and stays unchanged. Null
// means the chat isn't in the list.
const chats::Row* row_of(const std::vector<chats::Row>& rows, std::string_view chat_id) {
    const auto found = std::ranges::find(rows, chat_id, &chats::Row::chat_id);
    return found == rows.end() ? nullptr : &*found;
}

// An id that maps to an empty name counts as unnamed, which lets who fall through to its next
// choice instead of showing a blank.
bool has_name(const chats::Names& names, const std::string& id) {
    const auto found = names.find(id);
    return found != names.end() && !found->second.empty();
}

// The order of the choices matters: the account itself, then a known name, then the chat's own
// name where the chat isn't a group, and last the word for someone. chat may be null, which skips
// the third choice.
std::string who(words::Language language, const v0::Entry& entry, const chats::Row* chat, std::string_view me,
                const chats::Names& names) {
    const auto& writer = entry.producer_account_id;
    if (writer == me) return std::string(words::say(language, Word::you));
    if (has_name(names, writer)) return chats::named(names, writer);
    if (chat && chat->kind != "group") return chat->name;
    return std::string(words::say(language, Word::someone));
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const Found& found) {
    out = {
        {"chat_id", found.chat_id}, {"chat_name", found.chat_name}, {"chat_kind", found.chat_kind}, {"seq", found.seq},
        {"who", found.who},         {"line", found.line},           {"at_ms", found.at_ms}};
}

void to_json(nlohmann::ordered_json& out, const Page& page) {
    out = nlohmann::ordered_json::object();
    out["hits"] = page.hits;
    out["cursor"] = page.cursor;
}

base::Result<std::string> checked(std::string_view text) {
    auto trimmed = velk_text::trim_space(text);
    if (trimmed.empty()) return base::fail(base::ErrorKind::invalid_input, std::string(nothing_typed));
    // The limit is measured on the trimmed text and on what to_chars yields, not on bytes, so
    // blanks around the text don't use it up. A text of exactly longest_search still passes.
    if (velk_text::to_chars(trimmed).size() > longest_search)
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("A search is at most {} characters.", longest_search));
    return trimmed;
}

std::vector<Found> found(const std::vector<v0::Hit>& hits, const std::vector<chats::Row>& rows, std::string_view me,
                         const chats::Names& names) {
    const auto language = words::language();
    std::vector<Found> out;
    for (const auto& hit : hits) {
        // Hits without an entry are dropped, so a page can hold fewer rows than the answer had,
        // even none, and still carry a cursor.
        if (!hit.entry) continue;
        const auto& entry = *hit.entry;
        const auto* chat = row_of(rows, hit.chat_id);
        out.push_back({.chat_id = hit.chat_id,
                       .chat_name = chat ? chat->name : std::string(),
                       .chat_kind = chat ? chat->kind : std::string("other"),
                       .seq = entry.seq,
                       .who = who(language, entry, chat, me, names),
                       .line = chats::preview(entry, me, names),
                       .at_ms = entry.created_at_ms});
    }
    return out;
}

base::Result<Page> load(const morva::client::Client& client, std::string_view me, std::int64_t now_ms,
                        std::string_view text, std::string_view cursor) {
    auto query = checked(text);
    if (!query) return base::failed(query);
    v0::Request::Kind ask;
    ask.set_search_messages({.query = std::move(*query), .chat_id = {}, .cursor = std::string(cursor)});
    auto answer = client.request(std::move(ask));
    if (!answer) return account_link::failure::failed(answer);
    auto* result = answer->messages_found();
    // An answer of another kind becomes a failure here, before result is read below.
    if (!result) return std::unexpected(account_link::failure::of(morva::client::unexpected("MessagesFound", *answer)));
    auto rows = chats::load(client, me, now_ms);
    if (!rows) return base::failed(rows);
    auto contacts = client.contacts();
    if (!contacts) return account_link::failure::failed(contacts);
    auto names = chats::names(*contacts, {});
    std::set<std::string> asked;
    for (const auto& hit : result->hits) {
        if (!hit.entry) continue;
        const auto& writer = hit.entry->producer_account_id;
        if (writer == me || names.contains(writer)) continue;
        const auto* chat = row_of(*rows, hit.chat_id);
        // The insert stands last so that a chat enters asked only when it is a group about to be
        // fetched. With two unnamed writers in the same group, the second finds the id already
        // there, so each group costs at most one request per page.
        if (!chat || chat->kind != "group" || !asked.insert(hit.chat_id).second) continue;
        // Without the group, its bots stay unnamed.
        auto group = client.get_group(hit.chat_id);
        if (!group) continue;
        for (auto& [id, name] : chats::bot_names(*group)) names[id] = std::move(name);
    }
    // Every name must be in place by now, because found settles the writer of each row once.
    return Page{.hits = found(result->hits, *rows, me, names), .cursor = std::move(result->cursor)};
}

}  // namespace velk_terminal::velk_chat::chats::search
