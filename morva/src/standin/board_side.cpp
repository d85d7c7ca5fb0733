/*
 * Builds two read views over stored messages: a board with one story per readable text in the
 * account's chat with itself, and a word search over the chats the account belongs to. Both take
 * message text through text_of, so redacted entries and bodies that are not text drop out in the
 * same way. The board walks the history page by page, while the search reads all candidate rows,
 * filters and sorts them in memory and cuts one page out by offset. A search cursor is just that
 * offset, so no search state is kept between calls.
 */
#include "morva/standin/board_side.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/time.hpp"
#include "morva/proto/wire.hpp"
#include "morva/standin/chat_side.hpp"
#include "velk_text/chars.hpp"

namespace morva::standin {
namespace {

namespace v0 = proto::v0;
using Code = v0::Status::Code;

constexpr std::uint32_t history_page = 200;

// The pointer leads into the entry and is valid only while the entry stays alive and in place.
// Null means there is no text to show.
const std::string* text_of(const v0::Entry& entry) {
    if (entry.redacted || !entry.body) return nullptr;
    const auto* text = entry.body->kind.text();
    return text ? &text->text : nullptr;
}

// Lowers the text first and then splits it at white space, so " Red  fox" gives "red" and "fox".
// Runs of spaces make no empty words, and a blank text gives an empty list.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    const auto lowered = velk_text::to_chars(velk_text::lower_text(text));
    for (const char32_t c : lowered) {
        if (velk_text::is_space(c)) {
            if (!word.empty()) words.push_back(std::exchange(word, {}));
        } else {
            velk_text::append_char(word, c);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// The words must be lowered already, as words_of leaves them. A word matches inside a longer one,
// so "cat" is found in "Concatenate", and the order of the words does not matter.
bool holds_all(std::string_view text, const std::vector<std::string>& words) {
    const auto lowered = velk_text::lower_text(text);
    return std::ranges::all_of(words, [&](const std::string& word) { return lowered.find(word) != std::string::npos; });
}

// A cursor is "n" and how many hits earlier pages gave.
std::string cursor_at(std::size_t offset) { return "n" + std::to_string(offset); }
// An empty cursor is the first page, offset 0. "n50" gives 50, while "50", "n", "n5x" and a number
// too big for size_t give nullopt.
std::optional<std::size_t> offset_of(std::string_view cursor) {
    if (cursor.empty()) return 0;
    if (!cursor.starts_with('n')) return std::nullopt;
    std::size_t offset = 0;
    const auto digits = cursor.substr(1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
    if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return offset;
}

}  // namespace

base::Result<v0::Response> BoardSide::get_board(const std::string& account_id, const v0::GetBoard&) {
    bool made = false;
    auto own = store_.direct_chat(account_id, account_id, made);
    if (!own) return base::failed(own);
    v0::Board board{.chat_id = *own, .composed_at_ms = base::unix_millis()};
    for (std::uint64_t before = 0;;) {
        auto page = store_.history(*own, before, history_page);
        if (!page) return base::failed(page);
        for (const auto& entry : *page) {
            // Raised before the text check, so it also covers entries that make no story.
            board.upto_seq = std::max(board.upto_seq, entry.seq);
            const auto* text = text_of(entry);
            if (!text) continue;
            // The title is the first line: "Milk\nEggs" gives "Milk". Without a line break find
            // returns npos and substr takes the whole text.
            board.stories.push_back(
                {.id = std::to_string(entry.seq), .title = text->substr(0, text->find('\n')), .sources = {entry.seq}});
        }
        // A page that is not full is the last. With exactly 200 entries a second, empty page ends
        // the loop, and back() below is not reached for it.
        if (page->size() < history_page) break;
        before = page->back().seq;
    }
    v0::Response response;
    response.kind.set_board(std::move(board));
    return response;
}

base::Result<v0::Response> BoardSide::search_messages(const std::string& account_id, const v0::SearchMessages& ask) {
    const auto offset = offset_of(ask.cursor);
    if (!offset) return refusal(Code::CODE_INVALID, "this cursor is not one of this service's");
    const auto words = words_of(ask.query);
    if (words.empty()) return refusal(Code::CODE_INVALID, "a search needs a word");
    // Without this check, a chat the account is not in would look like a search with no hits.
    if (!ask.chat_id.empty() && !members_for(store_, account_id, ask.chat_id))
        return refusal(Code::CODE_NOT_FOUND, "no such chat");
    // The join on members limits the rows to the account's own chats, and an empty chat_id
    // searches all of them. The text sits inside the encoded entry, so the words are matched after
    // decoding and not in SQL.
    auto rows = store_.connection().query_all<std::string, std::vector<std::uint8_t>>(
        "SELECT m.chat_id, m.entry FROM messages m JOIN members b ON b.chat_id = m.chat_id "
        "WHERE b.account_id = ?1 AND (?2 = '' OR m.chat_id = ?2)",
        account_id, ask.chat_id);
    if (!rows) return base::failed(rows);
    std::vector<v0::Hit> hits;
    for (const auto& [chat_id, blob] : *rows) {
        auto decoded = proto::wire::decode<v0::Entry>(blob);
        if (!decoded) return base::fail(base::ErrorKind::database, "a kept message does not decode");
        auto entry = std::move(decoded).value();
        const auto* text = text_of(entry);
        if (text && holds_all(*text, words)) hits.push_back({.chat_id = chat_id, .entry = std::move(entry)});
    }
    // Newest first. The seq and then the chat id settle equal times, which gives a repeated search
    // the same order, as offsets into the list require.
    std::ranges::sort(hits, [](const v0::Hit& a, const v0::Hit& b) {
        return std::tie(a.entry->created_at_ms, a.entry->seq, a.chat_id) >
               std::tie(b.entry->created_at_ms, b.entry->seq, b.chat_id);
    });
    v0::MessagesFound found;
    // An offset past the end gives an empty page without a cursor. Capping it first also keeps the
    // sum below from overflowing.
    const auto from = std::min(*offset, hits.size());
    const auto to = std::min(from + search_page, hits.size());
    std::move(hits.begin() + static_cast<std::ptrdiff_t>(from), hits.begin() + static_cast<std::ptrdiff_t>(to),
              std::back_inserter(found.hits));
    // The cursor is set only when hits remain. If search_page were 50, 120 hits would give "n50",
    // then "n100", then none.
    if (to < hits.size()) found.cursor = cursor_at(to);
    v0::Response response;
    response.kind.set_messages_found(std::move(found));
    return response;
}

}  // namespace morva::standin
