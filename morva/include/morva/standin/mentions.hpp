#pragma once
// Which entry of a chat last mentioned each member, for the member's own
// chat summary (mentioned_seq). A text's mention of a member counts for
// that member, a mention of everyone for every member but the writer; the
// writer's own mentions never count for the writer. Kept in the stand-in's
// database beside the messages, in the same transaction.

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "morva/v0/entry.morva.hpp"

namespace morva::standin::mentions {

// The table, made when missing.
inline constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS mentioned(chat_id TEXT NOT NULL, account_id TEXT NOT NULL, seq INTEGER NOT NULL,
  PRIMARY KEY(chat_id, account_id));
)sql";

// An SQL expression: the latest mentioning seq of member m in chat c, or 0.
inline constexpr const char* seq_of_member =
    "coalesce((SELECT n.seq FROM mentioned n WHERE n.chat_id = c.id AND n.account_id = m.account_id), 0)";

// Notes the mentions of an entry just stored under its seq.
base::Result<void> note(base::sqlite::Connection& db, const proto::v0::Entry& entry);

}  // namespace morva::standin::mentions
