/*
 * Keeps an outbox of texts in a SQLite table until they are marked as sent. throw_thought checks
 * and stores one and hands back its id, waiting lists those not yet sent, and sent stamps one by
 * id so that it leaves that list. Each of the three creates the table first, so callers need no
 * setup step.
 */
#include "velk_terminal/velk_chat/chats/thoughts.hpp"

#include "base/uuid.hpp"
#include "velk_terminal/velk_chat/chats/messages.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::velk_chat::chats::thoughts {
namespace {

// A null sent_at is what makes a row count as waiting. A table that already exists is left as it
// is, so a column added here would not reach it.
constexpr std::string_view create_table =
    "create table if not exists thought_outbox (\n"
    "            id text primary key,\n"
    "            text text not null,\n"
    "            came_from text not null default '',\n"
    "            thrown_at integer not null,\n"
    "            sent_at integer)";

base::Result<void> ensure(base::sqlite::Connection& conn) { return conn.execute_batch(create_table); }

}  // namespace

std::string Waiting::message() const { return came_from.empty() ? text : text + "\n" + came_from; }

base::Result<std::string> throw_thought(base::sqlite::Connection& conn, std::string_view text,
                                        std::string_view came_from, std::int64_t thrown_at) {
    if (velk_text::trim_space(text).empty())
        return base::fail(base::ErrorKind::invalid_input, std::string(needs_words));
    // The text is kept as typed, while came_from is trimmed: a blank one becomes empty, and
    // message then adds no second line.
    Waiting thought{.id = base::uuid_v4(), .text = std::string(text), .came_from = velk_text::trim_space(came_from)};
    // The check covers the joined message, before anything is written, so a text that fits alone
    // can still be refused once came_from is added.
    if (auto fits = messages::checked(thought.message()); !fits) return base::failed(fits);
    if (auto made = ensure(conn); !made) return base::failed(made);
    auto stored = conn.execute("insert into thought_outbox (id, text, came_from, thrown_at) values (?1, ?2, ?3, ?4)",
                               thought.id, thought.text, thought.came_from, thrown_at);
    if (!stored) return base::failed(stored);
    return std::move(thought.id);
}

base::Result<void> sent(base::sqlite::Connection& conn, std::string_view id, std::int64_t at_ms) {
    if (auto made = ensure(conn); !made) return made;
    // Only an unsent row is stamped, so a repeated call keeps the first time. An id that matches
    // nothing also ends in success.
    auto marked = conn.execute("update thought_outbox set sent_at = ?2 where id = ?1 and sent_at is null", id, at_ms);
    if (!marked) return base::failed(marked);
    return {};
}

base::Result<std::vector<Waiting>> waiting(base::sqlite::Connection& conn) {
    if (auto made = ensure(conn); !made) return base::failed(made);
    // rowid settles the order of thoughts thrown in the same millisecond.
    auto rows = conn.query_all<std::string, std::string, std::string>(
        "select id, text, came_from from thought_outbox where sent_at is null order by thrown_at, rowid");
    if (!rows) return base::failed(rows);
    std::vector<Waiting> out;
    out.reserve(rows->size());
    for (auto& [id, text, came_from] : *rows)
        out.push_back({.id = std::move(id), .text = std::move(text), .came_from = std::move(came_from)});
    return out;
}

}  // namespace velk_terminal::velk_chat::chats::thoughts
