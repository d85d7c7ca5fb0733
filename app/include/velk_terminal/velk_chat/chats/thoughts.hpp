#pragma once
// The thoughts outbox: every thought the person throws is kept in velk.db
// first, so none is lost while this computer is offline or signed out, and
// marked sent once the service took it as a message of the account's own
// chat. Rows are never deleted. Each call takes the caller's connection and
// makes the table first; SQLite orders writers of other connections. Errors
// are SQLite's own, or the two refusals below (invalid_input).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"

namespace velk_terminal::velk_chat::chats::thoughts {

inline constexpr std::string_view needs_words = "A thought needs words.";

struct Waiting {
    std::string id;  // also the message's client id, so a resend is known as the same message
    std::string text;
    std::string came_from;
    bool operator==(const Waiting&) const = default;

    // The text alone, or the text, a line break and where it came from.
    std::string message() const;
};

// Stores a new waiting thought: the text as typed, `came_from` trimmed; the
// new id. A blank text touches nothing; nor does a thought whose message a
// chat could never take (it would hold back every later thought), refused in
// the chat's own words for a long message.
base::Result<std::string> throw_thought(base::sqlite::Connection& conn, std::string_view text,
                                        std::string_view came_from, std::int64_t thrown_at);

// Marks the thought sent at `at_ms` if it is still waiting; an unknown or
// already sent id changes nothing.
base::Result<void> sent(base::sqlite::Connection& conn, std::string_view id, std::int64_t at_ms);

// The waiting thoughts, oldest first (thrown in one millisecond: in the order thrown).
base::Result<std::vector<Waiting>> waiting(base::sqlite::Connection& conn);

}  // namespace velk_terminal::velk_chat::chats::thoughts
